/*
 * Feeds raw request bytes through serve_bytes and compares the full reply text, whether the
 * connection closed and how many handlers ran. The expected replies are put together from a few
 * shared strings and small helpers, so field order matters. The fixture pins the wall clock for
 * the length of a test, because the replies are compared byte for byte with a constant Date. One
 * test runs a table of inputs in three piece sizes; the other covers Expect: 100-continue, where
 * the output does depend on the pieces.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pelkd/core/clock_seam.hpp"
#include "serve_bytes.hpp"

namespace pelkd {
namespace {

using testing::serve_bytes;
using testing::Served;

// Every reply carries the wall clock's second; the tests pin it here.
constexpr std::int64_t kPinnedWallUs = 784111777'000'000;
// The same instant as kPinnedWallUs, so the two change together. It also has to stay above
// kSmallHead: strings at namespace scope are built in the order they are defined, and that one
// copies this one.
const std::string kDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

class HttpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { set_test_wall_us(kPinnedWallUs); }
  // Without the reset the pinned time would stay set for whichever test runs next in the same
  // program.
  void TearDown() override { set_test_wall_us(std::nullopt); }
};

const std::string kPlain = "Content-Type: text/plain; charset=utf-8\r\n";
// The length counts the newline: {"a":1} is 7 bytes, plus one makes 8. The head stands apart from
// the body because HEAD is expected to return exactly this.
const std::string kSmallHead = "HTTP/1.1 200 OK\r\n" + kDate + "Content-Type: application/json\r\nContent-Length: 8\r\n\r\n";
const std::string kSmall = kSmallHead + "{\"a\":1}\n";

// Fields in extra have to end in CRLF themselves, since the blank line that closes the head
// follows directly. A Host field in extra makes a request with two.
std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}

// A reply of the listener's own: the status, more fields, the reason as body.
std::string plain(const std::string& status, const std::string& fields = "", bool with_body = true) {
  // Drops the three digits and the space: "404 Not Found" gives "Not Found\n", 10 bytes. The
  // length is that of the reason even when with_body is false, as a reply to HEAD announces the
  // body it leaves out.
  std::string reason = status.substr(4) + "\n";
  return "HTTP/1.1 " + status + "\r\n" + kDate + kPlain + fields + "Content-Length: " + std::to_string(reason.size()) +
         "\r\n\r\n" + (with_body ? reason : "");
}

// For errors that end the connection; a 404 or 405 from plain() leaves it open for the next
// request.
std::string refused(const std::string& status) { return plain(status, "Connection: close\r\n"); }

struct Case {
  const char* name;
  std::string input;
  std::string output;
  bool closed;
  // A handler that fails counts, and so does one run for HEAD; a 404, a 405 or a refused request
  // adds nothing.
  int handler_calls;
};

TEST_F(HttpConnectionTest, AnswersEachRequestTheSameWhateverPiecesItArrivesIn) {
  // A get("/a") after another request checks that the first was consumed to its exact end: a
  // leftover byte would spoil the second. The chunk size 2001 is hexadecimal for 8193, the
  // Content-Length of the case before it. The binary input is given its length, 15, because it
  // holds zero bytes at which a C string would end.
  const std::vector<Case> cases = {
      {"GET on a route keeps the connection", get("/a"), kSmall, false, 1},
      {"the query string is ignored", get("/a?x=1&y"), kSmall, false, 1},
      {"HTTP/1.0 without keep-alive closes", "GET /a HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + kDate + "Content-Type: application/json\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n", true, 1},
      {"HTTP/1.0 with keep-alive stays", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + kDate + "Content-Type: application/json\r\nConnection: keep-alive\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n",
       false, 1},
      {"Connection: close is honoured", get("/a", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\n" + kDate + "Content-Type: application/json\r\nConnection: close\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n", true, 1},
      {"HEAD gets GET's head and no body; the next reply stays in step", "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n" + get("/a"),
       kSmallHead + kSmall, false, 2},
      {"HEAD on a route that changes state is refused unrun, without body",
       "HEAD /held HTTP/1.1\r\nHost: h\r\n\r\n" + get("/a"),
       plain("405 Method Not Allowed", "Allow: GET\r\n", false) + kSmall, false, 1},
      {"HEAD on an unknown path: 404 without body", "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n",
       plain("404 Not Found", "", false), false, 0},
      {"unknown path", get("/x") + get("/a/") + get("/A"),
       plain("404 Not Found") + plain("404 Not Found") + plain("404 Not Found"), false, 0},
      {"POST: 405, its body read and dropped", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + get("/a"),
       plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n") + kSmall, false, 1},
      {"a chunked body is read and dropped",
       "PUT /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get("/a"),
       plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n") + kSmall, false, 1},
      {"a held reply carries its media type", get("/held"),
       "HTTP/1.1 200 OK\r\n" + kDate + "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\nheld\n", false, 1},
      {"a failing handler gives 500 and the connection goes on", get("/fail") + get("/a"),
       plain("500 Internal Server Error") + kSmall, false, 2},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\n\r\n", refused("400 Bad Request"), true, 0},
      {"HTTP/1.1 with two Host fields", get("/a", "Host: other\r\n"), refused("400 Bad Request"), true, 0},
      {"HTTP/1.0 with two Host fields", "GET /a HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", refused("400 Bad Request"),
       true, 0},
      {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n", refused("505 HTTP Version Not Supported"), true, 0},
      {"HTTP/1.2", "GET /a HTTP/1.2\r\nHost: h\r\n\r\n", refused("505 HTTP Version Not Supported"), true, 0},
      {"the HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", refused("505 HTTP Version Not Supported"), true, 0},
      {"a malformed version", "GET /a HTTP/1.x\r\nHost: h\r\n\r\n", refused("400 Bad Request"), true, 0},
      {"a version with more after it", "GET /a HTTP/1.1x\r\nHost: h\r\n\r\n", refused("400 Bad Request"), true, 0},
      {"a broken version, a well-formed one further on", "GET /a HTTP/2\xff! HTTP/3.0\r\n\r\n", refused("400 Bad Request"),
       true, 0},
      {"a request line without version", "GET /a\r\n\r\n", refused("400 Bad Request"), true, 0},
      {"not HTTP at all", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), refused("400 Bad Request"),
       true, 0},
      {"a field line without colon", get("/a", "Broken field\r\n"), refused("400 Bad Request"), true, 0},
      {"a content length that is not a number", get("/a", "Content-Length: 1x\r\n"), refused("400 Bad Request"), true, 0},
      {"a bad chunk", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", refused("400 Bad Request"),
       true, 0},
      {"a head over the limit", get("/a", "X-Long: " + std::string(9000, 'a') + "\r\n"),
       refused("431 Request Header Fields Too Large"), true, 0},
      {"a head over the limit with a long request line", get("/a?" + std::string(5000, 'q'), "X-Long: " + std::string(4000, 'a') + "\r\n"),
       refused("431 Request Header Fields Too Large"), true, 0},
      {"a body over the limit", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 8193\r\n\r\n",
       refused("413 Payload Too Large"), true, 0},
      {"a chunked body over the limit", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2001\r\n",
       refused("413 Payload Too Large"), true, 0},
      {"a chunk line longer than a head", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
       std::string(9000, 'x'), refused("400 Bad Request"), true, 0},
      {"a request cut short gets nothing yet", "GET /a HTTP/1.1\r\nHo", "", false, 0},
  };
  for (const Case& c : cases) {
    // The whole input at once, then single bytes, then 7 bytes, which splits lines at varying
    // places. The constants are spelled as std::size_t because the braced list needs one common
    // type.
    for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      Served served = serve_bytes(c.input, piece);
      EXPECT_EQ(served.output, c.output);
      EXPECT_EQ(served.closed, c.closed);
      EXPECT_EQ(served.handler_calls, c.handler_calls);
    }
  }
}

// Kept out of the table above, which demands the same output for all piece sizes.
TEST_F(HttpConnectionTest, ExpectContinueIsAnsweredOnlyWhileTheBodyIsAwaited) {
  const std::string request = "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc";
  const std::string not_allowed = plain("405 Method Not Allowed", "Allow: GET, HEAD\r\n");
  // The whole request at once: the body has come anyway, no interim reply.
  EXPECT_EQ(serve_bytes(request, request.size()).output, not_allowed);
  // Byte by byte: the head arrives alone and the client is told to go on.
  EXPECT_EQ(serve_bytes(request, 1).output, "HTTP/1.1 100 Continue\r\n\r\n" + not_allowed);
  // A body too large is refused at once, without the interim reply.
  const std::string too_large = "POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n";
  // Single bytes are what draws the interim reply for the 3-byte body above. Here no body byte is
  // sent at all, so the announced length alone has to bring the refusal.
  Served refused_body = serve_bytes(too_large, 1);
  EXPECT_EQ(refused_body.output, refused("413 Payload Too Large"));
  EXPECT_TRUE(refused_body.closed);
}

}  // namespace
}  // namespace pelkd
