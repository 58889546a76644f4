/*
 * Walks the plug-in parameter item by item, consuming it from the front, and stops at the first
 * bad item with an error that ends in a usage hint.
 */
#include "protoc-gen-js/options.h"

#include <string>

#include "absl/status/status.h"

namespace jsgen {
namespace {

constexpr std::string_view kUsage = "use --js_out=import_style=commonjs,binary:DIR";

absl::Status Invalid(const std::string& what) {
  return absl::InvalidArgumentError(what + " (" + std::string(kUsage) + ")");
}

}  // namespace

absl::StatusOr<GeneratorOptions> ParseGeneratorOptions(std::string_view parameter) {
  GeneratorOptions options;
  bool commonjs = false;
  while (!parameter.empty()) {
    const size_t comma = parameter.find(',');
    const std::string_view item = parameter.substr(0, comma);
    // The last item has no comma, and npos + 1 would wrap to 0 and parse the same text forever.
    parameter = comma == std::string_view::npos ? std::string_view() : parameter.substr(comma + 1);
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    // A flag takes no value, so "binary=1" falls through to the unknown option error.
    if (key == "binary" && equals == std::string_view::npos) {
      options.binary = true;
    } else if (key == "import_style" && equals != std::string_view::npos) {
      const std::string_view style = item.substr(equals + 1);
      if (style != "commonjs") {
        return Invalid("import_style=" + std::string(style) +
                       " is not supported: only CommonJS modules are generated");
      }
      commonjs = true;
    } else {
      return Invalid("unknown option \"" + std::string(item) + "\"");
    }
  }
  // An empty parameter skips the loop and fails here.
  if (!commonjs) return Invalid("missing import_style=commonjs");
  return options;
}

}  // namespace jsgen
