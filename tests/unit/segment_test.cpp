// The shared segment under faults: readers hammering a writer that updates as
// fast as it can, a writer killed between a slot's fences, a restarted writer,
// hostile files at the path, and a suspend through the clock seam.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "pelkd/core/timestamps.hpp"
#include "pelkd/core/wake_event.hpp"
#include "pelkd/model/verdict.hpp"
#include "pelkd/service/segment.hpp"
#include "pelkd/service/segment_handoff.hpp"
#include "pelkd/service/segment_inputs.hpp"
#include "pelkd/service/segment_publisher.hpp"
#include "readers/pelk_time.h"

namespace pelkd {
namespace {

constexpr std::int64_t kSecond = 1000000000;
constexpr std::int64_t kScaleOffsetNs = 37 * kSecond;

// Update k's values carry k twice over, so that a record mixing two updates shows:
// PELK minus UTC is 37 s + k and the uncertainty is k ns (no sync, no offset).
SegmentInputs numbered_inputs(std::int64_t k) {
  SegmentInputs in;
  in.has_time = true;
  in.heartbeat_boot_ns = 5 * kSecond;
  // The anchor lies k ns before the heartbeat, so a read at boot second 5 adds k ns to both times.
  // For k = 3, UTC is the base second + 21 + 3 = 24 ns, and PELK is 37 s + 3 ns ahead of it.
  in.anchor_boot_ns = 5 * kSecond - k;
  in.anchor_utc_ns = 1767225600 * kSecond + 7 * k;
  in.anchor_pelk_ns = in.anchor_utc_ns + kScaleOffsetNs + k;
  in.base_uncertainty_ns = k;
  in.valid_until_boot_ns = 50 * kSecond;
  in.mode = PELK_TIME_LIVE;
  in.reason = segment_reason_code(Reason::kFreshSync);
  in.safe_to_consume = true;
  return in;
}

// Takes k from the update number, so it holds only for a writer that began with numbered_inputs(1)
// and raised k by one at each publish, and only for reads at boot second 5.
bool consistent(const pelk_time_reading& r) {
  auto k = static_cast<std::int64_t>(r.update);
  return r.pelk_ns - r.utc_ns == kScaleOffsetNs + k && r.uncertainty_ns == k &&
         r.utc_ns == 1767225600 * kSecond + 7 * k + k;
}

class SegmentTest : public testing::FileTest {
 protected:
  std::string path() const { return (dir_ / "contract").string(); }

  pelk_time_reader open_reader() {
    pelk_time_reader reader;
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that has
    // a result. The caller closes the reader.
    EXPECT_EQ(pelk_time_open(&reader, path().c_str()), PELK_TIME_OK);
    return reader;
  }
};

// One writer rewrites the slots without a pause while the readers check every record they accept.
// Giving up with EBUSY is allowed and counted apart; a record that mixes two updates, or any other
// error, counts as torn.
TEST_F(SegmentTest, ReadersOnEveryCoreNeverAcceptATornRecord) {
  SegmentWriter writer(path(), numbered_inputs(1));
  std::atomic<bool> done{false};
  // hardware_concurrency may return 0, so at least two readers run in any case.
  unsigned reader_count = std::max(2u, std::thread::hardware_concurrency());
  // Each thread touches only its own index, and the counts are read after the joins, so plain
  // longs suffice.
  std::vector<long> accepted(reader_count, 0), torn(reader_count, 0), busy(reader_count, 0);
  std::vector<std::thread> readers;
  for (unsigned i = 0; i < reader_count; ++i) {
    readers.emplace_back([&, i] {
      pelk_time_reader reader;
      // A reader that cannot open the segment leaves its accepted count at 0, which fails the
      // check at the end.
      if (pelk_time_open(&reader, path().c_str()) != PELK_TIME_OK) return;
      pelk_time_reading r;
      while (!done.load(std::memory_order_relaxed)) {
        int status = pelk_time_read_at(&reader, 5 * kSecond, &r);
        if (status == PELK_TIME_EBUSY) ++busy[i];
        else if (status != PELK_TIME_OK || !consistent(r)) ++torn[i];
        else ++accepted[i];
      }
      pelk_time_close(&reader);
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  // The constructor already wrote update 1, so k starts at 2 to stay equal to the update number.
  for (std::int64_t k = 2; k < 5000000 && std::chrono::steady_clock::now() < deadline; ++k) {
    writer.publish(numbered_inputs(k));
  }
  done = true;
  for (auto& reader : readers) reader.join();
  // Guards against an empty pass: without many updates the readers would hardly have met a write
  // in progress.
  EXPECT_GT(writer.updates(), 1000u);
  for (unsigned i = 0; i < reader_count; ++i) {
    EXPECT_EQ(torn[i], 0) << "reader " << i;
    EXPECT_GT(accepted[i], 0) << "reader " << i << " (" << busy[i] << " reads gave up)";
  }
}

TEST_F(SegmentTest, AReaderFollowsEveryUpdateThroughTheRecordItKeeps) {
  SegmentWriter writer(path(), numbered_inputs(1));
  pelk_time_reader reader = open_reader();
  pelk_time_reading r;
  // Read after one update (the other slot) and after two (the same slot, rewritten).
  std::int64_t published = 1;
  // The steps are 1 or 2 updates, so the newest record is sometimes in the other slot and
  // sometimes in the one last read.
  for (std::int64_t k : {1, 2, 4, 5, 7, 9}) {
    while (published < k) writer.publish(numbered_inputs(++published));
    // The later read is 1 ns on and must still extrapolate from the anchor: for update 5 the UTC
    // offsets are 40 and then 41 ns.
    for (std::int64_t later : {0, 1}) {  // the second read comes from the kept record
      ASSERT_EQ(pelk_time_read_at(&reader, 5 * kSecond + later, &r), PELK_TIME_OK);
      EXPECT_EQ(r.update, static_cast<std::uint64_t>(k));
      EXPECT_EQ(r.utc_ns, 1767225600 * kSecond + 8 * k + later) << "update " << k;
    }
  }
  pelk_time_close(&reader);
}

// Stops the writer half-way through a slot and tells the parent over fd 3's pipe.
int pause_pipe = -1;
void stop_mid_slot() {
  char byte = 1;
  // If the write fails, the child exits instead of waiting for a signal, and the parent's
  // WIFSIGNALED check reports it. The exit with 4, for a pause that never came, shows up the same
  // way.
  if (::write(pause_pipe, &byte, 1) != 1) _exit(3);
  while (true) ::pause();
}

// The child finishes updates 1 and 2 and is killed inside update 3. The reader must fall back to
// update 2, and once no heartbeat follows, stop calling it safe.
TEST_F(SegmentTest, WriterKilledMidUpdateLeavesTheOtherSlotThenAStaleHeartbeat) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause_pipe = pipe_ends[1];
    SegmentWriter writer(path(), numbered_inputs(1));
    writer.publish(numbered_inputs(2));
    // The pause is set only after update 2, so that a complete record exists for the reader to
    // fall back on.
    set_segment_test_pause(stop_mid_slot);
    writer.publish(numbered_inputs(3));
    _exit(4);
  }
  ::close(pipe_ends[1]);
  // With the parent's write end closed, a child that dies early ends this poll by a hang-up
  // instead of using up the 10 s.
  pollfd ready{pipe_ends[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the writer never reached its pause";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipe_ends[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  pelk_time_reader reader = open_reader();
  const std::uint64_t* words = reinterpret_cast<const std::uint64_t*>(reader.base);
  // Updates alternate between the slots and update 1 goes to the second, so update 3 does too. An
  // odd sequence marks a slot whose write has begun but not ended.
  EXPECT_EQ(words[PELK_TIME_HEADER_BYTES / 8 + PELK_TIME_SLOT_WORDS + PELK_TIME_W_SLOT_SEQUENCE] % 2, 1u)
      << "update 3's slot is torn";
  pelk_time_reading r;
  ASSERT_EQ(pelk_time_read_at(&reader, 5 * kSecond, &r), PELK_TIME_OK);
  EXPECT_EQ(r.update, 2u);
  EXPECT_TRUE(consistent(r));
  EXPECT_TRUE(r.safe_to_consume);
  // At second 9 the heartbeat of second 5 is 4 s old, while the validity runs to second 50. So
  // staleness is the only reason expected.
  ASSERT_EQ(pelk_time_read_at(&reader, 9 * kSecond, &r), PELK_TIME_OK);
  EXPECT_FALSE(r.safe_to_consume);
  EXPECT_EQ(r.unsafe_because, PELK_TIME_UNSAFE_STALE_HEARTBEAT);
  pelk_time_close(&reader);
}

TEST_F(SegmentTest, AReaderFollowsTheSegmentOfARestartedWriter) {
  auto first = std::make_unique<SegmentWriter>(path(), numbered_inputs(1));
  pelk_time_reader reader = open_reader();
  pelk_time_reading r;
  ASSERT_EQ(pelk_time_read_at(&reader, 5 * kSecond, &r), PELK_TIME_OK);
  EXPECT_EQ(r.uncertainty_ns, 1);
  // The first writer goes before the second starts, but the reader stays open: its next read has
  // to find the new segment without a call to open.
  first.reset();
  SegmentWriter second(path(), numbered_inputs(40));
  ASSERT_EQ(pelk_time_read_at(&reader, 5 * kSecond, &r), PELK_TIME_OK);
  EXPECT_EQ(r.uncertainty_ns, 40) << "the reader still reads the superseded segment";
  EXPECT_TRUE(r.safe_to_consume);
  // The temporary file that carries the process id must not remain beside the segment.
  EXPECT_EQ(::access((path() + ".new-" + std::to_string(::getpid())).c_str(), F_OK), -1);
  pelk_time_close(&reader);
}

TEST_F(SegmentTest, HostileFilesAtThePathGiveAClearCode) {
  { SegmentWriter writer(path(), numbered_inputs(1)); }
  std::string whole = read_text(path());
  std::string wrong_major = whole;
  wrong_major[8] = 9;
  std::string bad_values = whole;
  // Update 1 lives in the second slot: a growth far too large, under a checksum that fits.
  std::size_t second_slot = PELK_TIME_HEADER_BYTES + 8 * PELK_TIME_SLOT_WORDS;
  // On a little-endian machine byte 7 is the highest of the word, so 0x7f makes the value huge yet
  // still positive.
  bad_values[second_slot + 8 * PELK_TIME_W_GROWTH_PS_PER_S + 7] = 0x7f;
  std::uint64_t* slot = reinterpret_cast<std::uint64_t*>(bad_values.data() + second_slot);
  slot[PELK_TIME_W_CHECKSUM] = pelk_time_checksum(slot, PELK_TIME_SLOT_WORDS);
  // What the file starts with counts as well as its length: "abc" is too short but is reported as
  // foreign, while the first 100 bytes of a real segment are reported as a wrong size.
  struct Case {
    const char* name;
    std::string content;
    int expected;
  } cases[] = {
      {"empty", "", PELK_TIME_ESIZE},
      {"truncated", whole.substr(0, 100), PELK_TIME_ESIZE},
      {"oversized", whole + std::string(4096, '\0'), PELK_TIME_ESIZE},
      {"foreign text", std::string(200, 'x'), PELK_TIME_EFOREIGN},
      {"tiny", "abc", PELK_TIME_EFOREIGN},
      {"unknown major", wrong_major, PELK_TIME_EVERSION},
      {"values out of range", bad_values, PELK_TIME_EVALUE},
  };
  for (const auto& c : cases) {
    write_text(path(), c.content);
    pelk_time_reader reader;
    int status = pelk_time_open(&reader, path().c_str());
    pelk_time_reading r;
    // Out-of-range values may come to light only when a slot is read, so a successful open is
    // followed by a read and either status may match.
    if (status == PELK_TIME_OK) status = pelk_time_read_at(&reader, 5 * kSecond, &r);
    EXPECT_EQ(status, c.expected) << c.name;
    // This also runs after a failed open, so pelk_time_open must leave the reader in a state that
    // pelk_time_close accepts.
    pelk_time_close(&reader);
  }
  pelk_time_reader reader;
  EXPECT_EQ(pelk_time_open(&reader, (dir_ / "missing").c_str()), PELK_TIME_ENOENT);
  EXPECT_EQ(pelk_time_open(&reader, dir_.c_str()), PELK_TIME_EFOREIGN);
}

TEST_F(SegmentTest, EveryContractModeAndReasonHasTheCodeOfItsText) {
  // The casts need both enums to run from 0 without gaps up to their counts. A new value whose
  // code or text does not match fails here.
  for (int m = 0; m < kContractModeCount; ++m) {
    auto mode = static_cast<ContractMode>(m);
    EXPECT_STREQ(pelk_time_mode_name(segment_mode_code(mode)), contract_mode_text(mode));
  }
  for (int r = 0; r < kReasonCount; ++r) {
    auto reason = static_cast<Reason>(r);
    EXPECT_STREQ(pelk_time_reason_name(segment_reason_code(reason)), reason_text(reason));
  }
}

TEST_F(SegmentTest, ASuspendThroughTheClockSeamGrowsTheUncertainty) {
  _state.sync.cache = Json::parse(R"({"pelk_time":"2026-01-01T00:00:37.000000Z"})");
  _state.clock.anchor_pelk_epoch = testing::kT + 37.0;
  _state.clock.anchor_utc_epoch = testing::kT;
  _state.clock.anchor_mono = 1000.0;
  _state.sync.last_ok = utcnow_iso();
  _state.sync.last_ok_mono = 1000.0;
  _state.sync.last_api_latency_ms = 50.0;
  testing::publish_test_state();
  SegmentWriter writer(path(), segment_inputs(published_state(), testing::at_boot(1000.0), settings()));
  pelk_time_reader reader = open_reader();
  pelk_time_reading before, asleep, after;
  ASSERT_EQ(pelk_time_read_at(&reader, 1000 * kSecond, &before), PELK_TIME_OK);
  EXPECT_EQ(before.pelk_ns, (1767225600LL + 37) * kSecond);
  // The uncertainty starts as the 50 ms latency of the last sync, in nanoseconds.
  EXPECT_EQ(before.uncertainty_ns, 50000000);
  EXPECT_TRUE(before.safe_to_consume);
  EXPECT_STREQ(pelk_time_mode_name(before.mode), contract_mode_text(ContractMode::kLive));

  // An hour asleep: both clocks move on; the record read before the daemon wakes
  // already shows the growth (100 ms an hour, rounded up) and is no longer safe.
  set_mono(4600.0);
  // Both clocks move by the same 3600 s, so the wall clock shows no step against the monotonic
  // one.
  set_wall(testing::kT + 3600.0);
  ASSERT_EQ(pelk_time_read_at(&reader, 4600 * kSecond, &asleep), PELK_TIME_OK);
  // 50000000 ns at the start + 100000000 ns for the hour + 1 ns from rounding up.
  EXPECT_EQ(asleep.uncertainty_ns, 150000001);
  EXPECT_EQ(asleep.pelk_ns, (1767225600LL + 37 + 3600) * kSecond);
  EXPECT_EQ(asleep.unsafe_because, PELK_TIME_UNSAFE_STALE_HEARTBEAT | PELK_TIME_UNSAFE_EXPIRED);

  // No new sample has come: the same published state is evaluated an hour later. The heartbeat is
  // fresh again, but the uncertainty keeps its growth and the mode turns to holdover.
  writer.publish(segment_inputs(published_state(), testing::at_boot(4600.0), settings()));
  ASSERT_EQ(pelk_time_read_at(&reader, 4600 * kSecond, &after), PELK_TIME_OK);
  EXPECT_EQ(after.uncertainty_ns, 150000001);
  EXPECT_TRUE(after.safe_to_consume);
  EXPECT_STREQ(pelk_time_mode_name(after.mode), contract_mode_text(ContractMode::kHoldover));
  pelk_time_close(&reader);
}

TEST_F(SegmentTest, TheNextWriteComesAsASafeVerdictRunsOutOrAtTheHeartbeat) {
  struct Row {
    const char* name;
    bool safe;
    std::int64_t valid_for_ns;  // from the write
    double wait_sec;
  };
  // A safe verdict with time left waits for the shorter of that time and the 1 s heartbeat:
  // 300000000 ns gives 0.3 s, 45 s gives 1.0. One that has already run out waits the full second,
  // as a wait of 0 would make the writer write again at once.
  for (const Row& r : std::vector<Row>{{"safe, running out within the heartbeat", true, 300000000, 0.3},
                                       {"safe, running out later", true, 45 * kSecond, 1.0},
                                       {"safe for its own microsecond only", true, 1000, 1e-6},
                                       {"run out when written", true, 0, 1.0},
                                       {"unsafe", false, 1000, 1.0}}) {
    SegmentInputs in = numbered_inputs(1);
    in.safe_to_consume = r.safe;
    in.valid_until_boot_ns = in.heartbeat_boot_ns + r.valid_for_ns;
    EXPECT_DOUBLE_EQ(wait_after_write_sec(in), r.wait_sec) << r.name;
  }
}

// A reader queued while the daemon has no descriptor left stays queued: the handoff
// thread waits for descriptors instead of spinning on the readable listener, answers
// the reader once they are free, and still stops at once.
TEST_F(SegmentTest, TheHandoffWaitsWithoutSpinningWhileNoDescriptorIsLeft) {
  SegmentHandoff handoff(path());
  WakeEvent stopping;
  std::atomic<bool> started{false};
  // Started before the descriptors run out, which the sanitizers' checks need too.
  std::thread serving([&] {
    started = true;
    handoff.serve(stopping);
  });
  for (int i = 0; i < 5000 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  clockid_t serving_cpu{};
  // This clock counts the CPU time of the handoff thread alone, so load from other threads does
  // not disturb the measurement.
  ASSERT_EQ(::pthread_getcpuclockid(serving.native_handle(), &serving_cpu), 0);
  timespec before{}, after{};
  // The client's socket is made before the limit falls; connecting it later takes no further
  // descriptor in the client.
  int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (path() + kHandoffSuffix).c_str(), sizeof address.sun_path - 1);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Only the soft limit is lowered. With the hard limit kept, the old value can be restored
  // without privileges.
  const rlimit few{64, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  std::vector<int> taken;
  // Duplicates fill the free numbers below 64 until dup fails, which leaves accept nothing to
  // return.
  for (int fd; taken.size() < 64 && (fd = ::dup(client)) >= 0;) taken.push_back(fd);
  ::clock_gettime(serving_cpu, &before);
  // The connect succeeds although nobody can accept it, because the kernel queues it in the
  // listener's backlog.
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::clock_gettime(serving_cpu, &after);
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // A thread spinning on the readable listener would use close to the whole 300 ms, well above the
  // bound of 100.
  EXPECT_LT((after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000, 100)
      << "CPU ms of the handoff thread in 300 ms";
  pollfd answered{client, POLLIN, 0};
  // The reader connected while descriptors were short and does not try again, so an answer shows
  // that its place in the queue was kept.
  EXPECT_EQ(::poll(&answered, 1, 5000), 1);
  stopping.set();
  serving.join();
  ::close(client);
}

}  // namespace
}  // namespace pelkd
