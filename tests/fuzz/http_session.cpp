// Fuzz target: the listener's protocol side, bytes in and replies out, through the
// same parsing, routing and reply forming as a connection (HttpConnection) with
// routes that answer, hold their reply back, change state or fail. The first byte
// picks the size of the pieces the rest arrives in. Whatever the bytes:
//  - every reply is a well-formed head with one of the listener's statuses and a
//    Content-Length that its body matches (or no body, for HEAD);
//  - a refusal (400, 413, 431, 505) is the last reply and the connection ends;
//  - the replies to bytes in pieces are those to the same bytes whole, except
//    for the interim 100 Continue and for when an unfinished head is refused:
//    the parser looks at a head it has seen begin again only once it has ended
//    or reached the limit, and it does not count a request line it has already
//    consumed, so such a head may be refused on one side and still awaited on
//    the other, and if malformed and too long, refused as 400, 431 or 505,
//    with or without body when the method is HEAD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../unit/serve_bytes.hpp"
#include "pelkd/core/clock_seam.hpp"

namespace {

using pelkd::testing::Served;
using pelkd::testing::serve_bytes;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

void require(bool condition) {
  if (!condition) std::abort();
}

// The replies as compared between whole and pieces: without interim replies and
// without a final refusal of a head (whose status, and whether HEAD's rule of no
// body applies, depends on how much of the head the parser has looked at).
std::string comparable(std::string text) {
  for (std::size_t at; (at = text.find(kContinue)) != std::string::npos;) text.erase(at, kContinue.size());
  for (std::string_view refusal : {"HTTP/1.1 400 ", "HTTP/1.1 431 ", "HTTP/1.1 505 "}) {
    if (std::size_t at = text.find(refusal); at != std::string::npos) text.resize(at);
  }
  return text;
}

std::size_t continues(const std::string& text) {
  std::size_t bytes = 0;
  for (std::size_t at = text.find(kContinue); at != std::string::npos; at = text.find(kContinue, at + 1)) bytes += kContinue.size();
  return bytes;
}

std::size_t content_length(std::string_view head) {
  constexpr std::string_view kField = "\r\nContent-Length: ";
  std::size_t at = head.find(kField);
  require(at != std::string_view::npos);
  return std::strtoul(std::string(head.substr(at + kField.size())).c_str(), nullptr, 10);
}

// Walks the replies of one connection and checks each.
void check_replies(const Served& served) {
  std::string_view rest = served.output;
  bool refused = false;
  while (!rest.empty()) {
    if (rest.substr(0, kContinue.size()) == kContinue) {
      rest.remove_prefix(kContinue.size());
      continue;
    }
    require(!refused);  // nothing follows a refusal
    require(rest.substr(0, 9) == "HTTP/1.1 " || rest.substr(0, 9) == "HTTP/1.0 ");
    std::size_t head_end = rest.find("\r\n\r\n");
    require(head_end != std::string_view::npos);
    std::string_view head = rest.substr(0, head_end);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    switch (status) {
      case 200: case 404: case 405: case 500: break;
      case 400: case 413: case 431: case 505:
        refused = true;
        require(head.find("\r\nConnection: close") != std::string_view::npos);
        break;
      default: std::abort();
    }
    rest.remove_prefix(head_end + 4);
    // None of these bodies starts like a status line: a reply without body is HEAD's.
    if (!rest.empty() && rest.substr(0, 7) != "HTTP/1.") {
      std::size_t length = content_length(head);
      require(rest.size() >= length);
      rest.remove_prefix(length);
    }
  }
  require(!refused || served.closed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Every reply carries the wall clock's second, which may turn between the two runs.
  pelkd::set_test_wall_us(1767225600LL * 1000000);
  std::size_t piece = 1 + data[0] % 32;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Small limits, so that the fuzzer reaches them.
  pelkd::ServerLimits limits;
  limits.header_limit_bytes = 512;
  limits.body_limit_bytes = 256;

  Served in_pieces = serve_bytes(input, piece, limits);
  check_replies(in_pieces);
  Served whole = serve_bytes(input, input.size(), limits);
  check_replies(whole);
  std::string pieces_replies = comparable(in_pieces.output);
  std::string whole_replies = comparable(whole.output);
  // A head refused on either side may have been cut at another point on the other:
  // the parser does not count a request line it has consumed towards the head limit.
  if (pieces_replies.size() != in_pieces.output.size() - continues(in_pieces.output) ||
      whole_replies.size() != whole.output.size() - continues(whole.output)) {
    return 0;
  }
  const std::string& shorter = pieces_replies.size() < whole_replies.size() ? pieces_replies : whole_replies;
  const std::string& longer = pieces_replies.size() < whole_replies.size() ? whole_replies : pieces_replies;
  require(longer.compare(0, shorter.size(), shorter) == 0);
  require(!(in_pieces.closed && whole.closed) || pieces_replies == whole_replies);
  return 0;
}
