#include "test_files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quorutils/other.h"

namespace orbel_test {

std::string Md5(std::string_view bytes) {
  quorutils::MD5Digest digest;
  digest.Update(bytes.data(), bytes.size());
  return digest.HexDigest();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TempDir::TempDir(std::string_view prefix, mode_t mode) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in the string's own buffer. On failure path_ stays empty,
  // which tells the destructor that there is nothing to remove.
  if (mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  // mkdtemp creates the directory with mode 0700; chmod then applies `mode` without regard to the
  // umask.
  chmod(path_.c_str(), mode);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = getenv(name_.c_str())) old_ = old;
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(old_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace orbel_test
