#include "pelkd/core/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/json_text.hpp"
#include "pelkd/core/repeat_limiter.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/timestamps.hpp"

namespace pelkd {
namespace {

// One writer at a time, so that lines from different threads never interleave.
std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> current;
  return current;
}

bool is_secret_name(const std::string& folded) {
  for (const char* word : {"key", "secret", "token", "password"}) {
    if (folded.find(word) != std::string::npos) return true;
  }
  return false;
}

void write_whole(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing stdout drops the line silently
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Hands whole lines to the sink or standard output. Called with output_lock() held.
void emit_locked(const std::string& lines) {
  if (sink()) {
    sink()(lines);
  } else {
    write_whole(lines);
  }
}

// Bytes gathered for one write of lines that waited for their turn, at least.
constexpr std::size_t kLargestLogWriteBytes = 65536;

// The places handed out and the ones written, with the lines
// that are ready ahead of their turn (guarded by output_lock()).
std::atomic<std::uint64_t> tickets_taken{0};
std::uint64_t next_ticket_to_write = 0;
std::map<std::uint64_t, std::string>& early_lines() {
  static std::map<std::uint64_t, std::string> lines;
  return lines;
}

// Whether standard output is the journal's stream: JOURNAL_STREAM names its
// device and inode. Decided once; the service manager sets it before the start.
bool stdout_is_journal() {
  static const bool is_journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat out {};
    if (stream == nullptr || ::fstat(STDOUT_FILENO, &out) != 0) return false;
    unsigned long long device = 0, inode = 0;
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == out.st_dev && inode == out.st_ino;
  }();
  return is_journal;
}

// The syslog priority of a level, as the journal reads it from a "<N>" prefix.
char priority_digit(std::string_view level) {
  if (level == "ERROR") return '3';
  if (level == "WARN") return '4';
  return '6';  // INFO
}

// The events that repeat while a condition lasts, and the fields that tell one
// kind of repeat from another.
constexpr std::string_view kRateLimitedEvents[] = {"api_sync_failure", "api_sync_skipped_missing_key",
                                                   "api_sync_skipped_quota_exhausted"};
constexpr std::string_view kRepeatKindFields[] = {"reason", "error_type", "http_status"};

RepeatLimiter& repeat_limiter() {
  static RepeatLimiter limiter;
  return limiter;
}

// A good sync ends the runs of failures: the next failure is news.
constexpr std::string_view kRunEndingEvent = "api_sync_success";

// Absent when the line is a repeat to leave out; else how many were left out before
// it (for a good sync: the failures left out and not yet reported).
std::optional<long long> admit_line(std::string_view event, const LogFields& fields) {
  if (event == kRunEndingEvent) return repeat_limiter().forget();
  if (std::find(std::begin(kRateLimitedEvents), std::end(kRateLimitedEvents), event) == std::end(kRateLimitedEvents)) {
    return 0;
  }
  std::string kind(event);
  for (const auto& [name, value] : fields) {
    if (std::find(std::begin(kRepeatKindFields), std::end(kRepeatKindFields), name) != std::end(kRepeatKindFields)) {
      kind += '|';
      kind += value.dump();
    }
  }
  return repeat_limiter().admit(kind, mono_now());
}

// One member of a log line: a text value, or a value of the event's fields.
struct LineMember {
  std::string_view name;
  std::string_view text;
  const Json* value = nullptr;  // when set, the member's value instead of text
};

// The member for one field of an event: secrets are shown redacted (the key's
// presence flag as its truth, whatever the field's JSON type).
LineMember field_member(const std::string& name, const Json& value) {
  static const Json kTrue = true, kFalse = false;
  std::string folded = name;
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!is_secret_name(folded)) return {name, {}, &value};
  if (folded == "api_key_present") return {name, {}, is_falsy(value) ? &kFalse : &kTrue};
  return {name, "[REDACTED]"};
}

// The line json_log writes, without its line feed: the daemon's own members and the
// event's fields in the reply form, sorted by name; a field named like an earlier
// member replaces it. Written straight into the line: this runs for every contract.
std::string build_log_line(std::string_view event, std::string_view level, const LogFields& fields) {
  const Settings& s = settings();
  const std::string timestamp = utcnow_iso();
  const LineMember own[] = {{"timestamp", timestamp},
                            {"level", level.empty() ? std::string_view("INFO") : level},
                            {"event", event},
                            {"service", kServiceName},
                            {"daemon_version", s.DAEMON_VERSION},
                            {"contract_version", s.CONTRACT_VERSION}};
  std::vector<LineMember> members;
  members.reserve(std::size(own) + fields.size());
  members.assign(std::begin(own), std::end(own));
  for (const auto& field : fields) {
    LineMember member = field_member(field.first, field.second);
    auto same =
        std::find_if(members.begin(), members.end(), [&](const LineMember& m) { return m.name == member.name; });
    if (same != members.end()) {
      *same = member;
    } else {
      members.push_back(member);
    }
  }
  std::sort(members.begin(), members.end(), [](const LineMember& a, const LineMember& b) { return a.name < b.name; });
  std::string line;
  line.reserve(512);
  line += '{';
  for (const LineMember& member : members) {
    if (line.size() > 1) line += ',';
    append_reply_string(line, member.name);
    line += ':';
    if (member.value != nullptr) {
      append_sorted_ascii(line, *member.value);
    } else {
      append_reply_string(line, member.text);
    }
  }
  line += '}';
  return line;
}

}  // namespace

std::string log_line(std::string_view event, std::string_view level, const LogFields& fields) {
  if (!settings().STRUCTURED_LOGS) return {};
  try {
    std::string line;
    if (stdout_is_journal()) {
      // The journal takes the priority from the prefix and keeps the rest as the message.
      line += '<';
      line += priority_digit(level);
      line += '>';
    }
    line += build_log_line(event, level, fields);
    line += '\n';
    return line;
  } catch (...) {
    return {};  // a line that cannot be built is dropped without a report
  }
}

namespace {

// Writes one finished line whole; an empty one (a line that could not be built) is skipped.
void write_line(const std::string& line) {
  if (line.empty()) return;
  try {
    std::lock_guard<std::mutex> hold(output_lock());
    emit_locked(line);
  } catch (...) {
    // A line that cannot be written is dropped without a report.
  }
}

}  // namespace

void json_log(std::string_view event, std::string_view level, const LogFields& fields) {
  if (!settings().STRUCTURED_LOGS) return;
  std::optional<long long> left_out = admit_line(event, fields);
  if (!left_out) return;
  if (*left_out == 0) {
    write_line(log_line(event, level, fields));
    return;
  }
  LogFields counted = fields;
  counted.emplace_back(event == kRunEndingEvent ? "repeats_left_out" : "repeated", *left_out);
  write_line(log_line(event, level, counted));
}

void json_log(const LogEvent& line) { json_log(line.event, line.level, line.fields); }

LogTicket LogTicket::take() { return LogTicket(tickets_taken++); }

LogTicket::LogTicket(LogTicket&& other) noexcept : number_(other.number_), pending_(other.pending_) {
  other.pending_ = false;
}

LogTicket::~LogTicket() {
  if (pending_) write({});
}

void LogTicket::write(std::string lines) {
  pending_ = false;
  try {
    std::lock_guard<std::mutex> hold(output_lock());
    auto& early = early_lines();
    if (number_ != next_ticket_to_write) {
      early.emplace(number_, std::move(lines));
      return;
    }
    ++next_ticket_to_write;
    // The lines that waited for this place follow it in writes of bounded size:
    // after a long wait (a descheduled thread under load) they would otherwise
    // make one string of megabytes.
    for (auto it = early.begin(); it != early.end() && it->first == next_ticket_to_write; it = early.erase(it)) {
      if (lines.size() >= kLargestLogWriteBytes) {
        emit_locked(lines);
        lines.clear();
      }
      lines += it->second;
      ++next_ticket_to_write;
    }
    if (!lines.empty()) emit_locked(lines);
  } catch (...) {
    // Lines that cannot be written are dropped without a report; the place is passed on.
  }
}

void set_log_sink(std::function<void(const std::string& line)> new_sink) {
  std::lock_guard<std::mutex> hold(output_lock());
  sink() = std::move(new_sink);
  repeat_limiter().forget();  // a new reader sees the first lines of each kind
}

}  // namespace pelkd
