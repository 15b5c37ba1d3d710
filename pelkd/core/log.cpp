#include "pelkd/core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>

#include "pelkd/core/json_text.hpp"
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

// The line json_log writes, without its line feed.
std::string build_log_line(std::string_view event, std::string_view level, const LogFields& fields) {
  const Settings& s = settings();
  Json line = Json::object();
  line["timestamp"] = utcnow_iso();
  line["level"] = level.empty() ? "INFO" : std::string(level);
  line["event"] = std::string(event);
  line["service"] = kServiceName;
  line["daemon_version"] = s.DAEMON_VERSION;
  line["contract_version"] = s.CONTRACT_VERSION;
  for (const auto& [name, value] : fields) {
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!is_secret_name(folded)) {
      line[name] = value;
    } else if (folded == "api_key_present") {
      line[name] = !is_falsy(value);  // the value's truth, whatever its JSON type
    } else {
      line[name] = "[REDACTED]";
    }
  }
  return dump_sorted_ascii(line);
}

}  // namespace

std::string log_line(std::string_view event, std::string_view level, const LogFields& fields) {
  if (!settings().STRUCTURED_LOGS) return {};
  try {
    std::string line = build_log_line(event, level, fields);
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
  write_line(log_line(event, level, fields));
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
}

}  // namespace pelkd
