// The shared library's text, command, port, gRPC status text and digest jobs; other.h
// lists them.
#include "quorutils/other.h"

#include <fcntl.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

// Most of this code turns raw system results into text that fits in messages. The UTF-8 decoder is
// the base of the text half: trimming, lower-casing and quoting walk the input one decoded rune at
// a time and treat a zero length as one bad byte or as the place to stop. Running a command builds
// on that half, since captured output is trimmed on success and quoted inside the error on
// failure, and errno values pass through the same wording helper as in the port search. Failures
// come back as Unknown statuses whose message carries the detail. The digest class stands apart
// and keeps its state in one libcrypto context that must be fed before it is finished.
extern char** environ;

namespace quorutils {

// ---------------------------------------------------------------------------------------
// Text.

namespace {

// Both ends are inclusive. The lookup below needs the table sorted by first, with ranges that do
// not overlap.
struct CodeRange {
  uint32_t first;
  uint32_t last;
};
// Everything outside these ranges (letters, marks, numbers, punctuation, symbols) prints
// as itself.
constexpr CodeRange kNonPrintable[] = {
#include "quorutils/unicode_nonprintable.inc"
};

bool IsPrintable(uint32_t rune) {
  // The search finds the first range starting after the rune, so the range before it is the only
  // one that can hold the rune. With ranges 10-20 and 40-50, rune 30 finds 40-50, steps back to
  // 10-20 and is printable because 30 > 20; rune 45 finds the end, steps back to 40-50 and is not.
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), rune,
                             [](uint32_t r, const CodeRange& range) { return r < range.first; });
  // A rune below the first range has no predecessor, and stepping back from the beginning would
  // leave the table.
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return rune > it->last;
}

bool IsSpaceRune(uint32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces U+2000 to U+200A is tested as a range; the zero-width space
      // U+200B just after it does not count as a space.
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Removes white space (ASCII and Unicode spaces) from both ends.
std::string TrimSpace(std::string_view text) {
  while (!text.empty()) {
    uint32_t rune;
    size_t n = DecodeRune(text, rune);
    // A malformed byte ends the trimming just as a visible character does, so broken input is kept
    // rather than eaten.
    if (n == 0 || !IsSpaceRune(rune)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Find the start of the last sequence: at most 4 bytes back.
    size_t start = text.size() - 1;
    // Continuation bytes have the form 10xxxxxx, so the loop steps back over them until it meets a
    // lead byte or has covered four bytes. For the ideographic space E3 80 80 it moves from the
    // last 80 to E3.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    uint32_t rune;
    size_t n = DecodeRune(text.substr(start), rune);
    // The decoded sequence must end exactly at the end of the text. With "a" followed by a stray
    // 80, start lands on "a", which decodes to length 1 while 2 bytes remain, so trimming stops
    // and the stray byte stays.
    if (n != text.size() - start || !IsSpaceRune(rune)) break;
    text.remove_suffix(n);
  }
  return std::string(text);
}

}  // namespace

size_t DecodeRune(std::string_view text, uint32_t& rune) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bounds check comes first, so a sequence cut off by the end of the text is refused without
  // reading past it. The narrower low and high limits are used for the second byte, where overlong
  // and out-of-range forms show themselves.
  auto continuation = [&](size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < text.size() && byte(i) >= low && byte(i) <= high;
  };
  if (text.empty()) return 0;
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form. Lone continuation bytes 80 to BF match no branch either and fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!continuation(1)) return 0;
    rune = (b0 & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 a second byte below A0 would encode a value under 0x800, which has a shorter form;
    // after ED a second byte above 9F would give a surrogate, D800 to DFFF.
    unsigned char low = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = b0 == 0xED ? 0x9F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2)) return 0;
    // The lead byte gives 4 bits and each following byte 6. E2 82 AC becomes 0x2000 | 0x80 | 0x2C,
    // which is 0x20AC, the euro sign.
    rune = (b0 & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte must be at least 90 to reach 0x10000, and after F4 at most 8F to
    // stay within 0x10FFFF, the last code point.
    unsigned char low = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2) || !continuation(3)) return 0;
    rune =
        (b0 & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

// The size of the rune picks the shortest form, which is the only one DecodeRune accepts back.
// U+00E9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9. The rune itself is
// not checked, so surrogates and values above 0x10FFFF must be kept out by the caller.
void AppendRune(std::string& out, uint32_t rune) {
  auto put = [&out](uint32_t value) { out += static_cast<char>(value); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | rune >> 6);
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | rune >> 12);
    put(0x80 | (rune >> 6 & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    put(0xF0 | rune >> 18);
    put(0x80 | (rune >> 12 & 0x3F));
    put(0x80 | (rune >> 6 & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

uint32_t LowerRune(uint32_t rune) {
  if (rune < 0x80) return absl::ascii_tolower(static_cast<unsigned char>(rune));
  // glibc's C.UTF-8 carries the full Unicode case tables; a locale object of its own keeps
  // the answer independent of the process's locale.
  static const locale_t kUTF8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale on the system, runes beyond ASCII come back unchanged while ASCII letters
  // are still lowered above.
  if (kUTF8 == static_cast<locale_t>(0)) return rune;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(rune), kUTF8));
}

std::string LowerUnicode(std::string_view text) {
  std::string out;
  // This is only a first estimate, since lowering can change the byte length: the Kelvin sign
  // U+212A takes three bytes and its lower case "k" takes one.
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t rune;
    size_t length = DecodeRune(text, rune);
    if (length == 0) {
      // One bad byte is copied and skipped, so decoding resumes at the very next byte and a valid
      // character after it is still lowered.
      out += text[0];
      length = 1;
    } else {
      AppendRune(out, LowerRune(rune));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string ErrnoText(int error) {
  std::string text = std::strerror(error);
  // The second letter tells a word from an acronym: "Is a directory" becomes "is a directory",
  // while a text starting with "RPC" is left alone.
  if (!text.empty() && absl::ascii_isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && absl::ascii_isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = absl::ascii_tolower(static_cast<unsigned char>(text[0]));
  }
  return text;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    uint32_t rune;
    size_t width = DecodeRune(text, rune);
    // The text is not empty here, so a zero width means an invalid byte. It is written as two hex
    // digits and only that byte is consumed: FF gives \xff.
    if (width == 0) {
      unsigned char byte = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      text.remove_prefix(1);
      continue;
    }
    // The view is taken before the prefix is removed and still points into the caller's bytes, so
    // a printable character is copied as it was without encoding it again.
    std::string_view sequence = text.substr(0, width);
    text.remove_prefix(width);
    // These two are visible characters, so they must be caught before the printable test, which
    // would let them through unescaped and make the end of the quoted text ambiguous.
    if (rune == '"' || rune == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(rune));
      continue;
    }
    if (IsPrintable(rune)) {
      out.append(sequence);
      continue;
    }
    // Each continue here belongs to the outer while loop, so a short escape skips the numeric form
    // below.
    switch (rune) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    int digits;
    if (rune < 0x80) {
      out += "\\x";
      digits = 2;
    } else if (rune < 0x10000) {
      out += "\\u";
      digits = 4;
    } else {
      out += "\\U";
      digits = 8;
    }
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
      out.push_back(kHex[(rune >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------
// Commands.

namespace {

// Fixed wording keeps the messages the same in any locale. Numbers without a case, such as
// real-time signals, read like "signal 40".
std::string SignalText(int signal_number) {
  switch (signal_number) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    default:
      return absl::StrCat("signal ", signal_number);
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // Directories usually carry execute bits too, so they are ruled out explicitly. One execute bit,
  // of owner, group or others, is enough, and symbolic links are followed.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Finds `program` the way a shell does: a name with "/" is taken as it is, any other
// name is looked for in each directory of PATH (an empty entry meaning the current one).
absl::StatusOr<std::string> LookPath(const std::string& program) {
  // Nothing is checked for such a path; if it is missing or cannot be run, the spawn in RunCommand
  // reports it.
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "";
  while (!program.empty() && !dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return absl::UnknownError(
      absl::StrCat("exec: ", Quote(program), ": executable file not found in $PATH"));
}

// The error of a failed command: the captured output, quoted, and what went wrong.
absl::Status CommandError(std::string_view output, std::string_view failure) {
  // The output goes in untrimmed, so its line ends show as escapes: output "no" with a newline and
  // exit code 3 reads "no\n" with exit status 3.
  return absl::UnknownError(Quote(output) + " with " + std::string(failure));
}

// Ties the spawn file actions to a scope, so each return path of RunCommand releases them. The
// object must outlive the posix_spawn call that reads it.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Does the same for the spawn attributes, which carry the child's signal settings.
class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

absl::StatusOr<std::string> RunCommand(const std::string& program,
                                       const std::vector<std::string>& args) {
  // The lookup runs before the pipe is opened, so its failure leaves no descriptors to close.
  absl::StatusOr<std::string> path = LookPath(program);
  if (!path.ok()) return CommandError("", std::string(path.status().message()));

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of programs started elsewhere in the process. A stray
  // copy of the write end in one of them would hold off the end of file that the read loop waits
  // for.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return CommandError("", absl::StrCat("pipe: ", ErrnoText(errno)));
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate on standard output does not inherit close-on-exec, so it survives into the
  // program while the original pipe descriptors close.
  posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);

  // The child starts with no blocked signals and the default action for SIGPIPE, whatever
  // the calling program chose for itself.
  SpawnAttributes attributes;
  sigset_t signals;
  // One set serves twice, and the order matters: it is empty when passed as the signal mask, then
  // gains SIGPIPE before it is passed as the set of signals to reset.
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(attributes.get(), &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(attributes.get(), &signals);
  // The mask and the default set take effect only when their flags are set.
  posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The program sees its name as the caller gave it, not the path found in PATH. The casts only
  // satisfy the char* signature, and the strings belong to the arguments, which outlive the spawn.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid;
  // posix_spawn returns the error number itself, so this value is used for the message and not
  // errno.
  int spawn_error =
      posix_spawn(&pid, path->c_str(), actions.get(), attributes.get(), argv.data(), environ);
  // The parent must drop its own write end before reading; otherwise the pipe would never report
  // end of file and the loop below would hang.
  close(pipe_fds[1]);
  if (spawn_error != 0) {
    close(pipe_fds[0]);
    return CommandError("", absl::StrCat("fork/exec ", *path, ": ", ErrnoText(spawn_error)));
  }

  std::string output;
  int read_error = 0;
  char buffer[4096];
  // Output is drained before the wait, because a child that fills the pipe blocks until someone
  // reads, and waiting first would deadlock. The loop ends once no process holds the write end,
  // which includes children of the program that inherited its standard output.
  for (;;) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The error is kept rather than returned at once, so that the child is still waited for and
      // does not remain as a zombie.
      read_error = errno;
      break;
    }
  }
  // Closing before the wait matters after a read error: a child still writing then gets SIGPIPE or
  // a write error instead of blocking on a full pipe.
  close(pipe_fds[0]);

  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return CommandError(output, absl::StrCat("wait: ", ErrnoText(errno)));
  }
  if (WIFEXITED(wait_status)) {
    int code = WEXITSTATUS(wait_status);
    if (code != 0) return CommandError(output, absl::StrCat("exit status ", code));
  } else if (WIFSIGNALED(wait_status)) {
    std::string text = absl::StrCat("signal: ", SignalText(WTERMSIG(wait_status)));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return CommandError(output, text);
  }
  // A failed exit or a signal takes precedence over a read error, which is reported only when the
  // program itself ended well, because its output may then be incomplete.
  if (read_error != 0) {
    return CommandError(output, absl::StrCat("read output: ", ErrnoText(read_error)));
  }
  return TrimSpace(output);
}

// ---------------------------------------------------------------------------------------
// Ports.

absl::StatusOr<int> GetFreePort(const std::string& host) {
  // Two spellings are kept: name is for the resolver, which takes no brackets, and address is for
  // messages. The host [::1] gives the name ::1 and the address [::1]:0.
  std::string name = host.empty() ? "127.0.0.1" : host;
  // A bracketed IPv6 literal, as it appears before ":port".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::string address = absl::StrCat(host.empty() ? "127.0.0.1" : host, ":0");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* results = nullptr;
  if (int rc = getaddrinfo(name.c_str(), "0", &hints, &results); rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno; other resolver codes have their own texts.
    std::string reason = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return absl::UnknownError(absl::StrCat("lookup ", name, ": ", reason));
  }
  // IPv4 first, as a listener for a loopback name is meant for 127.0.0.1.
  const addrinfo* chosen = results;
  for (const addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  if (chosen == nullptr) {
    freeaddrinfo(results);
    return absl::UnknownError(absl::StrCat("lookup ", name, ": no address"));
  }

  int fd = socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    int error = errno;
    freeaddrinfo(results);
    return absl::UnknownError(absl::StrCat("listen tcp ", address, ": socket: ", ErrnoText(error)));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const char* step = nullptr;
  if (bind(fd, chosen->ai_addr, chosen->ai_addrlen) != 0) {
    step = "bind";
  } else if (listen(fd, 1) != 0) {
    step = "listen";
  }
  freeaddrinfo(results);
  if (step != nullptr) {
    int error = errno;
    close(fd);
    return absl::UnknownError(
        absl::StrCat("listen tcp ", address, ": ", step, ": ", ErrnoText(error)));
  }
  // Port 0 lets the kernel pick, so the number is known only by asking the bound socket. The
  // storage type is large enough for either address family.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    int error = errno;
    close(fd);
    return absl::UnknownError(absl::StrCat("getsockname: ", ErrnoText(error)));
  }
  close(fd);
  // The family decides which structure to read. The port is stored in network byte order, so bytes
  // 1F 90 become 8080.
  if (bound.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

// ---------------------------------------------------------------------------------------
// gRPC status texts.

std::string CodeName(int code) {
  // The position in the table is the numeric status code, so the order must not change: index 14
  // is "Unavailable".
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // Both bounds are checked before indexing, so -1 and 17 give "Code(-1)" and "Code(17)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return absl::StrCat("Code(", code, ")");
}

std::string GrpcErrorText(const absl::Status& status) {
  // The cast works because absl and gRPC number their canonical codes alike. An OK status is not
  // special here and gives "code = OK" with an empty description.
  return absl::StrCat("rpc error: code = ", CodeName(static_cast<int>(status.code())),
                      " desc = ", status.message());
}

// ---------------------------------------------------------------------------------------
// Digests.

MD5Digest::MD5Digest() : ctx_(EVP_MD_CTX_new()) {
  // Starts the digest, which Update and HexDigest then continue in the same context.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr);
}

MD5Digest::~MD5Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

// Pieces add up as one stream: "ab" followed by "c" gives the same digest as "abc" at once, so
// large input can be fed in blocks.
void MD5Digest::Update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string MD5Digest::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // This finishes the context, and the class never starts it again, so the object serves a single
  // digest. The length comes back as 16 for MD5.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble goes first and zeros are kept, so byte 0A gives "0a" and the result has a
    // fixed width.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace quorutils
