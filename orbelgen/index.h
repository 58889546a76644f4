// The index file: the project's proto files, the orbel executable built for each
// platform and the permissions the orbel asks for. Paths in it are relative to the
// directory that holds it and come out of loading absolute and clean.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "quorutils/json.h"

namespace orbelgen {

struct OrbelIndex {
  std::string Name;                                 // the app's name; nothing reads it
  std::vector<std::string> Protos;                  // proto files, in processing order
  std::map<std::string, std::string> Implementors;  // "os/arch" -> executable path
  std::vector<std::string> Permissions;             // permission names, in order

  static void DescribeJSON(quorutils::JsonFields<OrbelIndex>& fields) {
    // "permission" is singular in every index file written so far.
    fields.Text("name", &OrbelIndex::Name)
        .TextList("protos", &OrbelIndex::Protos)
        .TextMap("implementors", &OrbelIndex::Implementors)
        .TextList("permission", &OrbelIndex::Permissions);
  }

  // The files a generation reads: the protos in order, then the executables (ordered
  // by platform name). Duplicates stay.
  std::vector<std::string> Deps() const;
};

// Loads the index file at `path` (relative to the working directory) and normalises
// its paths against the file's own directory.
absl::StatusOr<OrbelIndex> NewOrbelIndex(const std::string& path);

// `path` joined to `base` unless it is absolute, then made absolute and cleaned
// lexically; an empty path gives `base`. Fails only when the working directory is
// needed and cannot be determined. The name's spelling is part of the tool's contract
// and stays.
absl::StatusOr<std::string> normailizePath(std::string_view base, std::string_view path);

// normailizePath applied to each entry, in order, into a new list.
absl::StatusOr<std::vector<std::string>> normalizePathArray(std::string_view base,
                                                            const std::vector<std::string>& paths);

// normailizePath applied to every value of `paths`, in place.
absl::Status normalizePathStringMap(std::string_view base,
                                    std::map<std::string, std::string>& paths);

// The process's working directory.
absl::StatusOr<std::string> WorkingDirectory();

// `path` cleaned, joined to the working directory first when it is relative ("" gives the
// working directory).
absl::StatusOr<std::string> AbsolutePath(std::string_view path);

}  // namespace orbelgen
