// The dial module "zdialapp.js": makes the bundler emit each platform's orbel executable,
// records the emitted file's path and the executable's MD5 digest per platform, lists the
// permissions, and exports DialMyApp, which connects through the "@orbel/proxy" package.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace orbelgen {

// The module's text for the index's `implementors` and `permissions`, the module to lie in
// the lib directory `lib_dir`; with `rel_path` each executable is named relative to it,
// else by its absolute path. Fails when an executable cannot be read.
absl::StatusOr<std::string> RenderDialApp(const std::map<std::string, std::string>& implementors,
                                          const std::vector<std::string>& permissions,
                                          const std::string& lib_dir, bool rel_path);

// Calls `visit` for every entry in ascending byte order of the keys; stops at, and gives,
// the first error.
absl::Status rangeStringMap(
    const std::map<std::string, std::string>& entries,
    const std::function<absl::Status(const std::string&, const std::string&)>& visit);

// Appends the five lines of one platform's entry to `out`: the file-loader import of
// `import_path`, and the path and digest of `executable` under `platform`. Nothing is
// appended when the executable cannot be read.
absl::Status RenderOneApp(std::string& out, std::string_view platform,
                          const std::string& executable, std::string_view import_path);

// The same for one of several platforms of one module: `used_identifiers` holds the
// bindings that earlier platforms took, so that no two imports share one. A platform
// name whose "/" -> "_" form is not a usable binding gets "orbel_program_N".
absl::Status RenderOneApp(std::string& out, std::string_view platform,
                          const std::string& executable, std::string_view import_path,
                          std::set<std::string>& used_identifiers);

// Appends the permissions list.
void RenderPermissions(std::string& out, const std::vector<std::string>& permissions);

// A digest algorithm as hashFile feeds it: `update` takes the content piece by piece,
// `hex_digest` gives the result once, in lower-case hexadecimal.
struct DigestAlgorithm {
  std::function<void(const void*, size_t)> update;
  std::function<std::string()> hex_digest;
};

// Feeds the whole content of the file at `path` to `digest`.
absl::StatusOr<std::string> hashFile(const std::string& path, const DigestAlgorithm& digest);

// hashFile with MD5.
absl::StatusOr<std::string> MD5File(const std::string& path);

// The path of `to` relative to the directory `from`, both absolute, computed on the text
// alone: shared leading elements dropped, one ".." per remaining element of `from`, then
// the rest of `to`. Equal paths give ".". A relative argument is refused.
absl::StatusOr<std::string> RelativePath(std::string_view from, std::string_view to);

}  // namespace orbelgen
