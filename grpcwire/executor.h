// Where work runs: the executors that calls and their connections use.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace grpcwire {

// Whether the calling thread is running `executor`'s work at this moment: an io_context's
// own executor (a handler of that io_context runs here) or a strand on one (a handler of
// that strand runs here). Any other kind answers false, so that a caller who posts then is
// right whatever the executor.
inline bool RunningInThisThread(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) return io->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<IoExecutor>>()) {
    return strand->running_in_this_thread();
  }
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return strand->running_in_this_thread();
  }
  return false;
}

}  // namespace grpcwire
