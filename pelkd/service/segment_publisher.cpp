#include "pelkd/service/segment_publisher.hpp"

#include <atomic>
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

constexpr double kHeartbeatSec = 1.0;

std::atomic<bool> segment_written{false};

void publish_segment(const std::string& path) {
  std::optional<SegmentWriter> writer;
  try {
    writer.emplace(path, current_segment_inputs());
  } catch (const std::exception& e) {
    json_log(Event::kSegmentUnavailable, "WARN", {{"path", path}, {"error", e.what()}});
    return;
  }
  segment_written.store(true);
  while (!_shutdown.load()) {
    wait_for_publication(kHeartbeatSec);
    writer->publish(current_segment_inputs());
  }
}

}  // namespace

std::optional<bool> segment_published() {
  if (settings().SEGMENT_PATH.empty()) return std::nullopt;
  return segment_written.load();
}

void start_segment_publisher() {
  const std::string& path = settings().SEGMENT_PATH;
  if (path.empty()) return;
  std::thread(publish_segment, path).detach();
}

}  // namespace pelkd
