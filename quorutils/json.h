// Reading JSON into records, in three jobs, all in json.cc: declaring a record's fields
// (JsonFields), decoding a text into one record or a list of them (DecodeJSON,
// DecodeJSONArray) and decoding a file (FileToJSON). Each record type declares its fields
// once, with their JSON names, in a static `DescribeJSON(quorutils::JsonFields<T>&)`:
//
//   struct OrbelIndex {
//     std::string Name;
//     std::vector<std::string> Protos;
//     static void DescribeJSON(quorutils::JsonFields<OrbelIndex>& f) {
//       f.Text("name", &OrbelIndex::Name).TextList("protos", &OrbelIndex::Protos);
//     }
//   };
//
// Reading rules: only the first JSON value is decoded (trailing text is never examined);
// a key matches a field exactly, else ignoring ASCII letter case; unknown keys are skipped
// with their values; when a key repeats, the later value wins for texts and lists, and a
// map merges into the entries already there (the later entry winning); null leaves a
// field empty; fields the JSON leaves out keep their values. A wrong JSON type, a syntax
// error, a truncated value, empty input or a top-level value that is neither an object
// nor null fails with a clear error.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace quorutils {

// The decoder behind the templates below; callers use those.
namespace json_internal {
enum class Kind { kText, kTextList, kTextMap };
struct FieldSlot {
  std::string key;
  Kind kind;
  void* target;  // std::string*, std::vector<std::string>* or std::map<std::string, std::string>*
};
// Decodes the first JSON value of `text`: an object (or null) into `slots` when
// `array_of_records` is false; an array of objects (or null) otherwise, calling
// `new_record` for each element to obtain the slots of a fresh element.
absl::Status DecodeObject(std::string_view text, std::vector<FieldSlot> slots);
absl::Status DecodeArray(std::string_view text,
                         const std::function<std::vector<FieldSlot>()>& new_record);
absl::Status ReadWholeFile(const std::string& path, std::string& out);
}  // namespace json_internal

// ---------------------------------------------------------------------------------------
// Declaring a record's fields.

// The fields of one record, as its DescribeJSON names them.
template <class T>
class JsonFields {
 public:
  explicit JsonFields(T& record) : record_(record) {}
  JsonFields& Text(std::string key, std::string T::*member) {
    return Add(std::move(key), json_internal::Kind::kText, &(record_.*member));
  }
  JsonFields& TextList(std::string key, std::vector<std::string> T::*member) {
    return Add(std::move(key), json_internal::Kind::kTextList, &(record_.*member));
  }
  JsonFields& TextMap(std::string key, std::map<std::string, std::string> T::*member) {
    return Add(std::move(key), json_internal::Kind::kTextMap, &(record_.*member));
  }
  std::vector<json_internal::FieldSlot>& slots() { return slots_; }

 private:
  JsonFields& Add(std::string key, json_internal::Kind kind, void* target) {
    slots_.push_back({std::move(key), kind, target});
    return *this;
  }
  T& record_;
  std::vector<json_internal::FieldSlot> slots_;
};

// ---------------------------------------------------------------------------------------
// Decoding a text.

// Decodes the first JSON value of `text` (an object or null) into `record`.
template <class T>
absl::Status DecodeJSON(std::string_view text, T& record) {
  JsonFields<T> fields(record);
  T::DescribeJSON(fields);
  return json_internal::DecodeObject(text, std::move(fields.slots()));
}

// Decodes the first JSON value of `text`, an array of objects (or null, giving no
// elements), appending one record per element. A null element is refused.
template <class T>
absl::Status DecodeJSONArray(std::string_view text, std::vector<T>& records) {
  return json_internal::DecodeArray(text, [&records]() {
    records.emplace_back();
    JsonFields<T> fields(records.back());
    T::DescribeJSON(fields);
    return std::move(fields.slots());
  });
}

// ---------------------------------------------------------------------------------------
// Decoding a file.

// Reads the file at `path` and decodes its first JSON value into `record`.
template <class T>
absl::Status FileToJSON(const std::string& path, T& record) {
  std::string text;
  if (absl::Status s = json_internal::ReadWholeFile(path, text); !s.ok()) return s;
  return DecodeJSON(text, record);
}

}  // namespace quorutils
