#include "grpcwire/metadata.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace grpcwire {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for bytes outside the standard alphabet.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}
constexpr std::array<int8_t, 256> kBase64Table = MakeBase64Table();

}  // namespace

bool IsReservedName(std::string_view lower_name) {
  static constexpr std::string_view kReserved[] = {
      "content-type",      "te",          "grpc-encoding", "grpc-message",
      "grpc-message-type", "grpc-status", "grpc-timeout",  "grpc-status-details-bin"};
  return lower_name.starts_with(":") ||
         std::find(std::begin(kReserved), std::end(kReserved), lower_name) != std::end(kReserved);
}

bool IsBinaryName(std::string_view lower_name) { return lower_name.ends_with("-bin"); }

bool IsLegalMetadataName(std::string_view name) {
  if (name.empty() || name.front() == ':') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

bool IsLegalMetadataValue(std::string_view name, std::string_view value) {
  if (name.size() >= 5 && name.ends_with("-bin")) return true;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string Base64Encode(std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t bits = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    out.push_back(kBase64Alphabet[(bits >> 6) & 63]);
    out.push_back(kBase64Alphabet[bits & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t bits = uint32_t{in[i]} << 16;
    if (rest == 2) bits |= uint32_t{in[i + 1]} << 8;
    out.push_back(kBase64Alphabet[bits >> 18]);
    out.push_back(kBase64Alphabet[(bits >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64Alphabet[(bits >> 6) & 63]);
    if (pad) out.append(rest == 2 ? "=" : "==");
  }
  return out;
}

absl::StatusOr<std::string> Base64DecodeLoose(std::string_view text) {
  // Padded input must be whole quanta; unpadded input may end with 2 or 3 characters.
  if (text.ends_with("=")) {
    if (text.size() % 4 != 0) return absl::InvalidArgumentError("illegal base64 data");
    text.remove_suffix(text.ends_with("==") ? 2 : 1);
  }
  if (text.size() % 4 == 1) return absl::InvalidArgumentError("illegal base64 data");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = kBase64Table[static_cast<unsigned char>(c)];
    if (value < 0) return absl::InvalidArgumentError("illegal base64 data");
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

Metadata MetadataFromFields(const Fields& fields) {
  Metadata out;
  for (const auto& [name, value] : fields) {
    if (IsReservedName(name)) continue;
    if (IsBinaryName(name)) {
      absl::StatusOr<std::string> decoded = Base64DecodeLoose(value);
      if (!decoded.ok()) continue;
      out.emplace(name, std::move(*decoded));
    } else {
      out.emplace(name, value);
    }
  }
  return out;
}

}  // namespace grpcwire
