// Everything of the shared library that is neither a file nor a JSON record, in six jobs,
// each in a source file of its own that its heading below names:
//   - quoting: the quoting used in every message the system writes (Quote);
//   - Unicode text: UTF-8 decoding and encoding, and lower-casing beyond ASCII;
//   - error texts: errno texts as messages read them, a gRPC status code's name and a gRPC
//     error's text (ErrnoText, CodeName, GrpcErrorText);
//   - commands: running a program while capturing its output (RunCommand);
//   - ports: finding a free TCP port (GetFreePort);
//   - digests: a streaming MD5 digest (MD5Digest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace quorutils {

// ---------------------------------------------------------------------------------------
// Quoting (quoting.cc).

// Writes `text` double-quoted: printable characters (Chinese included) as they are, `"` and
// `\` escaped, \a \b \f \n \r \t \v, \xNN below U+0080, \uNNNN or \UNNNNNNNN above,
// and every byte that is not valid UTF-8 as \xNN.
std::string Quote(std::string_view text);

// ---------------------------------------------------------------------------------------
// Unicode text (unicode.cc).

// Decodes one UTF-8 sequence at the start of `text`. Returns its length and sets `rune`,
// or returns 0 when the first byte does not start a valid, shortest-form sequence of a
// code point that is not a surrogate (an empty `text` gives 0 as well).
size_t DecodeRune(std::string_view text, uint32_t& rune);

// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, uint32_t rune);

// The Unicode lower-case mapping of one code point (the C library's C.UTF-8 tables,
// whatever locale the process runs in).
uint32_t LowerRune(uint32_t rune);

// Lower-cases UTF-8 text character by character, beyond ASCII too; bytes that are not
// UTF-8 stay as they are.
std::string LowerUnicode(std::string_view text);

// ---------------------------------------------------------------------------------------
// Error texts (error_texts.cc).

// strerror's text with a lower-case first letter, as every message of the system reads
// ("no such file or directory"); an acronym ("EOF") keeps its case.
std::string ErrnoText(int error);

// The text of a gRPC status error: "rpc error: code = Unavailable desc = MESSAGE".
std::string GrpcErrorText(const absl::Status& status);

// gRPC's name of a status code as the system writes it: "OK", "Canceled", "Unknown",
// "InvalidArgument", "DeadlineExceeded", "NotFound", "AlreadyExists", "PermissionDenied",
// "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange", "Unimplemented",
// "Internal", "Unavailable", "DataLoss", "Unauthenticated"; "Code(N)" otherwise.
std::string CodeName(int code);

// ---------------------------------------------------------------------------------------
// Commands (commands.cc).

// Runs `program` (searched in PATH when it has no "/") with `args`; standard input is the
// null device, standard error passes through. Gives the trimmed standard output, or the
// error `"OUTPUT" with exit status N` (or with the signal / start failure).
absl::StatusOr<std::string> RunCommand(const std::string& program,
                                       const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------
// Ports (ports.cc).

// Binds and listens on a port of host (empty host: 127.0.0.1) drawn at random from the
// system's ephemeral range (host:0, the system's choice, when a few draws are taken), reads
// the port and closes the socket.
absl::StatusOr<int> GetFreePort(const std::string& host);

// ---------------------------------------------------------------------------------------
// Digests (digests.cc).

// A streaming MD5 digest (libcrypto EVP).
class MD5Digest {
 public:
  MD5Digest();
  ~MD5Digest();
  MD5Digest(const MD5Digest&) = delete;
  MD5Digest& operator=(const MD5Digest&) = delete;
  void Update(const void* data, size_t size);
  // 32 lower-case hexadecimal digits. Call once, after the last Update.
  std::string HexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace quorutils
