#include "pelkd/service/segment_publisher.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/log.hpp"
#include "pelkd/core/publication_watch.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/service/coarse_clock_lag.hpp"
#include "pelkd/service/segment.hpp"
#include "pelkd/service/segment_handoff.hpp"
#include "pelkd/service/segment_inputs.hpp"

namespace pelkd {

SegmentInputs current_segment_inputs() { return segment_inputs(published_state(), read_instant(), settings()); }

namespace {

constexpr double kHeartbeatSec = 1.0;

std::atomic<bool> segment_written{false};

// The values of a write, with the coarse clocks' allowance after a sample of their lag.
SegmentInputs inputs_with_lag(CoarseClockLag& lag) {
  SegmentInputs in = current_segment_inputs();
  in.coarse_lag_ns = lag.allowance_ns(in.heartbeat_boot_ns, sample_coarse_clock_lag_ns());
  return in;
}

// Creates the segment into writer, or logs why it cannot when that differs from
// last_problem, the reason logged before (empty once it was created).
void open_segment(const std::string& path, std::unique_ptr<SegmentWriter>& writer, std::string& last_problem,
                  CoarseClockLag& lag) {
  try {
    writer = std::make_unique<SegmentWriter>(path, inputs_with_lag(lag));
    segment_written.store(true);
    if (!last_problem.empty()) json_log(Event::kSegmentAvailable, "INFO", {{"path", path}});
    last_problem.clear();
  } catch (const std::exception& e) {
    segment_written.store(false);
    if (e.what() != last_problem) {
      json_log(Event::kSegmentUnavailable, "WARN", {{"path", path}, {"error", e.what()}, {"retry_sec", kHeartbeatSec}});
    }
    last_problem = e.what();
  }
}

// The handoff, or none when its socket cannot be made: readers then map the file.
std::unique_ptr<SegmentHandoff> open_handoff(const std::string& path) {
  try {
    return std::make_unique<SegmentHandoff>(path);
  } catch (const std::exception& e) {
    json_log(Event::kSegmentHandoffUnavailable, "WARN", {{"path", path + kHandoffSuffix}, {"error", e.what()}});
    return nullptr;
  }
}

}  // namespace

double wait_after_write_sec(const SegmentInputs& written) {
  double left_sec = static_cast<double>(written.valid_until_boot_ns - written.heartbeat_boot_ns) / 1e9;
  if (!written.safe_to_consume || !(left_sec > 0.0)) return kHeartbeatSec;
  return std::min(kHeartbeatSec, left_sec);
}

void publish_segment(const std::string& path, const WakeEvent& stopping) {
  std::unique_ptr<SegmentHandoff> handoff = open_handoff(path);
  // Answers readers on a thread of its own, joined below, before the handoff goes.
  std::thread answering;
  if (handoff) answering = std::thread([&handoff, &stopping] { handoff->serve(stopping); });
  std::unique_ptr<SegmentWriter> writer;
  std::string last_problem;
  CoarseClockLag lag(coarse_clock_resolution_ns());
  while (!stopping.is_set()) {
    double wait_sec = kHeartbeatSec;
    if (writer && writer->still_at(path)) {
      SegmentInputs written = inputs_with_lag(lag);
      writer->publish(written);
      wait_sec = wait_after_write_sec(written);
    } else {
      std::unique_ptr<SegmentWriter> replaced = std::move(writer);
      if (replaced) {
        json_log(Event::kSegmentReplaced, "WARN",
                 {{"path", path}, {"message", "the segment file was removed or replaced; publishing a new one"}});
      }
      open_segment(path, writer, last_problem, lag);
      if (handoff) handoff->offer(writer ? writer->shared_memory() : -1);
      // After the new one is offered, so that readers that follow the mark find it.
      if (replaced) replaced->supersede();
    }
    wait_for_publication(wait_sec);
  }
  if (answering.joinable()) answering.join();
}

SegmentStatus segment_status() {
  if (settings().SEGMENT_PATH.empty()) return SegmentStatus::kOff;
  return segment_written.load() ? SegmentStatus::kPublished : SegmentStatus::kUnavailable;
}

std::optional<bool> segment_published() {
  SegmentStatus status = segment_status();
  if (status == SegmentStatus::kOff) return std::nullopt;
  return status == SegmentStatus::kPublished;
}

std::string_view segment_status_text() { return kSegmentStatusTexts[static_cast<int>(segment_status())]; }

}  // namespace pelkd
