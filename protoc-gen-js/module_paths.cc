#include "protoc-gen-js/module_paths.h"

#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"

namespace jsgen {
namespace {

// The well-known types ship, already generated, inside the google-protobuf package.
constexpr std::string_view kWellKnownPrefix = "google/protobuf/";

std::string StripProto(std::string_view name) {
  constexpr std::string_view kSuffix = ".proto";
  if (name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
    name.remove_suffix(kSuffix.size());
  }
  return std::string(name);
}

std::string_view DirectoryOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

std::string ModuleFileName(const std::string& proto_name) {
  return StripProto(proto_name) + "_pb.js";
}

std::string RequirePath(const std::string& from, const std::string& to) {
  if (to.starts_with(kWellKnownPrefix)) return "google-protobuf/" + ModuleFileName(to);
  std::vector<std::string_view> from_dirs;
  for (std::string_view dir = DirectoryOf(from); !dir.empty();) {
    const size_t slash = dir.find('/');
    from_dirs.push_back(dir.substr(0, slash));
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
  }
  std::string_view rest = to;
  size_t common = 0;
  while (common < from_dirs.size()) {
    const std::string_view& dir = from_dirs[common];
    if (!(rest.size() > dir.size() && rest.substr(0, dir.size()) == dir && rest[dir.size()] == '/'))
      break;
    rest.remove_prefix(dir.size() + 1);
    ++common;
  }
  std::string prefix;
  for (size_t i = common; i < from_dirs.size(); ++i) prefix += "../";
  if (prefix.empty()) prefix = "./";
  return prefix + ModuleFileName(std::string(rest));
}

std::string ImportAlias(const std::string& proto_name) {
  std::string alias = StripProto(proto_name) + "_pb";
  for (char& c : alias) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  if (absl::ascii_isdigit(static_cast<unsigned char>(alias[0]))) alias = "pb_" + alias;
  return alias;
}

}  // namespace jsgen
