// The front door's log: one line to standard error.
#pragma once

#include <string_view>

namespace grpcweb {

// Writes `line` and a newline in one write, so lines from several threads or connections
// never interleave.
void LogLine(std::string_view line);

}  // namespace grpcweb
