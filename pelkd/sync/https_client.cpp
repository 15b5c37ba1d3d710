#include "pelkd/sync/https_client.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string_view>
#include <vector>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/outside_text.hpp"
#include "pelkd/core/sync_failure.hpp"

namespace pelkd {
namespace {

// Scheme, host and port decide whether two URLs name the same server; https_get compares them
// before sending the key.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
  };
  return Origin{lower(part(CURLUPART_SCHEME, 0)), lower(part(CURLUPART_HOST, 0)),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

struct Transfer {
  std::string body;
  bool too_large = false;
  double last_activity_mono = 0.0;
  std::optional<std::string> retry_after;
  std::string fine_age_prefix;  // "name:" of the fine-age field, lower case; empty: none named
  std::vector<std::string> age_values;       // every Age field's value, trimmed
  std::vector<std::string> fine_age_values;  // every fine-age field's value, trimmed
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  transfer->last_activity_mono = mono_now();
  // Checked before appending, so the body never grows past the limit; exactly kMaxReplyBytes is
  // still accepted. The flag lets request_once tell this abort from an ordinary write error.
  if (transfer->body.size() + bytes > kMaxReplyBytes) {
    transfer->too_large = true;
    return 0;  // a short count aborts the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// A field line is longer than this only when it is of no use to us.
constexpr std::size_t kLongestKeptFieldBytes = 512;

// The value of a field line whose lower-case name with its colon is prefix, trimmed.
std::optional<std::string> field_value(std::string_view line, std::string_view prefix) {
  if (prefix.empty() || line.size() < prefix.size() || lower(std::string(line.substr(0, prefix.size()))) != prefix) {
    return std::nullopt;
  }
  line.remove_prefix(prefix.size());
  auto first = line.find_first_not_of(" \t");
  auto last = line.find_last_not_of(" \t\r\n");
  return first == std::string_view::npos ? std::string() : std::string(line.substr(first, last - first + 1));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_activity_mono = mono_now();
  std::string_view line(data, size * count);
  // A line this long is no field of ours; an age field so long still counts, as one that does not read.
  if (line.size() > kLongestKeptFieldBytes) {
    if (field_value(line.substr(0, 8), "age:")) transfer->age_values.emplace_back("?");
    return size * count;
  }
  if (auto value = field_value(line, "retry-after:")) transfer->retry_after = std::move(*value);
  if (auto value = field_value(line, "age:")) transfer->age_values.push_back(std::move(*value));
  if (auto value = field_value(line, transfer->fine_age_prefix)) transfer->fine_age_values.push_back(std::move(*value));
  return size * count;
}

FailureKind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return FailureKind::kConnectionError;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR: return FailureKind::kSSLError;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return FailureKind::kInvalidURL;
    default: return FailureKind::kRequestError;
  }
}

// The bundle read into memory replaces its file; a bundle that could not be read is
// named by path, so that the handshake fails as it would without the helper.
CURLcode set_certificate_time(CURL*, void* ssl_ctx, void* user) {
  // libcurl hands back the pointer set in check_certificates_at, so the optional it points to must
  // live until the handshake is over. An empty optional is a valid value here, not an error.
  const auto* epoch = static_cast<const std::optional<double>*>(user);
  apply_certificate_time(SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_ctx)), *epoch);
  return CURLE_OK;
}

// Accepts only the whole text, so anything after GMT makes it absent. timegm reads the fields as
// UTC whatever the host's time zone: "Jan  2 00:00:00 2024 GMT" gives 1704153600.
std::optional<double> certificate_date(const char* text) {
  tm fields{};
  const char* end = ::strptime(text, "%b %d %H:%M:%S %Y GMT", &fields);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<double>(::timegm(&fields));
}

// Checks the certificates at the given time, or without one and keeps their dates.
void check_certificates_at(CURL* h, const std::optional<double>& epoch) {
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, set_certificate_time);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &epoch);
  // Without this option libcurl keeps no certificate details and sent_chain_window would throw.
  if (!epoch) curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
}

// The latest start and earliest end over the certificates the upstream sent; throws
// SyncFailure when their dates cannot be read.
CertificateWindow sent_chain_window(CURL* h) {
  const SyncFailure unreadable(FailureKind::kSSLError, "the upstream's certificate validity cannot be read");
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs <= 0) {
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

void use_trust_store(CURL* h, const TrustStore& trust) {
  if (trust.bundle_pem) {
    // NOCOPY makes libcurl keep a pointer to the PEM bytes, so trust must stay alive and unchanged
    // until the transfer ends. The small blob struct itself may go out of scope.
    curl_blob blob{const_cast<char*>(trust.bundle_pem->data()), trust.bundle_pem->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!trust.bundle_path.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, trust.bundle_path.c_str());
  }
}

struct HopResult {
  long status = 0;
  std::string body;
  std::string content_type;
  std::optional<std::string> redirect_url;
  std::optional<std::string> retry_after;
  std::optional<CertificateWindow> certificate_window;
  std::optional<ReplyAge> age;
};

// Sets the options of one hop: https only, no redirects followed, the peer
// verified against the trust store (at certificate_epoch when given, else at the
// host's clock), a connect limit, the body and header callbacks.
void configure_hop(CURL* h, const std::string& url, curl_slist* headers, double timeout_sec, Transfer& transfer,
                   char* error_text, const TrustStore& trust,
                   const std::optional<double>& certificate_epoch) {
  // At least 1 ms, because libcurl takes 0 as its own default limit: 0.0004 s would otherwise
  // truncate to 0. 2.5 s gives 2500.
  long timeout_ms = std::max(1L, static_cast<long>(timeout_sec * 1000.0));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  // The handle borrows this list, the error buffer and the Transfer; request_once owns them until
  // the transfer is done.
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  use_trust_store(h, trust);
  check_certificates_at(h, certificate_epoch);
}

// Drives the transfer until it ends; absent when no reply data came within
// timeout_sec once connected (connecting is limited by libcurl itself).
std::optional<CURLcode> drive_transfer(CURLM* multi, CURL* h, Transfer& transfer, double timeout_sec) {
  curl_multi_add_handle(multi, h);
  bool connected = false;
  bool timed_out = false;
  int running = 1;
  while (running) {
    curl_multi_perform(multi, &running);
    if (!running) break;
    if (!connected) {
      curl_off_t connect_us = 0;
      // Stays 0 until the TLS handshake is done. The silence clock starts only then, so a slow
      // connect is not charged against the wait for data.
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &connect_us);
      if (connect_us > 0) {
        connected = true;
        transfer.last_activity_mono = mono_now();
      }
    }
    // Each header line or body piece resets the clock, so this limits silence, not total time: a
    // slow but steady reply can run much longer than timeout_sec.
    if (connected && mono_now() - transfer.last_activity_mono > timeout_sec) {
      timed_out = true;
      break;
    }
    // Wakes at least every 20 ms, so that the silence limit is noticed soon after it passes even
    // when no data arrives.
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  CURLcode result = CURLE_OK;
  if (!timed_out) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
  }
  // Needed on both paths: the easy handle must leave the multi handle before either is cleaned up.
  curl_multi_remove_handle(multi, h);
  if (timed_out) return std::nullopt;
  return result;
}

// What a finished hop says: its status, content type, a redirect's target, the body,
// and the sent chain's validity window when it was checked at the host's clock.
HopResult hop_result(CURL* h, Transfer& transfer, const std::optional<double>& certificate_epoch) {
  HopResult hop;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) hop.content_type = content_type;
  char* redirect = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
  if (redirect != nullptr && hop.status >= 300 && hop.status < 400) hop.redirect_url = redirect;
  hop.body = std::move(transfer.body);
  hop.retry_after = std::move(transfer.retry_after);
  hop.age = reply_age(transfer.age_values, transfer.fine_age_values);
  if (!certificate_epoch) hop.certificate_window = sent_chain_window(h);
  return hop;
}

// One request on a fresh handle, driven by hand so that the wait for reply data
// can be limited exactly, fractions of a second included.
HopResult request_once(const std::string& url, const std::optional<std::string>& key_header, double timeout_sec,
                       const TrustStore& trust, const std::optional<double>& certificate_epoch,
                       const std::string& fine_age_header) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) throw SyncFailure(FailureKind::kRequestError, "cannot create an HTTPS client handle");
  curl_slist* raw_headers = key_header ? curl_slist_append(nullptr, key_header->c_str()) : nullptr;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);
  Transfer transfer;
  if (!fine_age_header.empty()) transfer.fine_age_prefix = lower(fine_age_header) + ":";
  char error_text[CURL_ERROR_SIZE] = {0};
  configure_hop(easy.get(), url, headers.get(), timeout_sec, transfer, error_text, trust, certificate_epoch);
  std::optional<CURLcode> result = drive_transfer(multi.get(), easy.get(), transfer, timeout_sec);
  if (!result) throw SyncFailure(FailureKind::kTimeout, "no reply data within " + std::to_string(timeout_sec) + " seconds");
  if (transfer.too_large) {
    throw SyncFailure(FailureKind::kResponseTooLarge, "reply body exceeds " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (*result != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(*result);
    throw SyncFailure(failure_kind(*result), "curl error " + std::to_string(*result) + ": " + detail);
  }
  return hop_result(easy.get(), transfer, certificate_epoch);
}

}  // namespace

// SSL_CERT_FILE wins over libcurl's built-in bundle path, and an empty value counts as unset. This
// also runs libcurl's global setup, so call it before the first fetch.
TrustStore load_trust_store() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  TrustStore trust;
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  // libcurl built with OpenSSL ignores SSL_CERT_FILE on its own; honour it here.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    trust.bundle_path = bundle;
  } else if (version->cainfo != nullptr) {
    trust.bundle_path = version->cainfo;
  }
  if (version->capath != nullptr) trust.directory = version->capath;
  std::ifstream file(trust.bundle_path, std::ios::binary);
  std::ostringstream bytes;
  // Copying nothing sets the stream's failure bit, so a missing or empty file leaves bundle_pem
  // absent and use_trust_store falls back to the path.
  if (file && bytes << file.rdbuf()) trust.bundle_pem = bytes.str();
  return trust;
}

// With a time, the dates are checked at that second, rounded down: 1700000000.9 becomes
// 1700000000. Without one, only the date check is dropped; the chain's signatures are still
// verified.
void apply_certificate_time(X509_VERIFY_PARAM* param, std::optional<double> certificate_epoch) {
  if (certificate_epoch) {
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(std::floor(*certificate_epoch)));
  } else {
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
  }
}

// Both dates or nothing: one unreadable end makes the window absent, which sent_chain_window turns
// into a failure.
std::optional<CertificateWindow> certificate_window_of(const char* start_text, const char* expire_text) {
  auto start = certificate_date(start_text);
  auto expire = certificate_date(expire_text);
  if (!start || !expire) return std::nullopt;
  return CertificateWindow{*start, *expire};
}

HttpsReply https_get(const std::string& url, const std::string& api_key, double timeout_sec, const TrustStore& trust,
                     std::optional<double> certificate_epoch, const std::string& fine_age_header) {
  auto configured = origin_of(url);
  if (!configured) throw SyncFailure(FailureKind::kInvalidURL, "the upstream URL cannot be parsed");
  std::string current = url;
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto origin = origin_of(current);
    if (!origin || origin->scheme != "https") {
      throw SyncFailure(FailureKind::kInsecureURL, "refusing a URL that is not https: " + clean_outside_text(current));
    }
    // The key goes only to the configured origin, never to one a redirect names.
    std::optional<std::string> key_header;
    if (*origin == *configured) key_header = "x-api-key: " + api_key;
    HopResult result = request_once(current, key_header, timeout_sec, trust, certificate_epoch, fine_age_header);
    if (!result.redirect_url) {
      return {result.status, decode_body(std::move(result.body), result.content_type.c_str()),
              std::move(result.retry_after), result.certificate_window, result.age};
    }
    current = *result.redirect_url;
  }
  throw SyncFailure(FailureKind::kTooManyRedirects, "more than " + std::to_string(kMaxRedirects) + " redirects");
}

}  // namespace pelkd
