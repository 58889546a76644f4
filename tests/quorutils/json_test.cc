/*
 * Checks how JSON text is decoded into plain structs. A struct lists its keys in a static
 * DescribeJSON, which ties each name to a member; DecodeJSON then fills an existing object,
 * DecodeJSONArray a vector of records, and FileToJSON does the same as DecodeJSON from a file.
 * Decoding works on top of what the object already holds, so the outcome depends on its starting
 * state as well as on the text. Keys match in any letter case, and text after the first complete
 * value is ignored.
 */
#include "quorutils/json.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_util.h"

namespace quorutils {
namespace {

// Has one field of each supported kind: text, list and map. The defaulted comparison covers all
// three, so a change to a field a test did not mean to touch is noticed.
struct Index {
  std::string Name;
  std::vector<std::string> Protos;
  std::map<std::string, std::string> Programs;
  static void DescribeJSON(JsonFields<Index>& f) {
    f.Text("name", &Index::Name)
        .TextList("protos", &Index::Protos)
        .TextMap("programs", &Index::Programs);
  }
  bool operator==(const Index&) const = default;
};

struct Permission {
  std::string Type;
  std::string Value;
  static void DescribeJSON(JsonFields<Permission>& f) {
    f.Text("type", &Permission::Type).Text("value", &Permission::Value);
  }
  bool operator==(const Permission&) const = default;
};

// Two fields whose names differ only in letter case.
struct TwoCases {
  std::string Lower;
  std::string Upper;
  static void DescribeJSON(JsonFields<TwoCases>& f) {
    // The order of registration matters: a key that matches neither spelling exactly goes to the
    // field listed first.
    f.Text("id", &TwoCases::Lower).Text("ID", &TwoCases::Upper);
  }
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Index.
// It makes failed comparisons readable.
void PrintTo(const Index& i, std::ostream* os) {
  *os << "{" << i.Name << " [";
  for (const auto& p : i.Protos) *os << p << ",";
  *os << "] {";
  for (const auto& [k, v] : i.Programs) *os << k << ":" << v << ",";
  *os << "}}";
}

// No field is empty, so the tests can tell apart a field that was left alone, replaced, merged or
// cleared.
const Index kStart{"start", {"s.proto"}, {{"linux/amd64", "old"}}};

TEST(DecodeJSONTest, Accepted) {
  struct Case {
    std::string json;
    Index want;
  };
  // Expected values include what survives from kStart. In the row with two "programs" objects, "a"
  // goes from "1" to "3", "b" stays "2", and "linux/amd64" changes from "old" to "new". A null
  // inside a list or map becomes an empty string and keeps its place, while a null for the field
  // itself empties it.
  const Case cases[] = {
      {R"({"name":"a","protos":["x.proto","y.proto"],"programs":{"k":"v"}})",
       {"a", {"x.proto", "y.proto"}, {{"linux/amd64", "old"}, {"k", "v"}}}},
      // Only the first value counts; what follows is never looked at.
      {R"({"name":"first"}{"name":"second"})", {"first", {"s.proto"}, {{"linux/amd64", "old"}}}},
      {"{\"name\":\"a\"} }}} \xff garbage", {"a", {"s.proto"}, {{"linux/amd64", "old"}}}},
      // Keys in any letter case.
      {R"({"NAME":"b","Protos":["p"],"PROGRAMS":{"k":"v"}})",
       {"b", {"p"}, {{"linux/amd64", "old"}, {"k", "v"}}}},
      // Repeated keys: texts and lists are replaced, maps merge.
      {R"({"name":"1","name":"2"})", {"2", {"s.proto"}, {{"linux/amd64", "old"}}}},
      {R"({"protos":["a","b"],"protos":["c"]})", {"start", {"c"}, {{"linux/amd64", "old"}}}},
      {R"({"programs":{"a":"1","b":"2"},"programs":{"a":"3","linux/amd64":"new"}})",
       {"start", {"s.proto"}, {{"a", "3"}, {"b", "2"}, {"linux/amd64", "new"}}}},
      {R"({"programs":{"a":"1","a":"2"}})",
       {"start", {"s.proto"}, {{"a", "2"}, {"linux/amd64", "old"}}}},
      // null empties a field; a top-level null changes nothing.
      {R"({"name":null,"protos":null,"programs":null})", {"", {}, {}}},
      {R"({"protos":["a",null],"programs":{"k":null}})",
       {"start", {"a", ""}, {{"k", ""}, {"linux/amd64", "old"}}}},
      {" null ", kStart},
      // Unknown keys are skipped whatever their values.
      {R"({"extra":{"deep":[1,{"x":null},[true,false]],"n":-1.5e3},"other":"s","name":"c"})",
       {"c", {"s.proto"}, {{"linux/amd64", "old"}}}},
      {"{}", kStart},
      {"  \n{\"name\" : \"中文\"}", {"中文", {"s.proto"}, {{"linux/amd64", "old"}}}},
  };
  for (const Case& c : cases) {
    // Starts from a fresh copy for every row, since decoding adds to the object and one row would
    // otherwise leak into the next.
    Index index = kStart;
    absl::Status s = DecodeJSON(c.json, index);
    EXPECT_TRUE(s.ok()) << c.json << ": " << s;
    EXPECT_EQ(index, c.want) << c.json;
  }
}

TEST(DecodeJSONTest, Refused) {
  struct Case {
    std::string json;
    std::string error;  // exact text, or the start of nlohmann's syntax message
  };
  // Type errors quote the key as it is spelled in the input, hence "Name" in the second row.
  // Columns count from 1: the unfinished {"name":"a" has 11 characters, so the input ends at
  // column 12.
  const Case cases[] = {
      {R"({"name":5})", "field \"name\": expected a string, found a number"},
      {R"({"Name":true})", "field \"Name\": expected a string, found a boolean"},
      {R"({"protos":"a.proto"})", "field \"protos\": expected an array of strings, found a string"},
      {R"({"protos":[1]})", "field \"protos\": expected a string in the array, found a number"},
      {R"({"protos":[["a"]]})", "field \"protos\": expected a string in the array, found an array"},
      {R"({"programs":["a"]})",
       "field \"programs\": expected an object of strings, found an array"},
      {R"({"programs":{"k":{"x":"y"}}})",
       "field \"programs\": expected a string for key \"k\", found an object"},
      {R"({"name":{}})", "field \"name\": expected a string, found an object"},
      {R"(["a"])", "expected a JSON object or null, found an array"},
      {R"("text")", "expected a JSON object or null, found a string"},
      {"12", "expected a JSON object or null, found a number"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input"},
      {"  \n ",
       "parse error at line 2, column 2: syntax error while parsing value - unexpected end of "
       "input"},
      {R"({"name":"a")",
       "parse error at line 1, column 12: syntax error while parsing object - unexpected end of "
       "input"},
      {R"({"name" "a"})",
       "parse error at line 1, column 11: syntax error while parsing object separator"},
      {R"({"name":"a",})",
       "parse error at line 1, column 13: syntax error while parsing object key"},
  };
  for (const Case& c : cases) {
    Index index = kStart;
    absl::Status s = DecodeJSON(c.json, index);
    ASSERT_FALSE(s.ok()) << c.json;
    // Compares just as many characters as the expected text has, which lets the syntax rows leave
    // out the parser's closing details.
    EXPECT_EQ(std::string(s.message()).substr(0, c.error.size()), c.error) << c.json << ": " << s;
  }
}

TEST(DecodeJSONTest, DeeplyNestedUnknownValueIsSkipped) {
  // 100000 nested arrays would be likely to exhaust the stack if skipping recursed once per level.
  // The "name" after them shows that decoding resumes at the right place.
  std::string json =
      "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"name\":\"deep\"}";
  Index index;
  ASSERT_TRUE(DecodeJSON(json, index).ok());
  EXPECT_EQ(index.Name, "deep");
  // Skipped values must still be well-formed: with the closing brackets missing, the decode fails
  // although the key is unknown.
  EXPECT_FALSE(DecodeJSON("{\"x\":" + std::string(100000, '['), index).ok());
}

TEST(DecodeJSONTest, ExactKeyPreferredOverOtherLetterCase) {
  TwoCases t;
  // "ID" comes first in the text but must not land in Lower, the first registered field, because
  // an exact match exists for it.
  ASSERT_TRUE(DecodeJSON(R"({"ID":"upper","id":"lower"})", t).ok());
  EXPECT_EQ(t.Lower, "lower");
  EXPECT_EQ(t.Upper, "upper");
  TwoCases u;
  ASSERT_TRUE(DecodeJSON(R"({"Id":"mixed"})", u).ok());
  EXPECT_EQ(u.Lower, "mixed");  // the first field matching in any case
  EXPECT_EQ(u.Upper, "");
}

TEST(DecodeJSONArrayTest, PermissionRecords) {
  std::vector<Permission> permissions;
  absl::Status s = DecodeJSONArray(
      R"([{"type":"root"},{"TYPE":"net","Value":"x","unknown":[1]},{}] trailing)", permissions);
  ASSERT_TRUE(s.ok()) << s;
  // The empty object still produces a record, so positions in the vector match those in the array.
  // Keys that are absent leave their fields empty.
  EXPECT_EQ(permissions, (std::vector<Permission>{{"root", ""}, {"net", "x"}, {"", ""}}));
}

// "type" and "TYPE" both fill the one field Type, so the later of the two wins whichever
// spelling it has.
TEST(DecodeJSONArrayTest, BothSpellingsOfAKeyTheLaterWins) {
  std::vector<Permission> permissions;
  ASSERT_TRUE(
      DecodeJSONArray(R"([{"type":"a","TYPE":"b"},{"TYPE":"c","type":"d"}])", permissions).ok());
  // The second record has the spellings in reverse order and ends with "d", so position in the
  // text decides and not the exact match with "type".
  EXPECT_EQ(permissions, (std::vector<Permission>{{"b", ""}, {"d", ""}}));
}

TEST(DecodeJSONArrayTest, NullAndRefusals) {
  std::vector<Permission> permissions;
  EXPECT_TRUE(DecodeJSONArray("null", permissions).ok());
  EXPECT_TRUE(permissions.empty());
  EXPECT_TRUE(DecodeJSONArray("[]", permissions).ok());
  EXPECT_TRUE(permissions.empty());

  // A null is accepted in place of the whole array but not as an element. Elements are counted
  // from 0, so the second one is reported as element 1.
  EXPECT_EQ(DecodeJSONArray(R"([{"type":"a"},null])", permissions).message(),
            "element 1: expected a JSON object, found null");
  EXPECT_EQ(DecodeJSONArray(R"(["root"])", permissions).message(),
            "element 0: expected a JSON object, found a string");
  EXPECT_EQ(DecodeJSONArray(R"([[]])", permissions).message(),
            "element 0: expected a JSON object, found an array");
  EXPECT_EQ(DecodeJSONArray(R"({"type":"a"})", permissions).message(),
            "expected a JSON array or null, found an object");
  // Errors inside a record name the field and, unlike the wrong element types above, give no
  // element number.
  EXPECT_EQ(DecodeJSONArray(R"([{"type":1}])", permissions).message(),
            "field \"type\": expected a string, found a number");
  EXPECT_FALSE(DecodeJSONArray(R"([{"type":"a"})", permissions).ok());
}

TEST(FileToJSONTest, ReadsTheFirstValueOfAFile) {
  orbel_test::TempDir dir;
  // The unnamed stream closes at the end of the statement, so the file is complete before
  // FileToJSON opens it.
  std::ofstream(dir / "orbel.index") << R"({"name":"one","protos":["a.proto"]})"
                                     << "\n"
                                     << R"({"name":"two"})"
                                     << "\n";
  Index index;
  ASSERT_TRUE(FileToJSON(dir / "orbel.index", index).ok());
  // Programs is empty because the object started empty and the first value has no such key. The
  // second line of the file plays no part.
  EXPECT_EQ(index, (Index{"one", {"a.proto"}, {}}));
}

TEST(FileToJSONTest, EmptyAndMissingFilesFail) {
  orbel_test::TempDir dir;
  // Opening the stream is what creates the empty file; there is nothing to flush.
  std::ofstream(dir / "empty.index").flush();
  Index index = kStart;
  absl::Status s = FileToJSON(dir / "empty.index", index);
  EXPECT_NE(s.message().find("unexpected end of input"), absl::string_view::npos) << s;
  // Text that holds no value at all leaves the target as it was.
  EXPECT_EQ(index, kStart);

  s = FileToJSON(dir / "missing.index", index);
  EXPECT_EQ(s.message(), "open " + (dir / "missing.index") + ": no such file or directory");

  // A directory can be opened for reading, and it is the read that fails. The message therefore
  // starts with "read", where the missing file gave "open".
  s = FileToJSON(dir.path(), index);
  EXPECT_EQ(s.message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace quorutils
