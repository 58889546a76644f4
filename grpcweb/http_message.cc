#include "grpcweb/http_message.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "grpcweb/limits.h"

namespace grpcweb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using error_code = boost::system::error_code;

// ---- field names ----

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!absl::ascii_isalnum(c) && (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) {
      return false;
    }
  }
  return true;
}

std::string_view TrimOptionalWhitespace(std::string_view text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

std::string CanonicalHeaderName(std::string_view name) {
  // A name with bytes outside the token set is not a header name; leave it as it is.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? absl::ascii_toupper(static_cast<unsigned char>(c))
              : absl::ascii_tolower(static_cast<unsigned char>(c));
    upper = c == '-';
  }
  return out;
}

// ---- requests and responses ----

const std::string* FindHeaderValue(const grpcwire::Fields& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return &value;
  }
  return nullptr;
}

std::string HeaderValue(const grpcwire::Fields& headers, std::string_view name) {
  const std::string* value = FindHeaderValue(headers, name);
  return value ? *value : std::string();
}

std::string_view RequestPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string ResponseHead(unsigned status, const grpcwire::Fields& fields) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  beast::string_view reason = http::obsolete_reason(http::int_to_status(status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& [name, value] : fields)
    head.append(name).append(": ").append(value).append("\r\n");
  head += "\r\n";
  return head;
}

bool IsConnectionEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor;
}

// ---- RequestParser ----

RequestParser::RequestParser() {
  // Beast leaves a few delimiter bytes out of its count; the exact rule is applied to the
  // bytes it took once the header is read (HttpSession::OnReadHeader).
  header_limit(kHeaderLimitBytes + kHeaderLimitSlackBytes);
  // Only each gRPC message is limited, never a body.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, beast::string_view method_text,
                                    beast::string_view target_text, int http_version, error_code&) {
  method.assign(method_text.data(), method_text.size());
  target.assign(target_text.data(), target_text.size());
  version = http_version;
}

void RequestParser::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                  error_code&) {
  headers.emplace_back(std::string(name.data(), name.size()),
                       std::string(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(beast::string_view bytes, error_code&) {
  body.append(bytes.data(), bytes.size());
  return bytes.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view bytes,
                                              error_code&) {
  body.append(bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace grpcweb
