#include "pelkd/sync/https_client.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/sync_failure.hpp"
#include "pelkd/sync/curl_library.hpp"

namespace pelkd {
namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<Origin> origin_of(const CurlLibrary& curl, const std::string& url) {
  std::unique_ptr<CURLU, decltype(curl.url_cleanup)> handle(curl.url(), curl.url_cleanup);
  if (!handle || curl.url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl.url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl.free(value);
    return text;
  };
  return Origin{lower(part(CURLUPART_SCHEME, 0)), lower(part(CURLUPART_HOST, 0)),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

struct Transfer {
  std::string body;
  bool too_large = false;
  double last_activity_mono = 0.0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  transfer->last_activity_mono = mono_now();
  if (transfer->body.size() + bytes > kMaxReplyBytes) {
    transfer->too_large = true;
    return 0;  // a short count aborts the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity_mono = mono_now();
  return size * count;
}

std::string failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "Timeout";
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "ConnectionError";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR: return "SSLError";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "InvalidURL";
    default: return "RequestError";
  }
}

// What the TLS context callback needs: the entry points and the time to check at.
struct CertificateTime {
  const CurlLibrary* curl;
  std::optional<double> epoch;
};

CURLcode set_certificate_time(CURL*, void* ssl_ctx, void* user) {
  const auto* time = static_cast<const CertificateTime*>(user);
  apply_certificate_time(*time->curl, time->curl->ssl_ctx_get0_param(static_cast<SSL_CTX*>(ssl_ctx)), time->epoch);
  return CURLE_OK;
}

std::optional<double> certificate_date(const char* text) {
  tm fields{};
  const char* end = ::strptime(text, "%b %d %H:%M:%S %Y GMT", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<double>(::timegm(&fields));
}

// Checks the certificates at the given time, or without one and keeps their dates.
void check_certificates_at(CURL* h, CertificateTime& time) {
  time.curl->easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, set_certificate_time);
  time.curl->easy_setopt(h, CURLOPT_SSL_CTX_DATA, &time);
  if (!time.epoch) time.curl->easy_setopt(h, CURLOPT_CERTINFO, 1L);
}

// The latest start and earliest end over the certificates the upstream sent; throws
// SyncFailure when their dates cannot be read.
CertificateWindow sent_chain_window(const CurlLibrary& curl, CURL* h) {
  const SyncFailure unreadable("SSLError", "the upstream's certificate validity cannot be read");
  curl_certinfo* info = nullptr;
  if (curl.easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs <= 0) {
    throw unreadable;
  }
  std::optional<CertificateWindow> chain;
  for (int i = 0; i < info->num_of_certs; ++i) {
    const char* start = nullptr;
    const char* expire = nullptr;
    for (curl_slist* item = info->certinfo[i]; item != nullptr; item = item->next) {
      if (std::strncmp(item->data, "Start date:", 11) == 0) start = item->data + 11;
      if (std::strncmp(item->data, "Expire date:", 12) == 0) expire = item->data + 12;
    }
    auto one = start && expire ? certificate_window_of(start, expire) : std::nullopt;
    if (!one) throw unreadable;
    chain = chain ? CertificateWindow{std::max(chain->not_before, one->not_before),
                                      std::min(chain->not_after, one->not_after)}
                  : *one;
  }
  return *chain;
}

}  // namespace

void apply_certificate_time(const CurlLibrary& curl, X509_VERIFY_PARAM* param,
                            std::optional<double> certificate_epoch) {
  if (certificate_epoch) {
    curl.verify_param_set_time(param, static_cast<time_t>(std::floor(*certificate_epoch)));
  } else {
    curl.verify_param_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
  }
}

std::optional<CertificateWindow> certificate_window_of(const char* start_text, const char* expire_text) {
  auto start = certificate_date(start_text);
  auto expire = certificate_date(expire_text);
  if (!start || !expire) return std::nullopt;
  return CertificateWindow{*start, *expire};
}

std::string decode_body(std::string body, const char* content_type) {
  if (content_type == nullptr) return body;
  std::string type = lower(content_type);
  auto at = type.find("charset=");
  if (at == std::string::npos) return body;
  std::string charset = type.substr(at + 8);
  charset = charset.substr(0, charset.find_first_of("; \t"));
  charset.erase(std::remove(charset.begin(), charset.end(), '"'), charset.end());
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii") return body;
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1") {
    std::string utf8;
    utf8.reserve(body.size() * 2);
    for (unsigned char c : body) {
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return utf8;
  }
  throw SyncFailure("UnsupportedCharset", "reply names an unsupported character set: " + charset);
}

namespace {

struct HopResult {
  long status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> redirect_url;
  std::optional<CertificateWindow> certificate_window;
};

// One request on a fresh handle, driven by hand so that the wait for reply data
// can be limited exactly, fractions of a second included.
HopResult request_once(const CurlLibrary& curl, const std::string& url, const std::optional<std::string>& key_header,
                       double timeout_sec, std::optional<double> certificate_epoch) {
  std::unique_ptr<CURL, decltype(curl.easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
  std::unique_ptr<CURLM, decltype(curl.multi_cleanup)> multi(curl.multi_init(), curl.multi_cleanup);
  if (!easy || !multi) throw SyncFailure("RequestError", "cannot create an HTTPS client handle");
  curl_slist* raw_headers = key_header ? curl.slist_append(nullptr, key_header->c_str()) : nullptr;
  std::unique_ptr<curl_slist, decltype(curl.slist_free_all)> headers(raw_headers, curl.slist_free_all);
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {0};
  long timeout_ms = std::max(1L, static_cast<long>(timeout_sec * 1000.0));
  CURL* h = easy.get();
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (headers) curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  CertificateTime certificate_time{&curl, certificate_epoch};
  check_certificates_at(h, certificate_time);
  // libcurl built with OpenSSL ignores SSL_CERT_FILE on its own; honour it here.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    curl.easy_setopt(h, CURLOPT_CAINFO, bundle);
  }

  curl.multi_add_handle(multi.get(), h);
  bool connected = false;
  bool timed_out = false;
  int running = 1;
  while (running) {
    curl.multi_perform(multi.get(), &running);
    if (!running) break;
    if (!connected) {
      curl_off_t connect_us = 0;
      curl.easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &connect_us);
      if (connect_us > 0) {
        connected = true;
        transfer.last_activity_mono = mono_now();
      }
    }
    // Connecting is limited by libcurl; once connected, each wait for data is limited here.
    if (connected && mono_now() - transfer.last_activity_mono > timeout_sec) {
      timed_out = true;
      break;
    }
    curl.multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }
  CURLcode result = CURLE_OK;
  if (!timed_out) {
    int queued = 0;
    while (CURLMsg* message = curl.multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
  }
  curl.multi_remove_handle(multi.get(), h);
  if (timed_out) {
    throw SyncFailure("Timeout", "no reply data within " + std::to_string(timeout_sec) + " seconds");
  }
  if (transfer.too_large) {
    throw SyncFailure("ResponseTooLarge", "reply body exceeds " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (result != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl.easy_strerror(result);
    throw SyncFailure(failure_kind(result), "curl error " + std::to_string(result) + ": " + detail);
  }
  HopResult hop;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  char* content_type = nullptr;
  curl.easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) hop.content_type = content_type;
  char* redirect = nullptr;
  curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr && hop.status >= 300 && hop.status < 400) hop.redirect_url = redirect;
  if (!certificate_epoch) hop.certificate_window = sent_chain_window(curl, h);
  hop.body = std::move(transfer.body);
  return hop;
}

}  // namespace

HttpsReply https_get(const CurlLibrary& curl, const std::string& url, const std::string& api_key, double timeout_sec,
                     std::optional<double> certificate_epoch) {
  auto configured = origin_of(curl, url);
  if (!configured) throw SyncFailure("InvalidURL", "the upstream URL cannot be parsed");
  std::string current = url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto origin = origin_of(curl, current);
    if (!origin || origin->scheme != "https") {
      throw SyncFailure("InsecureURL", "refusing a URL that is not https: " + current);
    }
    // The key goes only to the configured origin, never to one a redirect names.
    std::optional<std::string> key_header;
    if (*origin == *configured) key_header = "x-api-key: " + api_key;
    HopResult result = request_once(curl, current, key_header, timeout_sec, certificate_epoch);
    if (!result.redirect_url) {
      return {result.status, decode_body(std::move(result.body), result.content_type.c_str()),
              result.certificate_window};
    }
    current = *result.redirect_url;
  }
  throw SyncFailure("TooManyRedirects", "more than " + std::to_string(kMaxRedirects) + " redirects");
}

}  // namespace pelkd
