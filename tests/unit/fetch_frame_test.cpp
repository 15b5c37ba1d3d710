// The daemon's reading of what the fetch helper sends: every message that breaks
// a rule is a failed poll with its reason, never a reply.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pelkd/core/sync_failure.hpp"
#include "pelkd/sync/fetch_frame.hpp"

namespace pelkd {
namespace {

// Copies the four bytes as they lie in memory, so the length is in the host's byte order. The
// explicit count of 4 keeps zero bytes, at which a C string would end. It lets a test claim a
// length that does not match the bytes that follow.
std::string length_bytes(std::uint32_t length) { return std::string(reinterpret_cast<const char*>(&length), 4); }

TEST(FetchFrame, RequestAndReadyGoThroughTheirEncoding) {
  FetchRequest request = read_request(parse_message(encode_request({"https://u/time", "k\n\0y", 0.5})).message);
  EXPECT_EQ((request.url + "|" + request.api_key), "https://u/time|k\n\0y");
  EXPECT_EQ(request.timeout_sec, 0.5);
  LockdownReport report = read_ready(parse_message(encode_ready({true, false, 4})).message);
  // Listing the three in a vector<int> turns the flags into 1 and 0, so one comparison covers the
  // whole report.
  EXPECT_EQ((std::vector<int>{report.no_new_privs, report.seccomp, report.landlock_abi}), (std::vector<int>{1, 0, 4}));
  // read_outcome takes the raw bytes and parses them itself, unlike read_request and read_ready,
  // which take the message already parsed.
  HttpsReply reply = read_outcome(encode_reply({503, "busy", "120"}));
  EXPECT_EQ((std::to_string(reply.status) + reply.body + reply.retry_after.value_or("-")), "503busy120");
  EXPECT_FALSE(read_outcome(encode_reply({200, "{}", std::nullopt})).retry_after);
}

// The optional fields: the certificate time one way, the certificate window the
// other, each alone or with Retry-After.
TEST(FetchFrame, CertificateTimeAndWindowCrossTheBoundary) {
  FetchRequest at = read_request(
      parse_message(encode_request({"https://u/time", "k", 0.5, 1797309224.671309})).message);
  // The comparison is exact, so the encoding must carry enough digits to give back the same
  // double.
  EXPECT_EQ(at.certificate_epoch, 1797309224.671309);
  EXPECT_FALSE(read_request(parse_message(encode_request({"https://u/time", "k", 0.5})).message).certificate_epoch);
  // 1e300 is a well-formed number and is still refused, as are nan and digits followed by text. A
  // bad request throws std::invalid_argument, not the SyncFailure expected for a bad outcome or
  // ready message.
  for (const char* epoch : {"1e300", "nan", "12x"}) {
    EXPECT_THROW(read_request(parse_message(encode_message(kTagRequest, {"u", "k", "1", "", epoch})).message),
                 std::invalid_argument)
        << epoch;
  }
  for (std::optional<std::string> retry_after : {std::optional<std::string>(), std::optional<std::string>("7")}) {
    HttpsReply reply = read_outcome(encode_reply({200, "{}", retry_after, CertificateWindow{-86400.0, 1797309224.9}}));
    ASSERT_TRUE(reply.certificate_window);
    EXPECT_EQ(reply.certificate_window->not_before, -86400.0);
    // The end crosses in whole seconds with its fraction dropped, not rounded: 1797309224.9 comes
    // back as 1797309224.0, so the window is not stretched.
    EXPECT_EQ(reply.certificate_window->not_after, 1797309224.0);
    EXPECT_EQ(reply.retry_after, retry_after);
  }
  EXPECT_FALSE(read_outcome(encode_reply({200, "{}", "7"})).certificate_window);
}

TEST(FetchFrame, EveryBrokenOutcomeIsAFailureWithItsReason) {
  std::string good = encode_reply({200, "{}", std::nullopt});
  struct Case {
    const char* name;
    std::string bytes;
    const char* kind;
    const char* message;
  };
  // The good reply is 25 bytes, hence the 24 left when its last byte is cut. The oversized message
  // is refused on its claimed length, 64 << 20 = 67108864, with no body behind it. A reply of six
  // fields still reaches the date check, while seven are too many. The last two rows are
  // well-formed failures, so their text comes through without the malformed-reply prefix, and an
  // unknown kind falls back to RequestError.
  const std::vector<Case> cases = {
      {"nothing", "", "RequestError", "fetch helper exited without a reply"},
      {"cut short", good.substr(0, good.size() - 1), "RequestError",
       "fetch helper sent a malformed reply: a message cut short after 24 bytes"},
      {"bytes after the reply", good + "x", "RequestError", "fetch helper sent a malformed reply: bytes after the reply"},
      {"length over the limit", "PFA1" + length_bytes(64 << 20), "RequestError",
       "fetch helper sent a malformed reply: a message of 67108864 bytes"},
      {"field longer than its message", "PFA1" + length_bytes(4) + length_bytes(9), "RequestError",
       "fetch helper sent a malformed reply: a field longer than its message"},
      {"unknown tag", encode_message("XXXX", {"200", "{}"}), "RequestError",
       "fetch helper sent a malformed reply: neither a reply nor a failure"},
      {"status out of range", encode_message(kTagReply, {"99", "{}", ""}), "RequestError",
       "fetch helper sent a malformed reply: a status out of range"},
      {"status not a number", encode_message(kTagReply, {"2OO", "{}", ""}), "RequestError",
       "fetch helper sent a malformed reply: a status out of range"},
      {"body over the reply limit", encode_reply({200, std::string(kMaxReplyBytes + 1, 'x'), std::nullopt}), "RequestError",
       "fetch helper sent a malformed reply: a body over the reply limit"},
      {"certificate date out of range", encode_message(kTagReply, {"200", "{}", "", "0", "253402300800"}), "RequestError",
       "fetch helper sent a malformed reply: a certificate date out of range"},
      {"certificate date not a number", encode_message(kTagReply, {"200", "{}", "", "7", "0x10", "1"}), "RequestError",
       "fetch helper sent a malformed reply: a certificate date out of range"},
      {"too many fields", encode_message(kTagReply, {"200", "{}", "", "7", "0", "1", "2"}), "RequestError",
       "fetch helper sent a malformed reply: too many fields"},
      {"kind that is not a name", encode_message(kTagFailure, {"SSL Error\n", "x"}), "RequestError",
       "fetch helper sent a malformed reply: a failure kind that is not a name"},
      {"the helper's own failure", encode_failure(FailureKind::kSSLError, "curl error 60: bad certificate"),
       "SSLError", "curl error 60: bad certificate"},
      {"a kind the daemon does not know", encode_message(kTagFailure, {"SSLErrorV2", "x"}), "RequestError", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_outcome(c.bytes);
      // Reached only if read_outcome returned, which no row may do.
      ADD_FAILURE() << "read as a reply";
    } catch (const SyncFailure& failure) {
      // Both sides are C strings, so STREQ compares their text; EXPECT_EQ could compare only the
      // pointers.
      EXPECT_STREQ(failure_kind_text(failure.kind), c.kind);
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
}

TEST(FetchFrame, ReadyMessageIsCheckedFieldByField) {
  // Each row breaks one rule: a missing third field, a flag that is neither 0 nor 1, a negative
  // Landlock ABI, and one that is too large.
  for (const std::vector<std::string_view>& fields :
       std::vector<std::vector<std::string_view>>{{"1", "1"}, {"2", "1", "0"}, {"1", "1", "-1"}, {"1", "1", "100"}}) {
    EXPECT_THROW(read_ready(parse_message(encode_message(kTagReady, fields)).message), SyncFailure);
  }
}

}  // namespace
}  // namespace pelkd
