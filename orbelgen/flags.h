// The command line of orbelgen: four flags, parsed by the rules build scripts already
// rely on (one or two dashes, "-name=value" or "-name value" for text, a boolean named
// alone means true), with the usage text and error lines written exactly as users see
// them on standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbelgen {

// The values of the four flags, starting at their defaults.
struct Options {
  std::string out;                    // -out
  std::string index = "orbel.index";  // -index
  bool dep = false;                   // -dep
  bool rel = true;                    // -rel
};

// The outcome of parsing. When `ok` is false the caller writes `diagnostic` to standard
// error and ends with exit status 2 (help included); `diagnostic` then always ends with
// the usage text.
struct ParsedCommandLine {
  bool ok = false;
  Options options;
  std::string diagnostic;
};

// The usage text for `program`, the program path as invoked.
std::string Usage(std::string_view program);

// Parses `args`, the arguments after the program name. Parsing stops at the first
// argument that is not a flag, or after "--"; arguments left over are ignored.
ParsedCommandLine ParseCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace orbelgen
