/*
 * Reduces a reply's age fields to one interval in microseconds and converts that interval to and
 * from its text form. The lines of a field must parse and agree; a fine value then replaces the
 * whole-second one, provided the two lie close together. A broken rule in the fields throws
 * SyncFailure, whereas read_age_field answers bad text with an absent value and leaves the
 * decision to its caller.
 */
#include "pelkd/sync/reply_age.hpp"

#include "pelkd/core/number_text.hpp"
#include "pelkd/core/sync_failure.hpp"

namespace pelkd {
namespace {

constexpr long long kMicrosPerSec = 1000000;
// A fine age has at most this many digits after the point (microseconds).
constexpr std::size_t kMaxFractionDigits = 6;

[[noreturn]] void refuse(const std::string& why) { throw SyncFailure(FailureKind::kInvalidAge, "reply age refused: " + why); }

// Digits only, as many as fit in the accepted range; absent otherwise.
std::optional<long long> whole_seconds(std::string_view digits) {
  // Six digits hold the five of 86400 and one leading zero. Signs and spaces are refused here, so
  // the value cannot come out negative.
  if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::optional<long long> value = number_of_text<long long>(digits);
  if (!value || *value > kMaxReplyAgeSec) return std::nullopt;
  return value;
}

// A value every field line gave alike, read by `read`; absent without lines.
template <class Read>
std::optional<ReplyAge> agreed_value(const std::vector<std::string>& values, const char* field, Read read) {
  std::optional<ReplyAge> agreed;
  for (const std::string& value : values) {
    std::optional<ReplyAge> one = read(value);
    if (!one) refuse(std::string(field) + " is not a number of seconds from 0 to " + std::to_string(kMaxReplyAgeSec));
    // Equality covers the resolution too: fine ages "12" and "12.0" disagree, being the same
    // instant at 1 s and 0.1 s.
    if (agreed && !(*agreed == *one)) refuse(std::string("two ") + field + " fields disagree");
    agreed = one;
  }
  return agreed;
}

std::optional<ReplyAge> read_age(std::string_view text) {
  auto seconds = whole_seconds(text);
  if (!seconds) return std::nullopt;
  return ReplyAge{*seconds * kMicrosPerSec, kMicrosPerSec};
}

// Seconds with an optional fraction ("12.345"); the resolution is its last digit's.
std::optional<ReplyAge> read_fine_age(std::string_view text) {
  auto point = text.find('.');
  // Without a point, substr takes the whole text.
  auto seconds = whole_seconds(text.substr(0, point));
  if (!seconds) return std::nullopt;
  if (point == std::string_view::npos) return ReplyAge{*seconds * kMicrosPerSec, kMicrosPerSec};
  std::string_view fraction = text.substr(point + 1);
  if (fraction.empty() || fraction.size() > kMaxFractionDigits) return std::nullopt;
  long long micros = 0;
  long long resolution = kMicrosPerSec;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "12.345" the resolution steps through 100000, 10000 and 1000 while micros grows to
    // 300000, 340000 and 345000, giving {12345000, 1000}.
    resolution /= 10;
    micros += (c - '0') * resolution;
  }
  return ReplyAge{*seconds * kMicrosPerSec + micros, resolution};
}

}  // namespace

std::optional<ReplyAge> reply_age(const std::vector<std::string>& age_values,
                                  const std::vector<std::string>& fine_values) {
  std::optional<ReplyAge> age = agreed_value(age_values, "Age", read_age);
  std::optional<ReplyAge> fine = agreed_value(fine_values, "fine age", read_fine_age);
  if (!fine) return age;
  if (!age) refuse("a fine age without an Age field");
  // With Age 12 a fine age from 11.75 to 13.25 s passes, both ends included.
  if (fine->age_us < age->age_us - kFineAgeToleranceUs ||
      fine->age_us > age->age_us + age->resolution_us + kFineAgeToleranceUs) {
    refuse("the fine age lies far from Age");
  }
  return fine;
}

std::string age_field_text(const ReplyAge& age) {
  return std::to_string(age.age_us) + " " + std::to_string(age.resolution_us);
}

std::optional<ReplyAge> read_age_field(std::string_view text) {
  auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<long long> age_us = number_of_text<long long>(text.substr(0, space));
  std::optional<long long> resolution_us = number_of_text<long long>(text.substr(space + 1));
  if (!age_us || !resolution_us) return std::nullopt;
  ReplyAge age{*age_us, *resolution_us};
  // The extra second admits a fraction on the largest whole age: "86400.999999" reads as
  // 86400999999 µs.
  if (age.age_us < 0 || age.age_us > kMaxReplyAgeSec * kMicrosPerSec + kMicrosPerSec) return std::nullopt;
  if (age.resolution_us < 1 || age.resolution_us > kMicrosPerSec) return std::nullopt;
  return age;
}

}  // namespace pelkd
