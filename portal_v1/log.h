// The daemon's log. Its own lines go to standard output; what an orbel's author looks for
// (an orbel's end, a call that could not be relayed) goes to standard error. Every line is
// one write, so the lines of concurrent calls never mix.
#pragma once

#include <unistd.h>

#include <string_view>

#include "quorutils/file.h"

namespace portal_v1 {

// A line to a descriptor of choice.
using quorutils::WriteLine;

// A line of the daemon's own, to standard output.
inline void WriteLine(std::string_view line) { quorutils::WriteLine(STDOUT_FILENO, line); }

}  // namespace portal_v1
