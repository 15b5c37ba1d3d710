#include "pelkd/core/outside_text.hpp"

#include <cctype>

namespace pelkd {
namespace {

constexpr std::string_view kCutMark = "...";

bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>';
}

// The length of the scheme that ends just before `at` (where "://" starts); 0 when there is none.
std::size_t scheme_length_before(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0) {
    char c = text[start - 1];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    --start;
  }
  return at - start;
}

// Appends the URL that starts at text[start] (just after "://") without user info,
// query or fragment; returns where the URL ends.
std::size_t append_clean_url_rest(std::string& out, std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (end < text.size() && !ends_url(text[end])) ++end;
  std::string_view rest = text.substr(start, end - start);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  out += rest.substr(0, rest.find_first_of("?#"));
  return end;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string clean_outside_text(std::string_view text) {
  std::string without_secrets;
  std::size_t copied = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    if (at < copied || scheme_length_before(text, at) == 0) continue;
    without_secrets += text.substr(copied, at + 3 - copied);
    copied = append_clean_url_rest(without_secrets, text, at + 3);
  }
  without_secrets += text.substr(copied);
  std::string cleaned;
  append_escaped(cleaned, without_secrets);
  if (cleaned.size() > kOutsideTextMaxBytes) {
    // Never in the middle of an escape: a cut \x sequence would read as something else.
    std::size_t cut = kOutsideTextMaxBytes;
    std::size_t escape = cleaned.rfind("\\x", cut);
    if (escape != std::string::npos && escape + 4 > cut) cut = escape;
    cleaned.resize(cut);
    cleaned += kCutMark;
  }
  return cleaned;
}

}  // namespace pelkd
