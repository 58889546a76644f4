// Decoding JSON into declared records with nlohmann's event (SAX) parser: events are
// matched against the record's fields as they arrive, so repeated keys, key matching in
// any letter case and merging into maps follow the reading rules, and parsing stops at the
// end of the first value.
#include "quorutils/json.h"

#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "quorutils/file.h"
#include "quorutils/other.h"

namespace quorutils {
namespace json_internal {
namespace {

using nlohmann::json;

// What a frame of the parse stack decodes.
enum class FrameType {
  kRecordArray,  // the top-level array of DecodeArray
  kRecord,       // an object whose keys are matched against fields
  kTextList,     // the array of a list field
  kTextMap,      // the object of a map field
  kSkip,         // a value under an unknown key, nested to `skip_depth`
};

struct Frame {
  FrameType type;
  std::vector<FieldSlot> slots = {};  // kRecord
  const FieldSlot* field = nullptr;   // kRecord: the field of the current key, if any
  std::string key = {};               // kRecord, kTextMap: the current key
  size_t index = 0;                   // kRecordArray: elements so far
  int skip_depth = 0;                 // kSkip
};

// Matches `key` against the fields: the exact name first, otherwise the first field
// whose name differs only in ASCII letter case.
const FieldSlot* FindField(const std::vector<FieldSlot>& slots, std::string_view key) {
  for (const FieldSlot& slot : slots) {
    if (slot.key == key) return &slot;
  }
  for (const FieldSlot& slot : slots) {
    if (absl::EqualsIgnoreCase(slot.key, absl::string_view(key.data(), key.size()))) {
      return &slot;
    }
  }
  return nullptr;
}

const char* KindText(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "a string";
    case Kind::kTextList:
      return "an array of strings";
    case Kind::kTextMap:
      return "an object of strings";
  }
  return "";
}

class Decoder : public nlohmann::json_sax<json> {
 public:
  // An object (or null) into `slots`.
  explicit Decoder(std::vector<FieldSlot> slots) : top_slots_(std::move(slots)) {}
  // An array of objects (or null), each element into the slots `new_record` gives.
  explicit Decoder(const std::function<std::vector<FieldSlot>()>* new_record)
      : new_record_(new_record) {}

  // Runs the parser over `text` up to the end of its first value.
  absl::Status Run(std::string_view text) {
    bool ok = false;
    try {
      ok = json::sax_parse(text.begin(), text.end(), this, json::input_format_t::json,
                           /*strict=*/false);
    } catch (const std::exception& e) {
      // The parser reports through parse_error; this is a last line of defence.
      if (error_.empty()) error_ = e.what();
    }
    if (!error_.empty()) return absl::UnknownError(error_);
    if (!ok || !finished_) return absl::UnknownError("unexpected end of JSON input");
    return absl::OkStatus();
  }

  bool null() override { return Scalar("null", std::nullopt); }
  bool boolean(bool) override { return Scalar("a boolean", std::nullopt); }
  bool number_integer(number_integer_t) override { return Scalar("a number", std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("a number", std::nullopt); }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar("a number", std::nullopt);
  }
  bool string(string_t& value) override { return Scalar("a string", &value); }
  bool binary(binary_t&) override { return Scalar("binary data", std::nullopt); }

  bool start_object(std::size_t) override {
    if (stack_.empty()) {
      if (new_record_ != nullptr) return Fail("expected a JSON array or null, found an object");
      stack_.push_back(Frame{FrameType::kRecord, std::move(top_slots_)});
      return true;
    }
    Frame& top = stack_.back();
    switch (top.type) {
      case FrameType::kSkip:
        ++top.skip_depth;
        return true;
      case FrameType::kRecordArray: {
        // Earlier elements' slots are done with: the next record may move them.
        ++top.index;
        std::vector<FieldSlot> slots = (*new_record_)();
        stack_.push_back(Frame{FrameType::kRecord, std::move(slots)});
        return true;
      }
      case FrameType::kRecord:
        if (top.field == nullptr) return Skip();
        if (top.field->kind != Kind::kTextMap) return WrongType(top, "an object");
        {
          // A map merges into the entries it already holds.
          const FieldSlot* field = top.field;
          stack_.push_back(Frame{FrameType::kTextMap});
          stack_.back().field = field;
        }
        return true;
      case FrameType::kTextList:
      case FrameType::kTextMap:
        return NotAString(top, "an object");
    }
    return true;
  }

  bool key(string_t& name) override {
    Frame& top = stack_.back();
    if (top.type == FrameType::kRecord) {
      top.key = name;
      top.field = FindField(top.slots, name);
    } else if (top.type == FrameType::kTextMap) {
      top.key = name;
    }
    return true;
  }

  bool end_object() override { return End(); }

  bool start_array(std::size_t) override {
    if (stack_.empty()) {
      if (new_record_ == nullptr) return Fail("expected a JSON object or null, found an array");
      stack_.push_back(Frame{FrameType::kRecordArray});
      return true;
    }
    Frame& top = stack_.back();
    switch (top.type) {
      case FrameType::kSkip:
        ++top.skip_depth;
        return true;
      case FrameType::kRecordArray:
        return Fail(
            absl::StrCat("element ", top.index++, ": expected a JSON object, found an array"));
      case FrameType::kRecord:
        if (top.field == nullptr) return Skip();
        if (top.field->kind != Kind::kTextList) return WrongType(top, "an array");
        {
          // A repeated list replaces the earlier one.
          static_cast<std::vector<std::string>*>(top.field->target)->clear();
          const FieldSlot* field = top.field;
          stack_.push_back(Frame{FrameType::kTextList});
          stack_.back().field = field;
        }
        return true;
      case FrameType::kTextList:
      case FrameType::kTextMap:
        return NotAString(top, "an array");
    }
    return true;
  }

  bool end_array() override { return End(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann's text begins with its own tag, "[json.exception.parse_error.101] ".
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
      size_t end = text.find("] ");
      if (end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return Fail(std::string(text));
  }

 private:
  // A scalar value: `found` names its JSON type; `text` holds it when it is a string.
  bool Scalar(const char* found, std::optional<std::string*> text) {
    bool is_null = std::strcmp(found, "null") == 0;
    if (stack_.empty()) {
      if (is_null) {
        finished_ = true;  // null leaves the whole record as it was
        return true;
      }
      return Fail(absl::StrCat("expected a JSON ", new_record_ != nullptr ? "array" : "object",
                               " or null, found ", found));
    }
    Frame& top = stack_.back();
    switch (top.type) {
      case FrameType::kSkip:
        return true;
      case FrameType::kRecordArray:
        return Fail(
            absl::StrCat("element ", top.index++, ": expected a JSON object, found ", found));
      case FrameType::kRecord: {
        if (top.field == nullptr) return true;
        void* target = top.field->target;
        if (is_null) {
          // null leaves the field empty.
          switch (top.field->kind) {
            case Kind::kText:
              static_cast<std::string*>(target)->clear();
              break;
            case Kind::kTextList:
              static_cast<std::vector<std::string>*>(target)->clear();
              break;
            case Kind::kTextMap:
              static_cast<std::map<std::string, std::string>*>(target)->clear();
              break;
          }
          return true;
        }
        if (top.field->kind != Kind::kText || !text) return WrongType(top, found);
        *static_cast<std::string*>(target) = std::move(**text);
        return true;
      }
      case FrameType::kTextList: {
        auto* list = static_cast<std::vector<std::string>*>(top.field->target);
        if (is_null) {
          list->emplace_back();
          return true;
        }
        if (!text) return NotAString(top, found);
        list->push_back(std::move(**text));
        return true;
      }
      case FrameType::kTextMap: {
        auto* map = static_cast<std::map<std::string, std::string>*>(top.field->target);
        if (is_null) {
          (*map)[top.key].clear();
          return true;
        }
        if (!text) return NotAString(top, found);
        (*map)[top.key] = std::move(**text);
        return true;
      }
    }
    return true;
  }

  bool Skip() {
    stack_.push_back(Frame{FrameType::kSkip});
    stack_.back().skip_depth = 1;
    return true;
  }

  bool End() {
    Frame& top = stack_.back();
    if (top.type == FrameType::kSkip && --top.skip_depth > 0) return true;
    stack_.pop_back();
    if (stack_.empty()) finished_ = true;
    return true;
  }

  // The key of the innermost record field being decoded.
  std::string FieldKey() const {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (it->type == FrameType::kRecord) return it->key;
    }
    return "";
  }

  // A value other than a string or null (`found`) in a list or map field's frame `top`.
  bool NotAString(const Frame& top, const char* found) {
    if (top.type == FrameType::kTextList) {
      return Fail(absl::StrCat("field ", Quote(FieldKey()),
                               ": expected a string in the array, found ", found));
    }
    return Fail(absl::StrCat("field ", Quote(FieldKey()), ": expected a string for key ",
                             Quote(top.key), ", found ", found));
  }

  bool WrongType(const Frame& record, const char* found) {
    return Fail(absl::StrCat("field ", Quote(record.key), ": expected ",
                             KindText(record.field->kind), ", found ", found));
  }

  bool Fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  std::vector<FieldSlot> top_slots_;
  const std::function<std::vector<FieldSlot>()>* new_record_ = nullptr;
  std::vector<Frame> stack_;
  bool finished_ = false;
  std::string error_;
};

}  // namespace

absl::Status DecodeObject(std::string_view text, std::vector<FieldSlot> slots) {
  Decoder decoder(std::move(slots));
  return decoder.Run(text);
}

absl::Status DecodeArray(std::string_view text,
                         const std::function<std::vector<FieldSlot>()>& new_record) {
  Decoder decoder(&new_record);
  return decoder.Run(text);
}

absl::Status ReadWholeFile(const std::string& path, std::string& out) {
  absl::StatusOr<std::unique_ptr<Reader>> file = OpenFile(path);
  if (!file.ok()) return file.status();
  out.clear();
  char buffer[64 * 1024];
  for (;;) {
    absl::StatusOr<size_t> n = (*file)->Read(buffer, sizeof buffer);
    if (!n.ok()) return n.status();
    if (*n == 0) return absl::OkStatus();
    out.append(buffer, *n);
  }
}

}  // namespace json_internal
}  // namespace quorutils
