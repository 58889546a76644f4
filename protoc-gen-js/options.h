// The plug-in's parameter (the text before ":" in --js_out=PARAMETER:DIR): which module
// form to write. Only CommonJS modules with the binary wire methods are written.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"

namespace jsgen {

struct GeneratorOptions {
  // "binary" was given. The wire methods are always written; the flag is accepted because
  // callers name it.
  bool binary = false;
};

// Parses a comma-separated parameter such as "import_style=commonjs,binary" (the items in
// any order). "import_style=commonjs" is required; any other import style, unknown item or
// malformed item is an InvalidArgument error whose message names it.
absl::StatusOr<GeneratorOptions> ParseGeneratorOptions(std::string_view parameter);

}  // namespace jsgen
