/*
 * Loads the index file and makes the paths in it absolute. NewOrbelIndex first resolves the index
 * path itself, because its directory is the base for the relative entries. A relative entry thus
 * means the same file whatever directory the program is started from.
 */
#include "orbelgen/index.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "quorutils/file.h"

namespace orbelgen {

std::vector<std::string> OrbelIndex::Deps() const {
  // Starts from a copy of Protos, keeping index order, then adds the executables in key order.
  // Duplicates are kept.
  std::vector<std::string> deps = Protos;
  for (const auto& [platform, executable] : Implementors) deps.push_back(executable);
  return deps;
}

absl::StatusOr<std::string> WorkingDirectory() {
  std::string buffer(256, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it doubles from 256 to 512 and so on; another error
    // is final.
    if (errno != ERANGE) {
      return absl::ErrnoToStatus(errno, "getwd");
    }
    buffer.resize(buffer.size() * 2);
  }
  // getcwd ends the path with a NUL, so the unused rest of the buffer is cut off there.
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

absl::StatusOr<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return quorutils::CleanPath(path);
  absl::StatusOr<std::string> cwd = WorkingDirectory();
  if (!cwd.ok()) return cwd.status();
  return quorutils::CleanPath(*cwd + "/" + std::string(path));
}

// An absolute `path` ignores `base`. With an absolute `base` the joined path is absolute too, and
// the working directory is not consulted.
absl::StatusOr<std::string> normailizePath(std::string_view base, std::string_view path) {
  if (!path.empty() && path[0] == '/') return quorutils::CleanPath(path);
  return AbsolutePath(std::string(base) + "/" + std::string(path));
}

absl::StatusOr<std::vector<std::string>> normalizePathArray(std::string_view base,
                                                            const std::vector<std::string>& paths) {
  std::vector<std::string> normalized;
  normalized.reserve(paths.size());
  for (const std::string& path : paths) {
    absl::StatusOr<std::string> one = normailizePath(base, path);
    if (!one.ok()) return one.status();
    normalized.push_back(*std::move(one));
  }
  return normalized;
}

absl::Status normalizePathStringMap(std::string_view base,
                                    std::map<std::string, std::string>& paths) {
  // Rewrites the values in place and leaves the keys alone. After an error, earlier entries are
  // already changed, so the caller should discard the map, as NewOrbelIndex does.
  for (auto& [key, path] : paths) {
    absl::StatusOr<std::string> one = normailizePath(base, path);
    if (!one.ok()) return one.status();
    path = *std::move(one);
  }
  return absl::OkStatus();
}

absl::StatusOr<OrbelIndex> NewOrbelIndex(const std::string& path) {
  absl::StatusOr<std::string> cleaned = AbsolutePath(path);
  if (!cleaned.ok()) return cleaned.status();
  const std::string absolute = *std::move(cleaned);
  // With the index at "/work/conf/orbel.index", an entry "a.proto" becomes "/work/conf/a.proto".
  const std::string base = quorutils::DirName(absolute);

  OrbelIndex index;
  if (absl::Status status = quorutils::FileToJSON(absolute, index); !status.ok()) return status;
  absl::StatusOr<std::vector<std::string>> protos = normalizePathArray(base, index.Protos);
  if (!protos.ok()) return protos.status();
  index.Protos = *std::move(protos);
  if (absl::Status status = normalizePathStringMap(base, index.Implementors); !status.ok()) {
    return status;
  }
  return index;
}

}  // namespace orbelgen
