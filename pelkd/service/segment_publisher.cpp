#include "pelkd/service/segment_publisher.hpp"

#include <exception>
#include <optional>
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
constexpr double kHeartbeatSec = 1.0;

void publish_segment(const std::string& path) {
  std::optional<SegmentWriter> writer;
  try {
    writer.emplace(path, current_segment_inputs());
  } catch (const std::exception& e) {
    json_log(kSegmentUnavailable, "WARN", {{"path", path}, {"error", e.what()}});
    return;
  }
  while (!_shutdown.load()) {
    wait_for_publication(kHeartbeatSec);
    writer->publish(current_segment_inputs());
  }
}

}  // namespace

void start_segment_publisher() {
  const std::string& path = settings().SEGMENT_PATH;
  if (path.empty()) return;
  std::thread(publish_segment, path).detach();
}

}  // namespace pelkd
