#include "quorutils/js_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorutils {
namespace {

TEST(JsTextTest, LiteralsAndIdentifiers) {
  EXPECT_EQ(JsStringLiteral("plain name", '\''), "'plain name'");
  EXPECT_EQ(JsStringLiteral("say \"hi\"", '\''), "'say \"hi\"'");
  EXPECT_EQ(JsStringLiteral("say \"hi\"", '"'), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(JsStringLiteral(std::string("\x01\x7f\t\r", 4), '\''), "'\\u0001\\u007f\\t\\r'");
  EXPECT_EQ(JsStringLiteral("\xff", '\''), "'\\ufffd'");
  EXPECT_EQ(JsStringLiteral("zoë", '\''), "'zoë'");
  EXPECT_TRUE(IsJsIdentifier("linux_amd64"));
  EXPECT_TRUE(IsJsIdentifier("$a1"));
  EXPECT_FALSE(IsJsIdentifier(""));
  EXPECT_FALSE(IsJsIdentifier("1x"));
  EXPECT_FALSE(IsJsIdentifier("a-b"));
  for (std::string_view word : {"default", "await", "let", "eval", "true", "with", "yield"}) {
    EXPECT_FALSE(IsJsIdentifier(word)) << word;
  }
}

// The literal protoc-gen-js writes (single quotes, DEL escaped, "<" kept) and the JSON
// string orbelgen's -dep mode writes ("<", ">" and "&" escaped): one escaping rule.
TEST(JsTextTest, EscapedCharactersAreTheCallersChoiceTheRestIsOneRule) {
  struct Case {
    std::string text;
    char quote;
    std::string also_escaped;
    std::string literal;
  };
  const Case cases[] = {
      {"it's \"quoted\"\n", '\'', "\x7f", "'it\\'s \"quoted\"\\n'"},
      {"a<b>&c\x7f", '\'', "\x7f", "'a<b>&c\\u007f'"},
      {"a<b>&c\x7f", '"', "<>&", "\"a\\u003cb\\u003e\\u0026c\x7f\""},
      {"line\u2028para\u2029", '\'', "", "'line\\u2028para\\u2029'"},
      {"back\\slash\ttab\rcr", '"', "", "\"back\\\\slash\\ttab\\rcr\""},
      {std::string("nul\0bell\a", 9), '\'', "", "'nul\\u0000bell\\u0007'"},
      {"zoë 中文 😀", '\'', "", "'zoë 中文 😀'"},
      {"p\xffq\xe2\x80", '\'', "", "'p\\ufffdq\\ufffd\\ufffd'"},  // not UTF-8
  };
  for (const Case& c : cases) {
    std::string out = "kept:";
    AppendJsStringLiteral(out, c.text, c.quote, c.also_escaped);
    EXPECT_EQ(out, "kept:" + c.literal) << c.text;
  }
}

}  // namespace
}  // namespace quorutils
