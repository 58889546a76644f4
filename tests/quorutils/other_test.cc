#include "quorutils/other.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "absl/strings/str_split.h"
#include "test_util.h"
#include "tests/support/emulation.h"

namespace quorutils {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"中文路径/文件.bin", "\"中文路径/文件.bin\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\tb\nc\rd\ae\bf\fg\vh", "\"a\\tb\\nc\\rd\\ae\\bf\\fg\\vh\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m\x7f", "\"\\x1b[0m\\x7f\""},
      {"no\xc2\xa0"
       "break",
       "\"no\\u00a0break\""},                             // U+00A0
      {"soft\xc2\xadhyphen", "\"soft\\u00adhyphen\""},    // U+00AD
      {"\xc2\x85", "\"\\u0085\""},                        // C1 control
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},  // U+200B
      {"\xe2\x80\xa8", "\"\\u2028\""},                    // line separator
      {"\xe3\x80\x80", "\"\\u3000\""},                    // ideographic space
      {"\xef\xbb\xbf", "\"\\ufeff\""},                    // byte order mark
      {"\xee\x80\x80", "\"\\ue000\""},                    // private use
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},            // U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},       // an emoji prints
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},     // é
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},               // U+FFFD itself prints
      {"bad\xff", "\"bad\\xff\""},                        // invalid byte
      {"\xc3", "\"\\xc3\""},                              // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                     // overlong "/"
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},            // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},   // above U+10FFFF
      {"\xe4\xb8", "\"\\xe4\\xb8\""},                     // cut Chinese character
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(QuoteIfNeededTest, OnlyWhatQuoteWouldChangeIsQuoted) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/harness.Probe/Echo", "/harness.Probe/Echo"},
      {"with space", "with space"},
      {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad",
       "\xc3\xa9t\xc3\xa9 \xe4\xb8\xad"},  // printable UTF-8 stays
      {"/harness.Probe/Echo\xc3\xa9\xff", "\"/harness.Probe/Echo\xc3\xa9\\xff\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"\x1b[31mred", "\"\\x1b[31mred\""},
      {"a \"quoted\" name", "\"a \\\"quoted\\\" name\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.out;
}

// The result is the number of bytes used, and 0 covers both empty and malformed input. After a 0
// the test does not look at rune, so nothing here fixes its value then.
TEST(DecodeRuneTest, ValidAndInvalidSequences) {
  uint32_t rune = 0;
  EXPECT_EQ(DecodeRune("a", rune), 1u);
  EXPECT_EQ(rune, 0x61u);
  // The trailing "!" checks that decoding stops after one code point. The three bytes carry 0x4,
  // 0x38 and 0x2D, which combine as 0x4000 + 0xE00 + 0x2D = 0x4E2D.
  EXPECT_EQ(DecodeRune("\xE4\xB8\xAD!", rune), 3u);  // U+4E2D
  EXPECT_EQ(rune, 0x4E2Du);
  EXPECT_EQ(DecodeRune("\xF0\x9F\x98\x80", rune), 4u);
  EXPECT_EQ(rune, 0x1F600u);
  EXPECT_EQ(DecodeRune("", rune), 0u);
  EXPECT_EQ(DecodeRune("\xC0\xAF", rune), 0u);          // overlong
  EXPECT_EQ(DecodeRune("\xED\xA0\x80", rune), 0u);      // surrogate
  EXPECT_EQ(DecodeRune("\xF4\x90\x80\x80", rune), 0u);  // past U+10FFFF
  EXPECT_EQ(DecodeRune("\xE4\xB8", rune), 0u);          // cut short
  // A continuation byte cannot start a sequence.
  EXPECT_EQ(DecodeRune("\x80", rune), 0u);
}

TEST(LowerUnicodeTest, LowersBeyondAsciiAndKeepsWhatIsNotUTF8) {
  EXPECT_EQ(LowerUnicode("Camera"), "camera");
  EXPECT_EQ(LowerUnicode("ÄÖÜ-Ωmega"), "äöü-ωmega");
  EXPECT_EQ(LowerUnicode("摄像头"), "摄像头");
  // 0xC3 announces a two-byte sequence, but the "A" appended below is no continuation byte. The
  // stray bytes must be copied as they are and the "A" still lowered, not swallowed with them.
  const std::string not_utf8 = "\xff\xc3";
  EXPECT_EQ(LowerUnicode(not_utf8 + "A"), not_utf8 + "a");
  EXPECT_EQ(LowerUnicode(""), "");
  EXPECT_EQ(LowerRune(U'Ω'), U'ω');
}

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeSpacesAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  /usr/bin/tool \n", "/usr/bin/tool"},
      {"a b\tc", "a b\tc"},                                   // inside stays
      {"\u00a0\u3000中文\u2028\u0085", "中文"},               // Unicode spaces
      {"\u2000x\u200a", "x"},                                 // the U+2000 range's ends
      {"\u200bx\u200b", "\u200bx\u200b"},                     // zero width: no space
      {std::string(" \xa0x"), std::string("\xa0x")},          // a lone byte: no space
      {std::string("x\xe3\x80 "), std::string("x\xe3\x80")},  // cut sequence at the end
      {std::string("\xe3\x80\x80x\xe3\x80\x80"), "x"},        // U+3000 spelt out
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << Quote(c.in);
}

// The values sit on the edges of the encoded lengths: 0x7F is the last of one byte, 0x80 the first
// of two, 0x800 the first of three and 0x10000 the first of four. Requiring the decoded length to
// equal text.size() also catches surplus bytes.
TEST(AppendRuneTest, EncodesWhatDecodeRuneDecodes) {
  for (uint32_t rune :
       {0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0x4E2Du, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string text;
    AppendRune(text, rune);
    uint32_t decoded = 0;
    EXPECT_EQ(DecodeRune(text, decoded), text.size()) << rune;
    EXPECT_EQ(decoded, rune);
  }
}

TEST(ErrnoTextTest, LowerCaseFirstLetterButAcronymsKept) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // The second letter is a capital too, which marks an acronym, so the first letter stays as it
  // is.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

TEST(CodeNameTest, NamesAndErrorText) {
  EXPECT_EQ(CodeName(0), "OK");
  EXPECT_EQ(CodeName(1), "Canceled");
  EXPECT_EQ(CodeName(14), "Unavailable");
  EXPECT_EQ(CodeName(16), "Unauthenticated");
  // Numbers outside the known codes, negative ones included, are shown as digits instead of
  // failing.
  EXPECT_EQ(CodeName(17), "Code(17)");
  EXPECT_EQ(CodeName(-1), "Code(-1)");
  EXPECT_EQ(GrpcErrorText(absl::UnavailableError("connection refused")),
            "rpc error: code = Unavailable desc = connection refused");
  // An empty message still leaves the space after "desc =", so the text has a fixed prefix.
  EXPECT_EQ(GrpcErrorText(absl::PermissionDeniedError("")),
            "rpc error: code = PermissionDenied desc = ");
}

TEST(MD5DigestTest, KnownDigests) {
  MD5Digest empty;
  EXPECT_EQ(empty.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
  MD5Digest abc;
  // Feeding "abc" in two pieces must give the digest of the whole, which shows that state carries
  // over between updates.
  abc.Update("a", 1);
  abc.Update("bc", 2);
  EXPECT_EQ(abc.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SHA256DigestTest, KnownDigestsAndTheirForm) {
  SHA256Digest empty;
  std::string empty_hex = empty.HexDigest();
  EXPECT_EQ(empty_hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  SHA256Digest abc;
  abc.Update("a", 1);
  abc.Update("bc", 2);
  EXPECT_EQ(abc.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(IsSHA256Hex(empty_hex));
  EXPECT_FALSE(IsSHA256Hex("d41d8cd98f00b204e9800998ecf8427e"));  // an MD5 digest
  std::string upper = empty_hex;
  upper[0] = 'E';
  EXPECT_FALSE(IsSHA256Hex(upper));
  EXPECT_FALSE(IsSHA256Hex(empty_hex + "0"));
}

TEST(RunCommandTest, TrimsTheOutput) {
  absl::StatusOr<std::string> out =
      RunCommand("sh", {"-c", "printf '  /usr/lib/node_modules/bin/tool \\n\\n'"});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, "/usr/lib/node_modules/bin/tool");
}

TEST(RunCommandTest, PassesArgumentsUnchanged) {
  // The program is started without a shell: "two words" fills a single %s, and the quote marks
  // arrive intact.
  absl::StatusOr<std::string> out = RunCommand("printf", {"[%s][%s]", "two words", "中文 \"q\""});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, "[two words][中文 \"q\"]");
}

TEST(RunCommandTest, FailingExitKeepsTheOutputInTheError) {
  absl::StatusOr<std::string> out = RunCommand("sh", {"-c", "printf abc; exit 1"});
  EXPECT_EQ(out.status().message(), "\"abc\" with exit status 1");
  // The tab is a real one by the time echo sees it. Unlike successful output, the output in the
  // error is not trimmed: the newline from echo stays, and both characters appear escaped.
  out = RunCommand("sh", {"-c", "echo 'not\tfound'; exit 3"});
  EXPECT_EQ(out.status().message(), "\"not\\tfound\\n\" with exit status 3");
}

TEST(RunCommandTest, SignalAndMissingProgram) {
  absl::StatusOr<std::string> out = RunCommand("sh", {"-c", "kill -KILL $$"});
  EXPECT_EQ(out.status().message(), "\"\" with signal: killed");
  out = RunCommand("no-such-program-for-quorutils", {});
  EXPECT_EQ(out.status().message(),
            "\"\" with exec: \"no-such-program-for-quorutils\": executable file not found in "
            "$PATH");
  if (orbel_test::UnderEmulator()) GTEST_SKIP() << orbel_test::kEmulatorLosesExecErrors;
  out = RunCommand("./no-such-program", {});
  EXPECT_EQ(out.status().message(),
            "\"\" with fork/exec ./no-such-program: no such file or directory");
}

// The program starts with nothing blocked and SIGPIPE at its default, whatever the caller
// had: a child that inherited an ignored SIGPIPE would write on into a closed pipe.
TEST(RunCommandTest, TheProgramStartsWithTheDefaultSignals) {
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  absl::StatusOr<std::string> status =
      RunCommand("sh", {"-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(status.ok()) << status.status();
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  for (absl::string_view line : absl::StrSplit(*status, '\n')) {
    std::vector<absl::string_view> words =
        absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    if (words.size() != 2) continue;
    unsigned long long* into = words[0] == "SigBlk:" ? &blocked : &ignored;
    *into = std::stoull(std::string(words[1]), nullptr, 16);
  }
  EXPECT_EQ(blocked, 0u) << *status;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << *status;
}

TEST(RunCommandTest, SearchesPath) {
  orbel_test::TempDir dir;
  std::string tool = dir / "quorutils-tool";
  // The temporary stream closes at the end of this statement. That flushes the script and leaves
  // no writer on it, since Linux refuses to execute a file that is open for writing.
  std::ofstream(tool) << "#!/bin/sh\necho found \"$1\"\n";
  chmod(tool.c_str(), 0755);
  orbel_test::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  absl::StatusOr<std::string> out = RunCommand("quorutils-tool", {"it"});
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, "found it");
}

TEST(FindExecutableTest, TakesTheFirstExecutableFileOnPath) {
  orbel_test::TempDir dir;
  // Earlier folders hold a folder and a file without execute bits of the same name.
  for (const char* folder : {"a", "b", "c"}) mkdir((dir / folder).c_str(), 0755);
  mkdir((dir / "a/quorutils-tool").c_str(), 0755);
  std::ofstream(dir / "b/quorutils-tool") << "#!/bin/sh\n";
  std::ofstream(dir / "c/quorutils-tool") << "#!/bin/sh\n";
  chmod((dir / "c/quorutils-tool").c_str(), 0700);
  orbel_test::ScopedEnv path("PATH", dir / "a" + ":" + dir / "b" + ":" + dir / "c");
  absl::StatusOr<std::string> found = FindExecutable("quorutils-tool");
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(*found, dir / "c/quorutils-tool");
  EXPECT_EQ(FindExecutable("./anything/with-a-slash").value(), "./anything/with-a-slash");
  EXPECT_EQ(FindExecutable("missing-tool").status().message(),
            "exec: \"missing-tool\": executable file not found in $PATH");
}

// One of this process's streams written to a file for the life of the object, as a
// program run now inherits it.
class StreamToFile {
 public:
  StreamToFile(int stream, const std::string& path)
      : stream_(stream), saved_(dup(stream)), path_(path) {
    std::fflush(nullptr);  // nothing buffered before goes to the file
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(file, 0);
    dup2(file, stream_);
    close(file);
  }
  ~StreamToFile() { Restore(); }
  // Puts the stream back and gives what was written to it meanwhile.
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      dup2(saved_, stream_);
      close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int stream_;
  int saved_;
  std::string path_;
};

TEST(RunCommandTest, InputIsTheNullDeviceAndErrorsPassThrough) {
  orbel_test::TempDir dir;
  StreamToFile err(STDERR_FILENO, dir / "stderr.txt");
  absl::StatusOr<std::string> out =
      RunCommand("sh", {"-c", "echo to-stderr >&2; readlink /proc/self/fd/0; cat"});
  EXPECT_EQ(err.Restore(), "to-stderr\n");
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_EQ(*out, "/dev/null");
}

TEST(RunProgramTest, InheritedOutputGoesToTheCallersStandardOutput) {
  orbel_test::TempDir dir;
  StreamToFile out(STDOUT_FILENO, dir / "stdout.txt");
  StreamToFile err(STDERR_FILENO, dir / "stderr.txt");
  ProgramRun run = RunProgram(
      "sh",
      {"-c", "printf ' kept as written \\n'; echo to-stderr >&2; readlink /proc/self/fd/0; cat"},
      ProgramOutput::kInherited);
  EXPECT_EQ(err.Restore(), "to-stderr\n");
  EXPECT_EQ(out.Restore(), " kept as written \n/dev/null\n");
  EXPECT_TRUE(run.status.ok()) << run.status;
  EXPECT_EQ(run.output, "");
}

// Both ways of running tell a failure alike, without the output RunCommand adds.
TEST(RunProgramTest, FailuresReadAlikeCapturedOrInherited) {
  struct Case {
    std::vector<std::string> argv;
    std::string failure;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"no-such-program-for-quorutils"},
       "exec: \"no-such-program-for-quorutils\": executable file not found in $PATH"},
  };
  for (ProgramOutput output : {ProgramOutput::kCaptured, ProgramOutput::kInherited}) {
    for (const Case& c : cases) {
      ProgramRun run = RunProgram(c.argv[0], {c.argv.begin() + 1, c.argv.end()}, output);
      EXPECT_EQ(run.status.message(), c.failure) << c.argv.back();
      EXPECT_EQ(run.output, "");
    }
  }
  ProgramRun run = RunProgram("sh", {"-c", "printf ' abc '; exit 2"}, ProgramOutput::kCaptured);
  EXPECT_EQ(run.status.message(), "exit status 2");
  EXPECT_EQ(run.output, " abc ");  // untrimmed: RunCommand trims
}

TEST(GetFreePortTest, GivesAPortNobodyListensOn) {
  absl::StatusOr<int> port = GetFreePort("");
  ASSERT_TRUE(port.ok()) << port.status();
  EXPECT_GE(*port, 1);
  EXPECT_LE(*port, 65535);

  // A refused connection on loopback shows that GetFreePort left no listening socket behind.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(*port));
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // errno is read before close, which could overwrite it.
  EXPECT_EQ(errno, ECONNREFUSED);
  close(fd);

  // And it can be bound at once.
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR is not set, so this bind would fail if another socket still held the port.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(RandomHexTest, LowerCaseHexOfTheBytesAskedForAndNeverTheSame) {
  std::set<std::string> drawn;
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{6}, size_t{16}, size_t{300}}) {
    std::string text = RandomHex(bytes);
    EXPECT_EQ(text.size(), 2 * bytes);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    if (bytes >= 6) {
      EXPECT_TRUE(drawn.insert(text.substr(0, 12)).second) << text;
    }
  }
  // 16 bytes, twice: two draws that agree would mean no randomness at all.
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

TEST(GetFreePortTest, PortsComeFromTheEphemeralRangeAndDiffer) {
  unsigned low = 0, high = 0;
  FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  ASSERT_NE(range, nullptr);
  ASSERT_EQ(std::fscanf(range, "%u %u", &low, &high), 2);
  std::fclose(range);
  std::set<int> seen;
  for (int i = 0; i < 8; ++i) {
    absl::StatusOr<int> port = GetFreePort("");
    ASSERT_TRUE(port.ok()) << port.status();
    EXPECT_GE(static_cast<unsigned>(*port), low);
    EXPECT_LE(static_cast<unsigned>(*port), high);
    seen.insert(*port);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(GetFreePortTest, NamedHostAndUnusableAddress) {
  absl::StatusOr<int> port = GetFreePort("localhost");
  ASSERT_TRUE(port.ok()) << port.status();
  EXPECT_GT(*port, 0);
  // An address of no local interface (TEST-NET-1): binding fails, nothing is sent.
  port = GetFreePort("192.0.2.1");
  // The port in the message is 0, the request for a kernel-chosen port, because no port was
  // assigned before the failure.
  EXPECT_EQ(port.status().message(),
            "listen tcp 192.0.2.1:0: bind: cannot assign requested address");
}

}  // namespace
}  // namespace quorutils
