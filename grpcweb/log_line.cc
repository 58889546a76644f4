/*
 * Sends each log line to standard error through the shared file helper.
 */
#include "grpcweb/log_line.h"

#include <unistd.h>

#include "quorutils/file.h"

namespace grpcweb {

void LogLine(std::string_view line) { quorutils::WriteLine(STDERR_FILENO, line); }

}  // namespace grpcweb
