/*
 * Turns a reply body into UTF-8 by the charset named in its content type, matched without regard
 * to case; UTF-8, ASCII and unlabelled bodies pass through unchanged.
 */
#include "pelkd/sync/https_reply.hpp"

#include <algorithm>
#include <cctype>

#include "pelkd/core/sync_failure.hpp"

namespace pelkd {

std::string decode_body(std::string body, const char* content_type) {
  if (content_type == nullptr) return body;
  std::string type = content_type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = type.find("charset=");
  if (at == std::string::npos) return body;
  std::string charset = type.substr(at + 8);
  charset = charset.substr(0, charset.find_first_of("; \t"));
  charset.erase(std::remove(charset.begin(), charset.end(), '"'), charset.end());
  if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii") return body;
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1") {
    std::string utf8;
    // Each Latin-1 byte becomes at most two, so a body at kMaxReplyBytes can double here.
    utf8.reserve(body.size() * 2);
    for (unsigned char c : body) {
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else {
        // Two-byte form: 0xE9 gives 0xC3 (0xC0 | 3), then 0xA9 (0x80 | 0x29).
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return utf8;
  }
  // An empty charset name ends here too.
  throw SyncFailure(FailureKind::kUnsupportedCharset, "reply names an unsupported character set: " + charset);
}

}  // namespace pelkd
