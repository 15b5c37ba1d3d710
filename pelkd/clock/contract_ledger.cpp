#include "pelkd/clock/contract_ledger.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/daemon_state.hpp"
#include "pelkd/clock/save_failures.hpp"
#include "pelkd/core/clock_seam.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/core/json.hpp"
#include "pelkd/core/settings.hpp"
#include "pelkd/core/signal_free_thread.hpp"
#include "pelkd/core/wake_event.hpp"

namespace pelkd {
namespace {

inline constexpr const char* kMarkFileSuffix = ".reserved";
// Two slots in separate 4 KiB blocks: a torn write of one never reaches the other.
inline constexpr std::size_t kSlotOffsets[2] = {0, 4096};
inline constexpr std::size_t kSlotBytes = 128;
inline constexpr std::size_t kMarkFileBytes = kSlotOffsets[1] + kSlotBytes;
inline constexpr std::size_t kLargestMarkFileBytes = 65536;
// A block lasts about a second at the rate seen since the previous reservation, and
// the next one is reserved once half of it is used. The smallest block keeps a
// slow client from syncing for every few contracts; the largest bounds the gap
// that a crash leaves.
inline constexpr double kReservationIntervalSec = 1.0;
inline constexpr double kShortestRateWindowSec = 0.25;
inline constexpr long long kSmallestBlock = 512;
inline constexpr long long kLargestBlock = 1LL << 22;
// The reservation thread has nothing to do without a wake-up; it looks again now and then.
inline constexpr double kIdleWaitSec = 60.0;

struct Mark {
  unsigned long long generation = 0;
  long long value = 0;
};

// FNV-1a over the generation and the mark: enough to tell a torn or damaged slot.
unsigned long long mark_checksum(const Mark& mark) {
  unsigned long long hash = 14695981039346656037ULL;
  for (unsigned long long word : {mark.generation, static_cast<unsigned long long>(mark.value)}) {
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (word >> (8 * byte)) & 0xff;
      hash *= 1099511628211ULL;
    }
  }
  return hash;
}

// One slot's line; always the same length.
std::string slot_line(const Mark& mark) {
  char line[kSlotBytes];
  int length = std::snprintf(line, sizeof line, "pelkd sequence mark generation=%020llu mark=%020lld checksum=%016llx\n",
                             mark.generation, mark.value, mark_checksum(mark));
  return std::string(line, static_cast<std::size_t>(length));
}

std::optional<Mark> parse_slot(const std::string& file, std::size_t offset) {
  if (file.size() <= offset) return std::nullopt;
  std::string slot = file.substr(offset, kSlotBytes);
  Mark mark;
  if (std::sscanf(slot.c_str(), "pelkd sequence mark generation=%llu mark=%lld", &mark.generation, &mark.value) != 2) {
    return std::nullopt;
  }
  if (mark.value < 0 || mark.value > kMaxStoredCount || slot.rfind(slot_line(mark), 0) != 0) return std::nullopt;
  return mark;
}

// The whole file: the mark in its generation's slot, the other slot empty.
std::string mark_file_text(const Mark& mark) {
  std::string text(kMarkFileBytes, '\n');
  text.replace(kSlotOffsets[mark.generation % 2], slot_line(mark).size(), slot_line(mark));
  return text;
}

struct StoredMark {
  Mark mark;
  bool in_place = false;  // both slots have their room: the next mark is written in place
};

// The newest valid slot; absent without a file. Throws when no slot is valid.
std::optional<StoredMark> read_mark_file(const std::string& path) {
  auto text = read_file_if_exists(path, kLargestMarkFileBytes);
  if (!text) return std::nullopt;
  std::optional<Mark> newest;
  for (std::size_t offset : kSlotOffsets) {
    auto mark = parse_slot(*text, offset);
    if (mark && (!newest || mark->generation > newest->generation)) newest = mark;
  }
  if (!newest) throw std::runtime_error("sequence mark file '" + path + "' holds no valid mark");
  return StoredMark{*newest, text->size() >= kMarkFileBytes};
}

// Writes and syncs the mark: in place into its slot, or as a whole new file (synced
// replacement) when the file is not known to have its two slots.
void write_mark(const std::string& path, const Mark& mark, bool in_place) {
  if (in_place) {
    try {
      storage().overwrite_synced(path, kSlotOffsets[mark.generation % 2], slot_line(mark));
      return;
    } catch (const FileError& e) {
      if (e.error != ENOENT) throw;
    }
  }
  replace_file(path, mark_file_text(mark), Durability::kSynced);
}

// The live ledger: set by its constructor, before any thread that uses it starts,
// and cleared by its destructor, after they have stopped.
std::atomic<ContractLedger::Books*> live_ledger{nullptr};

ContractLedger::Books& ledger() { return *live_ledger.load(); }

}  // namespace

class ContractLedger::Books {
 public:
  // A planned write of the mark file.
  struct Reservation {
    Mark mark;
    bool in_place = false;
    std::string path;
    std::uint64_t epoch = 0;
  };

  Books();
  ~Books();

  long long last() const { return last_.load(); }
  SequenceHandout take() REQUIRES(_lock);
  void wait(long long number, CoverWaiter waiter) REQUIRES(_lock);
  void restore(long long stored) REQUIRES(_lock);
  void resume(long long stored) REQUIRES(_lock);
  void load() EXCLUDES(_lock);
  // Stops handing out numbers once no reservation is in flight; returns the lowered mark to write.
  Reservation stop() EXCLUDES(_lock);
  void close() EXCLUDES(_lock);

 private:
  bool due() const REQUIRES(_lock);
  void wake_if_due() REQUIRES(_lock);
  Reservation plan() REQUIRES(_lock);
  void run() EXCLUDES(_lock);
  // Writes a planned mark, then covers (or, when the write failed, refuses) the waiters.
  void reserve(const Reservation& reservation) EXCLUDES(_lock);
  std::vector<CoverWaiter> finish(const Reservation& reservation, bool written) REQUIRES(_lock);

  // Atomic, written under _lock: the cache-file snapshot and /metrics read it without.
  std::atomic<long long> last_{0};
  long long covered_ GUARDED_BY(_lock) = 0;  // the highest number a synced mark covers in this process
  long long low_water_ GUARDED_BY(_lock);
  unsigned long long generation_ GUARDED_BY(_lock) = 0;
  bool in_place_ GUARDED_BY(_lock) = false;  // the mark file is known to have both slots
  bool in_flight_ GUARDED_BY(_lock) = false;
  bool failing_ GUARDED_BY(_lock) = false;  // the last reservation failed: the next is made only for a waiter
  bool closed_ GUARDED_BY(_lock) = false;
  // The sequence is not known yet (no start has set it), or a start resumed from the
  // cache file and the mark file is still to be read: a reservation before that
  // could replace a higher mark with a lower one.
  bool awaiting_mark_ GUARDED_BY(_lock) = true;
  bool ending_ GUARDED_BY(_lock) = false;  // the destructor runs: the thread returns
  std::uint64_t epoch_ GUARDED_BY(_lock) = 0;  // a restore makes a reservation planned before it count for nothing
  double rate_since_mono_ GUARDED_BY(_lock) = 0.0;  // boot clock
  long long rate_since_number_ GUARDED_BY(_lock) = 0;
  std::deque<std::pair<long long, CoverWaiter>> waiters_ GUARDED_BY(_lock);  // in sequence order
  std::condition_variable_any settled_;  // a reservation ended; waited on with _lock
  WakeEvent wake_;                       // its own lock
  SaveFailures failures_;                // atomic inside; takes _lock itself
  std::thread thread_;  // last: started by the constructor, once the members it reads are set
};

ContractLedger::ContractLedger() : books_(std::make_unique<Books>()) { live_ledger.store(books_.get()); }

ContractLedger::~ContractLedger() {
  books_.reset();
  live_ledger.store(nullptr);
}

ContractLedger::Books::Books()
    : low_water_(kSmallestBlock / 2),
      failures_(kCacheSaveErrorPrefix, Event::kCacheSaveFailed),
      thread_(start_signal_free_thread([this] { run(); })) {}

ContractLedger::Books::~Books() {
  {
    StateLock hold(StateLock::kNoPublish);
    ending_ = true;
  }
  wake_.set();
  thread_.join();
}

SequenceHandout ContractLedger::Books::take() {
  long long last = last_.load();
  // At the bound the sequence stays where it is: a number that wrapped or lost
  // precision in the file would come again.
  if (last >= kMaxStoredCount) return {last, true, true};
  if (closed_) return {last + 1, false, false};
  last_.store(last + 1);
  SequenceHandout handout{last + 1, false, last + 1 <= covered_};
  wake_if_due();
  return handout;
}

void ContractLedger::Books::wait(long long number, CoverWaiter waiter) {
  waiters_.emplace_back(number, std::move(waiter));
  wake_if_due();
}

void ContractLedger::Books::restore(long long stored) {
  ++epoch_;
  last_.store(stored);
  covered_ = stored;
  low_water_ = kSmallestBlock / 2;
  generation_ = 0;
  in_place_ = failing_ = closed_ = awaiting_mark_ = false;
  waiters_.clear();
  rate_since_mono_ = mono_now();
  rate_since_number_ = stored;
}

void ContractLedger::Books::resume(long long stored) {
  restore(stored);
  awaiting_mark_ = true;
}

bool ContractLedger::Books::due() const {
  if (closed_ || awaiting_mark_ || in_flight_ || covered_ >= kMaxStoredCount) return false;
  if (!waiters_.empty()) return true;
  return !failing_ && covered_ - last_.load() < low_water_;
}

void ContractLedger::Books::wake_if_due() {
  if (due()) wake_.set();
}

ContractLedger::Books::Reservation ContractLedger::Books::plan() {
  double now = mono_now();
  double window = std::max(now - rate_since_mono_, kShortestRateWindowSec);
  double wanted = static_cast<double>(last_.load() - rate_since_number_) / window * kReservationIntervalSec;
  auto block = static_cast<long long>(
      std::clamp(wanted, static_cast<double>(kSmallestBlock), static_cast<double>(kLargestBlock)));
  rate_since_mono_ = now;
  rate_since_number_ = last_.load();
  low_water_ = block / 2;
  in_flight_ = true;
  Mark mark{generation_ + 1, std::min(std::max(covered_, last_.load()) + block, kMaxStoredCount)};
  return {mark, in_place_, sequence_mark_path(), epoch_};
}

void ContractLedger::Books::run() {
  // It looks after a wake-up (a handout that finds a reservation due, a waiter, the
  // load at a start, the end), at the idle timeout, and again after each reservation.
  for (bool reserved = false;;) {
    if (!reserved) {
      wake_.wait(kIdleWaitSec);
      wake_.clear();
    }
    std::optional<Reservation> reservation;
    {
      StateLock hold(StateLock::kNoPublish);
      if (ending_) return;
      if (due()) reservation = plan();
    }
    reserved = reservation.has_value();
    if (reserved) reserve(*reservation);
  }
}

void ContractLedger::Books::reserve(const Reservation& reservation) {
  std::string error;
  try {
    write_mark(reservation.path, reservation.mark, reservation.in_place);
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::vector<CoverWaiter> answered;
  {
    StateLock hold;
    answered = finish(reservation, error.empty());
  }
  // The outcome is recorded (last_error, the streak's line) before the replies leave, so
  // that a client told "state_degraded" finds the failure already reported.
  if (error.empty()) {
    failures_.succeeded();
  } else {
    failures_.failed(error);
  }
  for (CoverWaiter& waiter : answered) waiter.send();
}

std::vector<CoverWaiter> ContractLedger::Books::finish(const Reservation& reservation, bool written) {
  in_flight_ = false;
  settled_.notify_all();
  std::vector<CoverWaiter> answered;
  if (reservation.epoch != epoch_ || closed_) return answered;
  failing_ = !written;
  if (written) {
    covered_ = std::max(covered_, reservation.mark.value);
    generation_ = reservation.mark.generation;
    in_place_ = true;
  }
  // The waiters the new mark covers, or every one when the mark could not be written.
  while (!waiters_.empty() && (!written || waiters_.front().first <= covered_)) {
    waiters_.front().second.decide(written);
    answered.push_back(std::move(waiters_.front().second));
    waiters_.pop_front();
  }
  return answered;
}

void ContractLedger::Books::load() {
  std::string path = sequence_mark_path();
  remove_temporary_leftovers(path);
  std::optional<StoredMark> stored;
  std::string error;
  try {
    stored = read_mark_file(path);
  } catch (const std::exception& e) {
    error = e.what();
  }
  {
    StateLock hold;
    if (stored) {
      long long resume = std::max(last_.load(), stored->mark.value);
      last_.store(resume);
      covered_ = rate_since_number_ = resume;
      generation_ = stored->mark.generation;
      in_place_ = stored->in_place;
    }
    awaiting_mark_ = false;
  }
  // The first block is reserved at once, before the first contract asks.
  wake_.set();
  if (!error.empty()) report_cache_load_failure(error);
}

ContractLedger::Books::Reservation ContractLedger::Books::stop() {
  StateLock hold(StateLock::kNoPublish);
  closed_ = true;
  // The wait lets go of _lock and takes it again, as a hold of it would.
  while (in_flight_) settled_.wait(_lock);
  return {{generation_ + 1, last_.load()}, in_place_, sequence_mark_path(), epoch_};
}

void ContractLedger::Books::close() {
  // Nothing reserves once stopped: the lowered mark is the last write of the mark file.
  Reservation lowered = stop();
  std::string error;
  try {
    write_mark(lowered.path, lowered.mark, lowered.in_place);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    failures_.failed(error);
    return;
  }
  StateLock hold(StateLock::kNoPublish);
  generation_ = lowered.mark.generation;
}

long long contract_sequence() { return ledger().last(); }

SequenceHandout take_contract_sequence() { return ledger().take(); }

void wait_for_cover(long long number, CoverWaiter waiter) { ledger().wait(number, std::move(waiter)); }

void restore_contract_sequence(long long stored) { ledger().restore(stored); }

void resume_contract_sequence(long long stored) { ledger().resume(stored); }

void load_contract_ledger() { ledger().load(); }

void stop_contract_ledger() { ledger().stop(); }

void close_contract_ledger() { ledger().close(); }

std::string sequence_mark_path() { return settings().CACHE_FILE + kMarkFileSuffix; }

}  // namespace pelkd
