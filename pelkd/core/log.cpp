#include "pelkd/core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "pelkd/core/json_text.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/state.hpp"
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

void json_log(std::string_view event, std::string_view level, const LogFields& fields) {
  if (!settings().STRUCTURED_LOGS) return;
  try {
    std::string line = build_log_line(event, level, fields);
    line += '\n';
    std::lock_guard<std::mutex> hold(output_lock());
    if (sink()) {
      sink()(line);
    } else {
      write_whole(line);
    }
  } catch (...) {
    // A line that cannot be built or written is dropped without a report.
  }
}

void log_contract_transition_unlocked(const std::string& mode, const std::string& reason, bool safe_to_consume) {
  auto& previous_mode = _state.last_logged_contract_mode;
  auto& previous_reason = _state.last_logged_contract_reason;
  if (previous_mode == mode && previous_reason == reason) return;
  json_log("mode_transition", "INFO",
           {{"previous_mode", previous_mode ? Json(*previous_mode) : Json(nullptr)},
            {"previous_reason", previous_reason ? Json(*previous_reason) : Json(nullptr)},
            {"mode", mode},
            {"reason", reason},
            {"safe_to_consume", safe_to_consume},
            {"source_authority", kSourceAuthority},
            {"local_role", kLocalRole}});
  previous_mode = mode;
  previous_reason = reason;
}

void set_log_sink(std::function<void(const std::string& line)> new_sink) {
  std::lock_guard<std::mutex> hold(output_lock());
  sink() = std::move(new_sink);
}

}  // namespace pelkd
