#include "pelkd/service/segment_publisher.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/publication_watch.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/segment.hpp"
#include "pelkd/service/segment_inputs.hpp"

namespace pelkd {

SegmentInputs current_segment_inputs() { return segment_inputs(published_state(), read_instant(), settings()); }

namespace {

inline constexpr const char* kSegmentUnavailable = "segment_unavailable";
inline constexpr const char* kSegmentAvailable = "segment_available";
inline constexpr const char* kSegmentReplaced = "segment_replaced";
constexpr double kHeartbeatSec = 1.0;

std::atomic<SegmentStatus> current_status{SegmentStatus::kOff};

// Creates the segment into writer, or logs why it cannot when that differs from
// last_problem, the reason logged before (empty once it was created).
void open_segment(const std::string& path, std::optional<SegmentWriter>& writer, std::string& last_problem) {
  try {
    writer.emplace(path, current_segment_inputs());
    current_status.store(SegmentStatus::kPublished);
    if (!last_problem.empty()) json_log(kSegmentAvailable, "INFO", {{"path", path}});
    last_problem.clear();
  } catch (const std::exception& e) {
    current_status.store(SegmentStatus::kUnavailable);
    if (e.what() != last_problem) {
      json_log(kSegmentUnavailable, "WARN", {{"path", path}, {"error", e.what()}, {"retry_sec", kHeartbeatSec}});
    }
    last_problem = e.what();
  }
}

void publish_segment(const std::string& path) {
  std::optional<SegmentWriter> writer;
  std::string last_problem;
  while (!_shutdown.load()) {
    if (writer && !writer->still_at(path)) {
      json_log(kSegmentReplaced, "WARN",
               {{"path", path}, {"message", "the segment file was removed or replaced; publishing a new one"}});
      writer.reset();
    }
    if (writer) {
      writer->publish(current_segment_inputs());
    } else {
      open_segment(path, writer, last_problem);
    }
    wait_for_publication(kHeartbeatSec);
  }
}

}  // namespace

SegmentStatus segment_status() { return current_status.load(); }

std::string_view segment_status_text() { return kSegmentStatusTexts[static_cast<int>(segment_status())]; }

void start_segment_publisher() {
  const std::string& path = settings().SEGMENT_PATH;
  if (path.empty()) return;
  std::thread(publish_segment, path).detach();
}

}  // namespace pelkd
