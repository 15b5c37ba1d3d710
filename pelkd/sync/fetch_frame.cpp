/*
 * Builds and takes apart the byte messages that pass between the daemon and its fetch helper.
 * Encoders turn values into text fields and hand them to encode_message. On the way back,
 * parse_message checks sizes and splits a message into fields, and read_request, read_ready or
 * read_outcome then checks the tag, field count and ranges. A bad request raises
 * std::invalid_argument, while bad output from the helper goes through throw_malformed and becomes
 * a SyncFailure. No state is kept between calls.
 */
#include "pelkd/sync/fetch_frame.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "pelkd/core/number_text.hpp"
#include "pelkd/core/sync_failure.hpp"

namespace pelkd {
namespace {

// A reply with both optional parts has six fields, the most of any message built here; a new field
// needs this raised.
constexpr std::size_t kMaxFields = 6;
constexpr std::size_t kMaxKindBytes = 64;

void append_length(std::string& out, std::size_t length) {
  auto value = static_cast<std::uint32_t>(length);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Copied with memcpy because a length can start at any offset, aligned or not. The caller must
// have checked that four bytes exist from at onwards.
std::uint32_t length_at(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// A whole decimal number in [low, high], else absent.
std::optional<long> bounded_number(const std::string& text, long low, long high) {
  std::optional<long> value = number_of_text<long>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// Accepts 1 to 64 letters, digits or underscores. The unsigned char matters: std::isalnum is
// undefined for negative values, which a plain char can hold for bytes above 127.
bool is_kind_text(const std::string& kind) {
  if (kind.empty() || kind.size() > kMaxKindBytes) return false;
  for (unsigned char c : kind) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

MessageParse malformed_parse(std::string problem) {
  MessageParse parse;
  parse.status = MessageParse::kMalformed;
  parse.problem = std::move(problem);
  return parse;
}

}  // namespace

void throw_malformed(const std::string& problem) {
  throw SyncFailure(kHelperFailureKind, "fetch helper sent a malformed reply: " + problem);
}

// The tag must be four bytes, since parse_message looks for the payload length at offset 4. Fields
// "1", "0" and "3" take 5 bytes each, so the payload is 15 bytes and the whole message 23.
std::string encode_message(std::string_view tag, const std::vector<std::string_view>& fields) {
  std::string payload;
  for (std::string_view field : fields) {
    append_length(payload, field.size());
    payload.append(field);
  }
  std::string out(tag);
  append_length(out, payload.size());
  return out + payload;
}

// Can be called again as bytes arrive: a default result means kIncomplete, so read more. Bytes
// after the first message are left alone, and size tells the caller where they begin.
MessageParse parse_message(std::string_view bytes) {
  if (bytes.size() < kMessageHeadBytes) return {};
  std::uint32_t payload_size = length_at(bytes, 4);
  // Checked before waiting for the payload, so an oversized length is refused from the head alone
  // instead of being read for.
  if (payload_size > kMaxMessagePayloadBytes) {
    return malformed_parse("a message of " + std::to_string(payload_size) + " bytes");
  }
  if (bytes.size() - kMessageHeadBytes < payload_size) return {};
  MessageParse parse;
  parse.message.tag = std::string(bytes.substr(0, 4));
  std::string_view payload = bytes.substr(kMessageHeadBytes, payload_size);
  while (!payload.empty()) {
    if (parse.message.fields.size() == kMaxFields) return malformed_parse("too many fields");
    if (payload.size() < 4) return malformed_parse("a field cut short");
    std::uint32_t field_size = length_at(payload, 0);
    // Compared by subtraction, which cannot wrap because at least four bytes are known to be
    // there. It also keeps 4 + field_size below from overflowing 32 bits.
    if (field_size > payload.size() - 4) return malformed_parse("a field longer than its message");
    parse.message.fields.emplace_back(payload.substr(4, field_size));
    payload.remove_prefix(4 + field_size);
  }
  parse.status = MessageParse::kComplete;
  parse.size = kMessageHeadBytes + payload_size;
  return parse;
}

// std::to_chars writes the shortest text that reads back as the same double, whatever the locale.
std::string encode_request(const FetchRequest& request) {
  char timeout[64];
  auto end = std::to_chars(timeout, timeout + sizeof timeout, request.timeout_sec).ptr;
  std::string_view timeout_text(timeout, end - timeout);
  std::vector<std::string_view> fields{request.url, request.api_key, timeout_text, request.fine_age_header};
  // Declared outside the if because fields holds only views: the buffer must last until
  // encode_message has copied it.
  char epoch[64];
  if (request.certificate_epoch) {
    auto epoch_end = std::to_chars(epoch, epoch + sizeof epoch, *request.certificate_epoch).ptr;
    fields.push_back(std::string_view(epoch, epoch_end - epoch));
  }
  return encode_message(kTagRequest, fields);
}

FetchRequest read_request(const FetchMessage& message) {
  std::size_t count = message.fields.size();
  if (message.tag != kTagRequest || (count != 4 && count != 5)) throw std::invalid_argument("not a fetch request");
  // The time limit is 0 only until field 2 has been checked below.
  FetchRequest request{message.fields[0], message.fields[1], 0, std::nullopt, message.fields[3]};
  if (request.fine_age_header.size() > kMaxFieldNameBytes) throw std::invalid_argument("a header name over its limit");
  if (count == 5) {
    std::optional<double> epoch = number_of_text<double>(message.fields[4]);
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // too.
    if (!epoch ||
        !(*epoch >= static_cast<double>(kEarliestCertificateEpoch) && *epoch <= static_cast<double>(kLatestCertificateEpoch))) {
      throw std::invalid_argument("a certificate time out of range");
    }
    request.certificate_epoch = epoch;
  }
  std::optional<double> timeout_sec = number_of_text<double>(message.fields[2]);
  if (!timeout_sec || !(*timeout_sec > 0)) throw std::invalid_argument("a request without a time limit");
  request.timeout_sec = *timeout_sec;
  return request;
}

std::string encode_ready(const LockdownReport& report) {
  return encode_message(kTagReady, {report.no_new_privs ? "1" : "0", report.seccomp ? "1" : "0",
                                    std::to_string(report.landlock_abi)});
}

// Flags must be exactly "0" or "1", and the Landlock version 0 to 99, so "yes" or "100" fails the
// poll.
LockdownReport read_ready(const FetchMessage& message) {
  if (message.tag != kTagReady || message.fields.size() != 3) throw_malformed("no ready message");
  auto flag = [](const std::string& text) {
    if (text != "0" && text != "1") throw_malformed("a lockdown flag that is neither 0 nor 1");
    return text == "1";
  };
  auto landlock_abi = bounded_number(message.fields[2], 0, 99);
  if (!landlock_abi) throw_malformed("a Landlock version out of range");
  return {flag(message.fields[0]), flag(message.fields[1]), static_cast<int>(*landlock_abi)};
}

std::string encode_reply(const HttpsReply& reply) {
  std::string status = std::to_string(reply.status);
  // Without an age the field is sent empty, not left out, so the fields after it keep their
  // positions.
  std::string age = reply.age ? age_field_text(*reply.age) : std::string();
  std::vector<std::string_view> fields{status, reply.body, age};
  // Cut to the limit read_outcome enforces; a longer field would otherwise make the whole reply
  // malformed.
  if (reply.retry_after) fields.push_back(std::string_view(*reply.retry_after).substr(0, kMaxRetryAfterBytes));
  std::string not_before, not_after;
  if (reply.certificate_window) {
    // Floor rounds towards the past on both sides of 1970: -0.5 becomes -1, where a plain cast
    // would give 0.
    not_before = std::to_string(static_cast<long long>(std::floor(reply.certificate_window->not_before)));
    not_after = std::to_string(static_cast<long long>(std::floor(reply.certificate_window->not_after)));
    fields.insert(fields.end(), {not_before, not_after});
  }
  return encode_message(kTagReply, fields);
}

// The message is cut to 2048 bytes, the most read_outcome accepts, so a long error text still
// arrives as a failure of its own kind.
std::string encode_failure(FailureKind kind, std::string_view message) {
  return encode_message(kTagFailure, {failure_kind_text(kind), message.substr(0, kMaxFailureMessageBytes)});
}

HttpsReply read_outcome(std::string_view bytes) {
  MessageParse parse = parse_message(bytes);
  if (parse.status == MessageParse::kMalformed) throw_malformed(parse.problem);
  // Called once the helper's output has ended, so an incomplete message can no longer grow and is
  // an error.
  if (parse.status == MessageParse::kIncomplete) {
    if (bytes.empty()) throw SyncFailure(kHelperFailureKind, "fetch helper exited without a reply");
    throw_malformed("a message cut short after " + std::to_string(bytes.size()) + " bytes");
  }
  if (parse.size != bytes.size()) throw_malformed("bytes after the reply");
  const FetchMessage& message = parse.message;
  if (message.tag == kTagFailure && message.fields.size() == 2) {
    if (!is_kind_text(message.fields[0])) throw_malformed("a failure kind that is not a name");
    if (message.fields[1].size() > kMaxFailureMessageBytes) throw_malformed("a failure message over its limit");
    // A kind the daemon does not know (an older or newer helper) is the helper's own failure.
    throw SyncFailure(failure_kind_of_text(message.fields[0]).value_or(kHelperFailureKind), message.fields[1]);
  }
  // A failure message with other than two fields also lands here and is refused by its tag.
  std::size_t count = message.fields.size();
  if (message.tag != kTagReply || count < 3) throw_malformed("neither a reply nor a failure");
  // The count alone tells the optional fields apart: 3 has neither, 4 adds Retry-After, 5 adds the
  // window and 6 has both. parse_message has already refused more than 6.
  bool has_retry_after = count == 4 || count == 6;
  bool has_window = count >= 5;
  auto status = bounded_number(message.fields[0], 100, 999);
  if (!status) throw_malformed("a status out of range");
  if (message.fields[1].size() > kMaxReplyBytes) throw_malformed("a body over the reply limit");
  if (has_retry_after && message.fields[3].size() > kMaxRetryAfterBytes) throw_malformed("a Retry-After over its limit");
  HttpsReply reply{*status, message.fields[1], std::nullopt, std::nullopt};
  if (!message.fields[2].empty()) {
    reply.age = read_age_field(message.fields[2]);
    if (!reply.age) throw_malformed("an age out of range");
  }
  if (has_retry_after) reply.retry_after = message.fields[3];
  if (has_window) {
    // The window is counted from the end, as Retry-After may or may not stand before it: fields 3
    // and 4 of five, or 4 and 5 of six.
    auto not_before = bounded_number(message.fields[count - 2], kEarliestCertificateEpoch, kLatestCertificateEpoch);
    auto not_after = bounded_number(message.fields[count - 1], kEarliestCertificateEpoch, kLatestCertificateEpoch);
    if (!not_before || !not_after) throw_malformed("a certificate date out of range");
    reply.certificate_window = CertificateWindow{static_cast<double>(*not_before), static_cast<double>(*not_after)};
  }
  return reply;
}

}  // namespace pelkd
