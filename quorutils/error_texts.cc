// The texts of errors as the system's messages show them: an errno's, a gRPC status
// code's name and a gRPC status error's.
#include <cstring>
#include <iterator>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "quorutils/other.h"

namespace quorutils {

std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty() && absl::ascii_isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && absl::ascii_isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = absl::ascii_tolower(static_cast<unsigned char>(text[0]));
  }
  return text;
}

std::string CodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return absl::StrCat("Code(", code, ")");
}

std::string GrpcErrorText(const absl::Status& status) {
  return absl::StrCat("rpc error: code = ", CodeName(static_cast<int>(status.code())),
                      " desc = ", status.message());
}

}  // namespace quorutils
