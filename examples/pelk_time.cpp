// Reads the time from pelkd the way an application should (libcurl + nlohmann/json).
//
//   pelk_time_example [BASE_URL]      default http://127.0.0.1:9095
//
// The verdict is in the /contract document, never in the HTTP status: the time
// may be used only while safe_to_consume is true and the local clock has not
// passed valid_until. Exit status: 0 time printed, 1 not safe to consume, 3 no answer
// (pelkd's table).
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

size_t append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

std::optional<std::string> get(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::nullopt;
  return body;
}

// "2026-12-15T04:34:29.671309Z" (or +00:00) -> seconds since the epoch; absent when it does not parse.
std::optional<double> epoch_of(const std::string& text) {
  std::tm parts{};
  double seconds = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%lf", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                  &parts.tm_min, &seconds) != 6) {
    return std::nullopt;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<double>(timegm(&parts)) + seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base_url = argc > 1 ? argv[1] : "http://127.0.0.1:9095";
  if (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::optional<std::string> body = get(base_url + "/contract");
  curl_global_cleanup();
  nlohmann::json contract = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  if (!contract.is_object()) {
    std::cerr << "no answer from pelkd at " << base_url << "; is it running? (pelkd --status tells)\n";
    return 3;
  }
  // safe_to_consume must be exactly true; valid_until must still lie ahead.
  if (contract.value("safe_to_consume", false) != true) {
    std::cerr << "not safe to consume: " << contract.value("mode", "?") << " (" << contract.value("reason", "?")
              << ")\n";
    return 1;
  }
  std::optional<double> valid_until = epoch_of(contract.value("valid_until", ""));
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!valid_until || now > *valid_until) {
    std::cerr << "not safe to consume: the verdict expired at " << contract.value("valid_until", "?") << "\n";
    return 1;
  }
  std::cout << "PELK time " << contract["pelk_time"].get<std::string>() << ", uncertainty "
            << contract["uncertainty_ms"].dump() << " ms, safe until " << contract["valid_until"].get<std::string>()
            << "\n";
  return 0;
}
