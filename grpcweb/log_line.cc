#include "grpcweb/log_line.h"

#include <unistd.h>

namespace grpcweb {

void LogLine(std::string line) {
  line.push_back('\n');
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace grpcweb
