// How old a reply's sample already was when it arrived: a shared cache between the
// daemon and the upstream says so in Age (RFC 9111, whole seconds) and, when the
// operator names one, in a header of its own with finer digits. Read inside the
// fetch helper from the raw fields; the frame carries the result to the daemon,
// which checks it again. A reply whose age fields break a rule is a failed poll.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelkd {

// The sample's age on arrival lies in [age_us, age_us + resolution_us].
struct ReplyAge {
  long long age_us = 0;         // the least age the fields show, microseconds
  long long resolution_us = 0;  // the fields' resolution: 1 s for Age, 1 ms for a fine age in ms digits
  bool operator==(const ReplyAge&) const = default;
};

// Largest age accepted from any field, seconds; the daemon refuses older samples
// sooner (beyond the live validity).
inline constexpr long long kMaxReplyAgeSec = 86400;
// How far a fine age may lie outside [Age, Age + 1 s] and still agree with it, µs:
// a cache writes the two a moment apart.
inline constexpr long long kFineAgeToleranceUs = 250000;

// The age of a reply with these Age values and these values of the fine-age field
// (one per field line, without the spaces around it, as the HTTPS client keeps
// them); absent when neither field came. Throws
// SyncFailure(FailureKind::kInvalidAge) for a value that is not a plain number, negative or
// beyond kMaxReplyAgeSec, Age fields that disagree, a fine age without Age or far
// from it.
std::optional<ReplyAge> reply_age(const std::vector<std::string>& age_values,
                                  const std::vector<std::string>& fine_values);

// The frame's form of an age ("AGE_US RESOLUTION_US"), and its checked reading.
std::string age_field_text(const ReplyAge& age);
// Absent when the text breaks the form or either number is out of range.
std::optional<ReplyAge> read_age_field(std::string_view text);

}  // namespace pelkd
