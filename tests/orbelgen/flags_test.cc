/*
 * Pins down the command-line rules by calling Usage and ParseCommandLine directly, without
 * starting the program. One table holds accepted lines with the options they give, the other
 * rejected lines with their diagnostic. kUsage joins the parts: it is compared with Usage itself
 * and is then the tail of each rejected line's expected text, so a change to a flag's description
 * has to be made here too.
 */
#include "orbelgen/flags.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace orbelgen {
namespace {

// The program name in the first line is the one passed in, so tests that compare with this text
// must pass "./bin/orbelgen". Each description is indented by four spaces and a tab.
constexpr char kUsage[] =
    "Usage of ./bin/orbelgen:\n"
    "  -dep\n"
    "    \trun as show file dependencies mode\n"
    "  -index string\n"
    "    \tthe orbel.index file (default \"orbel.index\")\n"
    "  -out string\n"
    "    \tthe output directory\n"
    "  -rel\n"
    "    \tgenerate relative path for file-loader (default true)\n";

// A default is shown only when it is not empty or false: -index and -rel have one, -dep and -out
// do not. Text defaults are quoted and boolean ones are not.
TEST(UsageTest, ListsFlagsInNameOrderWithDefaults) { EXPECT_EQ(Usage("./bin/orbelgen"), kUsage); }

// Rows are filled in by position. The two booleans at the end are dep and then rel, and swapping
// them would still compile.
struct AcceptedCase {
  std::vector<std::string> args;
  std::string out;
  std::string index;
  bool dep;
  bool rel;
};

class AcceptedTest : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTest, GivesOptions) {
  const AcceptedCase& c = GetParam();
  ParsedCommandLine parsed = ParseCommandLine("orbelgen", c.args);
  ASSERT_TRUE(parsed.ok) << parsed.diagnostic;
  EXPECT_EQ(parsed.options.out, c.out);
  EXPECT_EQ(parsed.options.index, c.index);
  EXPECT_EQ(parsed.options.dep, c.dep);
  EXPECT_EQ(parsed.options.rel, c.rel);
}

// The first row gives the defaults. A value is split off at the first "=", so "-out=a=b" gives
// "a=b", and a repeated flag keeps its last value. A boolean flag has a value only through "=".
// Parsing ends at the first argument that is not a flag, a lone "-" included, or at "--"; whatever
// follows is ignored, even an unknown flag.
INSTANTIATE_TEST_SUITE_P(
    Flags, AcceptedTest,
    testing::Values(
        AcceptedCase{{}, "", "orbel.index", false, true},
        AcceptedCase{{"-out=web", "-index", "sub/app.index"}, "web", "sub/app.index", false, true},
        AcceptedCase{{"--out", "web", "--index=x"}, "web", "x", false, true},
        // A text flag takes the next argument whatever it looks like.
        AcceptedCase{{"-out", "-dep"}, "-dep", "orbel.index", false, true},
        AcceptedCase{{"-out="}, "", "orbel.index", false, true},
        AcceptedCase{{"-out=a=b"}, "a=b", "orbel.index", false, true},
        AcceptedCase{{"-dep"}, "", "orbel.index", true, true},
        AcceptedCase{{"--dep", "-rel=false"}, "", "orbel.index", true, false},
        AcceptedCase{{"-rel=0"}, "", "orbel.index", false, false},
        AcceptedCase{{"-rel=f"}, "", "orbel.index", false, false},
        AcceptedCase{{"-rel=F"}, "", "orbel.index", false, false},
        AcceptedCase{{"-rel=FALSE"}, "", "orbel.index", false, false},
        AcceptedCase{{"-rel=False"}, "", "orbel.index", false, false},
        AcceptedCase{{"-dep=1"}, "", "orbel.index", true, true},
        AcceptedCase{{"-dep=t"}, "", "orbel.index", true, true},
        AcceptedCase{{"-dep=T"}, "", "orbel.index", true, true},
        AcceptedCase{{"-dep=TRUE"}, "", "orbel.index", true, true},
        AcceptedCase{{"-dep=True"}, "", "orbel.index", true, true},
        AcceptedCase{{"-dep=true", "-dep=false"}, "", "orbel.index", false, true},
        // Parsing stops at "false", so -dep is never seen and -rel stays true.
        AcceptedCase{{"-rel", "false", "-dep"}, "", "orbel.index", false, true},
        AcceptedCase{{"extra", "-dep"}, "", "orbel.index", false, true},
        AcceptedCase{{"-", "-dep"}, "", "orbel.index", false, true},
        AcceptedCase{{"--", "-dep"}, "", "orbel.index", false, true},
        AcceptedCase{{"-dep", "--", "-nosuch"}, "", "orbel.index", true, true}));

struct RejectedCase {
  std::vector<std::string> args;
  std::string first_line;  // empty for help, which writes the usage text alone
};

class RejectedTest : public testing::TestWithParam<RejectedCase> {};

TEST_P(RejectedTest, WritesLineThenUsage) {
  const RejectedCase& c = GetParam();
  ParsedCommandLine parsed = ParseCommandLine("./bin/orbelgen", c.args);
  EXPECT_FALSE(parsed.ok);
  // Help has no line of its own, so its diagnostic is the usage text with nothing in front, not
  // even an empty line.
  const std::string expected = c.first_line.empty() ? kUsage : c.first_line + "\n" + kUsage;
  EXPECT_EQ(parsed.diagnostic, expected);
}

// Arguments are read from left to right and the first problem ends the parse, so "-help" hides the
// "-nosuch" after it. Unknown flags are reported with one dash and without their value, but bad
// syntax is repeated as typed. Names and boolean values are case-sensitive: "TRUE" is taken and
// "tRUE" is not.
INSTANTIATE_TEST_SUITE_P(
    Flags, RejectedTest,
    testing::Values(
        RejectedCase{{"-h"}, ""}, RejectedCase{{"--h"}, ""}, RejectedCase{{"-help"}, ""},
        RejectedCase{{"--help"}, ""}, RejectedCase{{"-dep", "-help", "-nosuch"}, ""},
        RejectedCase{{"-nosuch"}, "flag provided but not defined: -nosuch"},
        RejectedCase{{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
        RejectedCase{{"-Dep"}, "flag provided but not defined: -Dep"},
        RejectedCase{{"-out"}, "flag needs an argument: -out"},
        RejectedCase{{"-dep", "--index"}, "flag needs an argument: -index"},
        RejectedCase{{"-rel=no"}, "invalid boolean value \"no\" for -rel: parse error"},
        RejectedCase{{"-dep="}, "invalid boolean value \"\" for -dep: parse error"},
        RejectedCase{{"-dep=tRUE"}, "invalid boolean value \"tRUE\" for -dep: parse error"},
        RejectedCase{{"-dep=a\"b"}, "invalid boolean value \"a\\\"b\" for -dep: parse error"},
        RejectedCase{{"---x"}, "bad flag syntax: ---x"},
        RejectedCase{{"-=web"}, "bad flag syntax: -=web"},
        RejectedCase{{"--=web"}, "bad flag syntax: --=web"}));

}  // namespace
}  // namespace orbelgen
