#include "orbelgen/dialapp_tpl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "quorutils/js_text.h"
#include "quorutils/other.h"

namespace orbelgen {
namespace {

// Declares the progInfos object that each rendered entry assigns into, so this text has to precede
// the entries.
constexpr std::string_view kHead =
    "// CODE GENERATE BY Orbel, DON\"T EIDT THIS FILE DIRECTORY\"\n"
    "export let progInfos = {}\n";

// The raw string starts with a line feed, which leaves a blank line after the permissions list.
// The names progInfos and permissions used here must match those written by kHead and
// RenderPermissions.
constexpr std::string_view kTail = R"(
import { connectMyOrbel } from '@orbel/proxy';
import { progInfos as proxyApps } from '@orbel/proxy/dist/proginfo.js';
export async function DialMyApp(sname, appclient) {
  return connectMyOrbel(proxyApps, {
    programs: progInfos,
    permissions,
    sname,
    appclient,
  })
}
)";

constexpr size_t kReadChunk = 64 * 1024;

// Splits on "/" and drops empty elements, so "/a//b/" gives "a" and "b", and "/" gives nothing.
// The scan starts at 1 because RelativePath has already checked that the first character is a
// slash. "." and ".." are kept as ordinary elements.
std::vector<std::string> PathElements(std::string_view absolute) {
  std::vector<std::string> elements;
  size_t start = 1;
  while (start <= absolute.size()) {
    size_t slash = absolute.find('/', start);
    if (slash == std::string_view::npos) slash = absolute.size();
    if (slash > start) elements.emplace_back(absolute.substr(start, slash - start));
    start = slash + 1;
  }
  return elements;
}

}  // namespace

absl::Status rangeStringMap(
    const std::map<std::string, std::string>& entries,
    const std::function<absl::Status(const std::string&, const std::string&)>& visit) {
  for (const auto& [key, value] : entries) {  // std::map keeps byte order of the keys
    if (absl::Status status = visit(key, value); !status.ok()) return status;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> hashFile(const std::string& path, const DigestAlgorithm& digest) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::ErrnoToStatus(errno, absl::StrCat("open ", path));
  std::string buffer(kReadChunk, '\0');
  while (true) {
    ssize_t count = read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      // A signal can interrupt the read before any data arrives; nothing was consumed, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int error = errno;
      close(fd);
      return absl::ErrnoToStatus(error, absl::StrCat("read ", path));
    }
    if (count == 0) break;
    // Only the bytes just read are passed on, since a short read leaves older content in the rest
    // of the buffer.
    digest.update(buffer.data(), static_cast<size_t>(count));
  }
  close(fd);
  return digest.hex_digest();
}

absl::StatusOr<std::string> MD5File(const std::string& path) {
  quorutils::MD5Digest md5;
  // Both lambdas refer to the local md5, which is sound because hashFile finishes with them before
  // this function returns.
  return hashFile(path, {[&md5](const void* data, size_t size) { md5.Update(data, size); },
                         [&md5] { return md5.HexDigest(); }});
}

absl::StatusOr<std::string> RelativePath(std::string_view from, std::string_view to) {
  if (from.empty() || from[0] != '/' || to.empty() || to[0] != '/') {
    return absl::InvalidArgumentError("Rel: can't make " + std::string(to) + " relative to " +
                                      std::string(from));
  }
  const std::vector<std::string> from_elements = PathElements(from);
  const std::vector<std::string> to_elements = PathElements(to);
  size_t shared = 0;
  // Whole elements are compared, not characters, so "/app/lib" and "/app/library" share only
  // "app".
  while (shared < from_elements.size() && shared < to_elements.size() &&
         from_elements[shared] == to_elements[shared]) {
    ++shared;
  }
  // From "/app/lib" to "/app/bin/x" one element is shared, so one ".." remains for "lib" and the
  // result is "../bin/x".
  std::vector<std::string> parts(from_elements.size() - shared, "..");
  parts.insert(parts.end(), to_elements.begin() + shared, to_elements.end());
  if (parts.empty()) return ".";
  return absl::StrJoin(parts, "/");
}

namespace {

std::string PlatformIdentifier(std::string_view platform, std::set<std::string>& used) {
  std::string identifier(platform);
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  // A platform name that gives no usable binding, or one already taken ("a/b" and
  // "a_b"), gets a numbered one instead.
  for (size_t number = used.size();
       !quorutils::IsJsIdentifier(identifier) || used.contains(identifier); ++number) {
    identifier = absl::StrCat("orbel_program_", number);
  }
  used.insert(identifier);
  return identifier;
}

}  // namespace

absl::Status RenderOneApp(std::string& out, std::string_view platform,
                          const std::string& executable, std::string_view import_path,
                          std::set<std::string>& used_identifiers) {
  absl::StatusOr<std::string> digest = MD5File(executable);
  if (!digest.ok()) return digest.status();
  const std::string identifier = PlatformIdentifier(platform, used_identifiers);
  const std::string request =
      absl::StrCat("file-loader?name=[md5:hash:hex]&&outputPath=orbels!", std::string(import_path));
  absl::StrAppend(&out, "import ", identifier, " from ", quorutils::JsStringLiteral(request, '\''),
                  ";\n");
  absl::StrAppend(&out, "progInfos[", quorutils::JsStringLiteral(platform, '"'), "] = {\n");
  absl::StrAppend(&out, "  path: ", identifier, ",\n");
  absl::StrAppend(&out, "  hash: ", quorutils::JsStringLiteral(*digest, '"'), ",\n");
  out += "}\n";
  return absl::OkStatus();
}

absl::Status RenderOneApp(std::string& out, std::string_view platform,
                          const std::string& executable, std::string_view import_path) {
  // The set starts empty on each call, so this overload can't notice a binding taken by an earlier
  // call.
  std::set<std::string> used_identifiers;
  return RenderOneApp(out, platform, executable, import_path, used_identifiers);
}

void RenderPermissions(std::string& out, const std::vector<std::string>& permissions) {
  out += "let permissions = [\n";
  for (const std::string& permission : permissions)
    absl::StrAppend(&out, "  ", quorutils::JsStringLiteral(permission, '\''), ",\n");
  out += "]\n";
}

absl::StatusOr<std::string> RenderDialApp(const std::map<std::string, std::string>& implementors,
                                          const std::vector<std::string>& permissions,
                                          const std::string& lib_dir, bool rel_path) {
  std::string text(kHead);
  std::set<std::string> used_identifiers;
  absl::Status status = rangeStringMap(
      implementors,
      [&](const std::string& platform, const std::string& executable) -> absl::Status {
        std::string import_path = executable;
        if (rel_path) {
          absl::StatusOr<std::string> relative = RelativePath(lib_dir, executable);
          if (!relative.ok()) return relative.status();
          import_path = *std::move(relative);
        }
        return RenderOneApp(text, platform, executable, import_path, used_identifiers);
      });
  if (!status.ok()) return status;
  RenderPermissions(text, permissions);
  text += kTail;
  return text;
}

}  // namespace orbelgen
