// The HTTP client behind OpenURL: one GET on libcurl, driven on the calling thread, whose
// body is handed out as a stream; the limits that can end it, the proxies it takes from the
// environment and the texts of its failures.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "quorutils/file.h"
#include "quorutils/other.h"

namespace quorutils {
namespace {

constexpr long kMaxRedirects = 10;
// How long one wait for network activity may last before libcurl is asked again.
constexpr int kPollIntervalMs = 1000;
// Marks an error that one of URLLimits caused; the payload is the limit's name.
constexpr char kLimitPayload[] = "type.orbel.invalid/quorutils.URLLimit";

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reason phrase for a status line that carries none (HTTP/2 and later send only the
// code), so that the status text always reads like "404 Not Found".
const char* ReasonPhrase(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// localhost, 127.0.0.0/8 and ::1 (also as an IPv4-mapped address); `host` as a URL
// carries it, IPv6 literals in brackets.
bool IsLoopbackHost(std::string_view host) {
  if (absl::EqualsIgnoreCase(absl::string_view(host.data(), host.size()), "localhost")) {
    return true;
  }
  std::string name(host);
  in_addr v4;
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (size_t zone = name.find('%'); zone != std::string::npos) name.resize(zone);
  in6_addr v6;
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The first of the environment variables that is set and not empty, or "".
std::string EnvAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// The origin of `url` as scheme://host[:port], the port only where the URL names one; and
// whether two URLs share one origin (a missing port is the scheme's own).
struct Origin {
  std::string scheme{};
  std::string host{};
  std::string port{};  // with the scheme's default filled in
  std::string text{};
};

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string text = value;
  curl_free(value);
  return text;
}

Origin OriginOf(CURLU* url) {
  Origin origin{
      .scheme = absl::AsciiStrToLower(UrlPart(url, CURLUPART_SCHEME)),
      .host = absl::AsciiStrToLower(UrlPart(url, CURLUPART_HOST)),
      .port = UrlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT),
  };
  std::string named_port = UrlPart(url, CURLUPART_PORT);
  origin.text =
      absl::StrCat(origin.scheme, "://", origin.host, named_port.empty() ? "" : ":", named_port);
  return origin;
}

bool SameOrigin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string TransferError(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    absl::string_view d = absl::StripTrailingAsciiWhitespace(detail);
    absl::StrAppend(&text, ": ", d);
  }
  return text;
}

// One GET transfer, driven on the calling thread through libcurl's multi interface. The
// body comes through one chunk at a time: while a chunk waits to be read the transfer is
// paused, so no more than a chunk is ever held here.
class CurlReader : public Reader {
 public:
  CurlReader() = default;
  CurlReader(const CurlReader&) = delete;
  CurlReader& operator=(const CurlReader&) = delete;

  ~CurlReader() override {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (url_ != nullptr) curl_url_cleanup(url_);
  }

  // Prepares the transfer and runs it until the final response's status is known.
  absl::Status Start(const std::string& url, const URLLimits& limits) {
    url_text_ = url;
    limits_ = limits;
    url_ = curl_url();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (url_ == nullptr || easy_ == nullptr || multi_ == nullptr) {
      return absl::UnknownError(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
    // Parsed here, without guessing a missing scheme, so that a text that is no URL is
    // never taken for a host name.
    if (CURLUcode rc = curl_url_set(url_, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
      return absl::UnknownError(
          absl::StrCat(curl_easy_strerror(CURLE_URL_MALFORMAT), ": ", curl_url_strerror(rc)));
    }
    std::string proxy = ProxyFor();
    home_ = OriginOf(url_);

    curl_easy_setopt(easy_, CURLOPT_CURLU, url_);
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, EnvAny({"no_proxy", "NO_PROXY"}).c_str());
    // A proxy's CONNECT answer is not the server's response.
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlReader::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlReader::OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kCopyChunk));
    if (limits.total.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    }
    if (limits.low_speed_bytes_per_second > 0 && limits.low_speed_time.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_second);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(limits.low_speed_time.count()));
    }
    if (limits.max_bytes > 0) {
      curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    }
    if (CURLMcode rc = curl_multi_add_handle(multi_, easy_); rc != CURLM_OK) {
      return absl::UnknownError(curl_multi_strerror(rc));
    }

    if (absl::Status s = Drive([this] { return final_headers_ || HasData(); }); !s.ok()) {
      return s;
    }
    if (!refused_redirect_.empty()) return TransferFailure();
    if (!final_headers_ && !HasData()) {
      // The transfer ended before a response arrived.
      if (result_ != CURLE_OK) return TransferFailure();
    }
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 300) {
      return absl::UnknownError(
          absl::StrCat("OpenURL ", Quote(url), " failed ", Quote(StatusText())));
    }
    if (code == 0 && result_ != CURLE_OK) return TransferFailure();
    return absl::OkStatus();
  }

  absl::StatusOr<size_t> Read(char* buffer, size_t size) override {
    if (size == 0) return 0;
    while (!HasData()) {
      chunk_.clear();
      offset_ = 0;
      if (paused_) {
        // Hands over the chunk libcurl kept back when it was paused, if any.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
        continue;
      }
      if (done_) {
        if (result_ != CURLE_OK) return TransferFailure();
        return 0;
      }
      if (absl::Status s = Drive([this] { return HasData(); }); !s.ok()) return s;
    }
    size_t n = std::min(size, chunk_.size() - offset_);
    std::memcpy(buffer, chunk_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  std::optional<int64_t> Length() const override {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(length);
  }

 private:
  bool HasData() const { return offset_ < chunk_.size(); }

  // The error of a transfer that failed: the limit that ended it, or libcurl's own text.
  absl::Status TransferFailure() const {
    auto limit_error = [](const char* limit, std::string text) {
      absl::Status status = absl::UnknownError(std::move(text));
      status.SetPayload(kLimitPayload, absl::Cord(limit));
      return status;
    };
    if (!refused_redirect_.empty()) {
      return absl::PermissionDeniedError(absl::StrCat("OpenURL ", Quote(url_text_),
                                                      " refused a redirect to another origin, ",
                                                      Quote(refused_redirect_)));
    }
    if (result_ == CURLE_FILESIZE_EXCEEDED) {
      return limit_error(
          "size",
          absl::StrCat("download of ", Quote(url_text_), " refused: its length ", content_length_,
                       " is over the size limit of ", limits_.max_bytes, " bytes"));
    }
    if (size_exceeded_) {
      return limit_error("size", absl::StrCat("download of ", Quote(url_text_),
                                              " stopped: it passed the size limit of ",
                                              limits_.max_bytes, " bytes"));
    }
    if (result_ == CURLE_OPERATION_TIMEDOUT) {
      // libcurl's one text for the low-speed rule tells it apart from the time limit.
      if (limits_.low_speed_bytes_per_second > 0 &&
          absl::StartsWith(error_buffer_, "Operation too slow")) {
        return limit_error(
            "low-speed",
            absl::StrCat("download of ", Quote(url_text_), " stopped: it ran slower than the ",
                         "low-speed limit of ", limits_.low_speed_bytes_per_second, " bytes/s for ",
                         limits_.low_speed_time.count(), " s"));
      }
      if (limits_.total.count() > 0) {
        long long ms = limits_.total.count();
        std::string limit =
            ms % 1000 == 0 ? absl::StrCat(ms / 1000, " s") : absl::StrCat(ms, " ms");
        return limit_error("time",
                           absl::StrCat("download of ", Quote(url_text_),
                                        " stopped: it took longer than the time limit of ", limit));
      }
    }
    return absl::UnknownError(TransferError(result_, error_buffer_));
  }

  std::string ProxyFor() {
    char* host = nullptr;
    char* scheme = nullptr;
    curl_url_get(url_, CURLUPART_HOST, &host, 0);
    curl_url_get(url_, CURLUPART_SCHEME, &scheme, 0);
    std::string proxy;
    if (host != nullptr && !IsLoopbackHost(host) && scheme != nullptr) {
      // Where both spellings are set, the lower-case one wins, as with most tools.
      if (absl::EqualsIgnoreCase(scheme, "https")) {
        proxy = EnvAny({"https_proxy", "HTTPS_PROXY"});
      } else if (absl::EqualsIgnoreCase(scheme, "http")) {
        proxy = EnvAny({"http_proxy", "HTTP_PROXY"});
      }
    }
    curl_free(host);
    curl_free(scheme);
    // An empty proxy tells libcurl to use none, rather than to look at the environment.
    return proxy;
  }

  std::string StatusText() const {
    // "HTTP/1.1 404 Not Found" gives "404 Not Found".
    absl::string_view line = status_line_;
    size_t space = line.find(' ');
    absl::string_view status = space == absl::string_view::npos
                                   ? ""
                                   : absl::StripLeadingAsciiWhitespace(line.substr(space));
    if (status.find(' ') == absl::string_view::npos) {
      long code = std::strtol(std::string(status).c_str(), nullptr, 10);
      const char* reason = ReasonPhrase(code);
      if (*reason != '\0') return absl::StrCat(status, " ", reason);
    }
    return std::string(status);
  }

  // Runs the transfer until `ready()` holds or the transfer has ended.
  template <class Ready>
  absl::Status Drive(const Ready& ready) {
    while (!ready() && !done_) {
      int running = 0;
      if (CURLMcode rc = curl_multi_perform(multi_, &running); rc != CURLM_OK) {
        return absl::UnknownError(curl_multi_strerror(rc));
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
          done_ = true;
          result_ = message->data.result;
        }
      }
      if (ready() || done_ || paused_) break;
      if (CURLMcode rc = curl_multi_poll(multi_, nullptr, 0, kPollIntervalMs, nullptr);
          rc != CURLM_OK) {
        return absl::UnknownError(curl_multi_strerror(rc));
      }
    }
    return absl::OkStatus();
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlReader*>(self_ptr);
    size_t length = size * count;
    if (self->final_headers_) return length;  // trailers
    absl::string_view line(data, length);
    absl::string_view trimmed = absl::StripTrailingAsciiWhitespace(line);
    if (absl::StartsWith(line, "HTTP/")) {
      self->status_line_ = std::string(trimmed);
      self->location_.clear();
      self->content_length_.clear();
    } else if (absl::StartsWithIgnoreCase(line, "content-length:")) {
      self->content_length_ = std::string(absl::StripAsciiWhitespace(trimmed.substr(15)));
    } else if (absl::StartsWithIgnoreCase(line, "location:")) {
      self->location_ = std::string(absl::StripAsciiWhitespace(trimmed.substr(9)));
    } else if (trimmed.empty()) {
      // The end of one response's headers. An interim answer (1xx) or a redirect that
      // libcurl is about to follow is not the final response.
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      bool redirect = code >= 300 && code < 400 && !self->location_.empty();
      if (redirect && self->limits_.same_origin_redirects && !self->RedirectStaysHome()) {
        return 0;  // ends the transfer before libcurl follows it
      }
      if (code >= 200 && !redirect) self->final_headers_ = true;
    }
    return length;
  }

  // Whether the redirect of the response just read (its Location resolved against the URL
  // that answered, as libcurl will) stays within the first URL's origin; remembers the
  // target's origin when it does not.
  bool RedirectStaysHome() {
    char* current = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
    CURLU* target = curl_url();
    if (target == nullptr) return false;
    bool resolved = current != nullptr &&
                    curl_url_set(target, CURLUPART_URL, current, 0) == CURLUE_OK &&
                    curl_url_set(target, CURLUPART_URL, location_.c_str(), 0) == CURLUE_OK;
    Origin there = resolved ? OriginOf(target) : Origin{.text = "(unreadable Location)"};
    curl_url_cleanup(target);
    if (resolved && SameOrigin(home_, there)) return true;
    refused_redirect_ = there.text;
    return false;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<CurlReader*>(self_ptr);
    if (self->HasData()) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    size_t length = size * count;
    // A body without a length, or longer than it said, is cut off at the limit.
    self->received_ += static_cast<int64_t>(length);
    if (self->limits_.max_bytes > 0 && self->received_ > self->limits_.max_bytes) {
      self->size_exceeded_ = true;
      return 0;  // ends the transfer with a write error
    }
    self->chunk_.assign(data, length);
    self->offset_ = 0;
    // Body data only ever belongs to the final response.
    self->final_headers_ = true;
    return length;
  }

  std::string url_text_;
  URLLimits limits_;
  int64_t received_ = 0;
  std::string content_length_;  // as the last response's header gave it
  bool size_exceeded_ = false;
  CURLU* url_ = nullptr;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::string status_line_;
  std::string location_;  // of the response being read
  // The origin of a redirect's target outside the first URL's origin, when one ended it.
  std::string refused_redirect_;
  Origin home_;  // the first URL's
  bool final_headers_ = false;
  std::string chunk_;
  size_t offset_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

}  // namespace

std::optional<URLLimit> ExceededLimit(const absl::Status& status) {
  absl::optional<absl::Cord> limit = status.GetPayload(kLimitPayload);
  if (!limit) return std::nullopt;
  if (*limit == "size") return URLLimit::kSize;
  if (*limit == "time") return URLLimit::kTotalTime;
  if (*limit == "low-speed") return URLLimit::kLowSpeed;
  return std::nullopt;
}

absl::StatusOr<std::unique_ptr<Reader>> OpenURL(const std::string& url, const URLLimits& limits) {
  InitCurlOnce();
  auto reader = std::make_unique<CurlReader>();
  if (absl::Status s = reader->Start(url, limits); !s.ok()) return s;
  return std::unique_ptr<Reader>(std::move(reader));
}

}  // namespace quorutils
