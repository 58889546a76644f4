// Everything of the shared library that is neither a file nor a JSON record, in seven jobs,
// each in a source file of its own that its heading below names:
//   - quoting: the quoting used in every message the system writes (Quote, QuoteIfNeeded);
//   - Unicode text: UTF-8 decoding and encoding, lower-casing and trimming beyond ASCII;
//   - error texts: errno texts as messages read them, a gRPC status code's name and a gRPC
//     error's text (ErrnoText, CodeName, GrpcErrorText);
//   - commands: running a program to its end, its output captured or the caller's own
//     (RunProgram, RunCommand), and finding it as a shell does (FindExecutable);
//   - ports: finding a free TCP port (GetFreePort);
//   - random names: text nobody can guess, for tokens and names (RandomHex);
//   - digests: streaming MD5 and SHA-256 digests (MD5Digest, SHA256Digest).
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

// `text` as it is when Quote would show every character of it as itself (no quote or
// backslash either), else Quote(text). For the names of a log line that reads plain for an
// ordinary name, and that bytes from outside can then neither garble nor forge.
std::string QuoteIfNeeded(std::string_view text);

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

// `text` without the white space at either end: ASCII's and Unicode's (U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A byte that is not
// UTF-8 is no space and ends the trimming on its side.
std::string TrimSpace(std::string_view text);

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

// Finds `program` as a shell does: a name with "/" is taken as it is, any other is looked
// for in each folder of PATH (an empty entry meaning the working directory) as a file that
// is no directory and has an execute bit. Fails with `exec: "NAME": executable file not
// found in $PATH`.
absl::StatusOr<std::string> FindExecutable(const std::string& program);

// Where a program's standard output goes while it runs.
enum class ProgramOutput {
  kCaptured,   // into ProgramRun::output
  kInherited,  // the caller's own standard output
};

// One run of a program to its end.
struct ProgramRun {
  std::string output;  // what it wrote, when captured, on failure too
  // OK when it exited with status 0; else what went wrong: "exit status N", "signal: killed"
  // (" (core dumped)" added when it did), FindExecutable's error, "fork/exec PATH: ERRNO".
  absl::Status status;
};

// Runs `program` (found by FindExecutable) with `args` and waits for it to end. Its standard input
// is the null device and its standard error the caller's; it starts with no blocked signals and
// SIGPIPE at its default action, whatever the caller chose.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      ProgramOutput output);

// RunProgram with the output captured: gives the output without the white space at its
// ends (TrimSpace), or the error `"OUTPUT" with FAILURE`, the captured output quoted and
// what went wrong ("exit status N", ...).
absl::StatusOr<std::string> RunCommand(const std::string& program,
                                       const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------
// Ports (ports.cc).

// Binds and listens on a port of host (empty host: 127.0.0.1) drawn at random from the
// system's ephemeral range (host:0, the system's choice, when a few draws are taken), reads
// the port and closes the socket.
absl::StatusOr<int> GetFreePort(const std::string& host);

// ---------------------------------------------------------------------------------------
// Random names (random.cc).

// `bytes` bytes from the kernel's random source, in lower-case hex (twice as many
// characters): for tokens and names that another user must not guess.
std::string RandomHex(size_t bytes);

// ---------------------------------------------------------------------------------------
// Digests (digests.cc).

// A streaming digest on libcrypto's EVP interface: MD5 names cached executables, SHA-256
// is what others may rely on (an MD5 twin with other behaviour is easy to make).
class Digest {
 public:
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Update(const void* data, size_t size);
  // Lower-case hexadecimal digits (32 for MD5, 64 for SHA-256). Call once, after the last
  // Update.
  std::string HexDigest();

 protected:
  explicit Digest(const void* algorithm);  // an EVP_MD

 private:
  void* ctx_;  // EVP_MD_CTX
};

class MD5Digest : public Digest {
 public:
  MD5Digest();
};

class SHA256Digest : public Digest {
 public:
  SHA256Digest();
};

// True when `text` is exactly 64 lower-case hexadecimal digits, as HexDigest writes a
// SHA-256 digest.
bool IsSHA256Hex(std::string_view text);

}  // namespace quorutils
