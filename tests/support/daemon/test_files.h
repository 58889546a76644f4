// Small helpers shared by the tests: the MD5 digest that names a cached executable, a whole
// file's bytes, a directory's entries, the one temporary-directory fixture and the one
// scoped environment variable.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbel_test {

// The MD5 digest of `bytes` as 32 lower-case hexadecimal digits (quorutils::MD5Digest).
std::string Md5(std::string_view bytes);

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The names in directory `dir`, in no particular order; none when it cannot be listed.
std::vector<std::string> DirectoryEntries(const std::string& dir);

// A new directory "PREFIX-XXXXXX" in the system's temporary directory with mode `mode`
// (0755 where an orbel running as another user must reach into it), removed with its
// contents at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orbel-test", mode_t mode = 0700);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets (or, with std::nullopt, removes) an environment variable for the life of the
// object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value);
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orbel_test
