// Simulated power cuts: the daemon's files live in a simulated file system that,
// at a cut, keeps only what was synced (a file's unsynced bytes go back to its last
// sync, torn in 32-byte pieces; a new name or a rename whose folder was never
// synced is undone). Contracts are served while the cut comes at a random storage
// operation; then the daemon starts again in-process, through the real loading code.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/clock/cache_file.hpp"
#include "pelkd/clock/contract_ledger.hpp"
#include "pelkd/core/files.hpp"
#include "pelkd/service/contract.hpp"

namespace pelkd {
namespace {

class PowerCutStorage : public Storage {
 public:
  explicit PowerCutStorage(std::uint64_t seed) : random_(seed) {}

  // The power goes off during the operation that many operations from now.
  void arm(long long operations) {
    std::lock_guard<std::mutex> hold(mutex_);
    countdown_ = operations;
  }
  bool dead() const { return dead_.load(); }
  void cut_now() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!dead_) cut_locked();
  }
  // Power is back: what survived the cut is the file system.
  void restore_power() {
    std::lock_guard<std::mutex> hold(mutex_);
    names_ = durable_names_ = survivors_;
    dead_ = false;
    countdown_ = -1;
  }

  PathKind kind_of(const std::string& path) override {
    std::lock_guard<std::mutex> hold(mutex_);
    enter(path);
    PathKind kind = names_.count(path) ? PathKind::kRegular : PathKind::kNone;
    leave();
    return kind;
  }
  void create(const std::string& path, const std::string& text, bool sync_data) override {
    std::lock_guard<std::mutex> hold(mutex_);
    enter(path);
    if (names_.count(path)) throw FileError(EEXIST, path);
    auto file = std::make_shared<File>();
    file->data = text;
    names_[path] = file;
    if (sync_data) sync(path, *file);
    leave();
  }
  void overwrite_synced(const std::string& path, std::size_t offset, std::string_view bytes) override {
    std::lock_guard<std::mutex> hold(mutex_);
    enter(path);
    auto it = names_.find(path);
    if (it == names_.end()) throw FileError(ENOENT, path);
    File& file = *it->second;
    if (file.data.size() < offset + bytes.size()) file.data.resize(offset + bytes.size(), '\0');
    file.data.replace(offset, bytes.size(), bytes);
    sync(path, file);
    leave();
  }
  void rename(const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> hold(mutex_);
    enter(to);
    auto it = names_.find(from);
    if (it == names_.end()) throw FileError(ENOENT, to);
    names_[to] = it->second;
    names_.erase(from);
    leave();
  }
  void remove(const std::string& path) override {
    std::lock_guard<std::mutex> hold(mutex_);
    enter(path);
    if (names_.erase(path) == 0) throw FileError(ENOENT, path);
    leave();
  }
  void sync_folder(const std::string& folder) override {
    std::lock_guard<std::mutex> hold(mutex_);
    enter(folder);
    before_sync(folder);
    durable_names_ = names_;
    leave();
  }
  std::optional<std::string> read(const std::string& path, std::size_t max_bytes) override {
    std::lock_guard<std::mutex> hold(mutex_);
    enter(path);
    auto it = names_.find(path);
    leave();
    if (it == names_.end()) return std::nullopt;
    if (it->second->data.size() > max_bytes) throw FileError(EFBIG, path);
    return it->second->data;
  }
  std::vector<std::string> names_in(const std::string& folder) override {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, file] : names_) {
      if (name.rfind(folder + "/", 0) == 0) names.push_back(name.substr(folder.size() + 1));
    }
    return names;
  }

 private:
  struct File {
    std::string data;    // what a reader sees
    std::string synced;  // what a cut leaves, torn
  };
  using Folder = std::map<std::string, std::shared_ptr<File>>;
  enum class CutPoint { kNone, kBefore, kBeforeSync, kAfter };

  // Every operation: fails once the power is off; the one the countdown hits picks
  // where in it the power goes.
  void enter(const std::string& path) {
    if (point_ != CutPoint::kNone) cut_locked();  // the hit operation ended in an error of its own
    if (dead_) throw FileError(EIO, path);
    if (countdown_ > 0 && --countdown_ == 0) {
      point_ = static_cast<CutPoint>(std::uniform_int_distribution<int>(1, 3)(random_));
    }
    if (point_ == CutPoint::kBefore) fail_now(path);
  }
  void before_sync(const std::string& path) {
    if (point_ == CutPoint::kBeforeSync) fail_now(path);
  }
  void sync(const std::string& path, File& file) {
    before_sync(path);
    file.synced = file.data;
  }
  void leave() {
    if (point_ != CutPoint::kNone) cut_locked();
  }
  [[noreturn]] void fail_now(const std::string& path) {
    cut_locked();
    throw FileError(EIO, path);
  }

  void cut_locked() {
    survivors_.clear();
    for (const auto& [name, file] : durable_names_) {
      auto kept = std::make_shared<File>();
      kept->data = kept->synced = torn(*file);
      survivors_[name] = kept;
    }
    dead_ = true;
    point_ = CutPoint::kNone;
  }

  // The synced bytes, with any 32-byte piece of the unsynced ones that happened to
  // reach the disk, and either length.
  std::string torn(const File& file) {
    if (file.data == file.synced) return file.synced;
    constexpr std::size_t kPiece = 32;
    std::string result = file.synced;
    result.resize(std::max(file.data.size(), file.synced.size()), '\0');
    std::bernoulli_distribution coin(0.5);
    for (std::size_t at = 0; at < file.data.size(); at += kPiece) {
      if (coin(random_)) result.replace(at, std::min(kPiece, file.data.size() - at), file.data, at, kPiece);
    }
    result.resize(coin(random_) ? file.data.size() : file.synced.size());
    return result;
  }

  std::mutex mutex_;
  std::mt19937_64 random_;
  Folder names_, durable_names_, survivors_;
  std::atomic<bool> dead_{false};
  long long countdown_ = -1;
  CutPoint point_ = CutPoint::kNone;
};

// A reply that records its contract as handed out when it is complete before the cut.
class RecordingReply : public ReplyWriter, public DeferredReply {
 public:
  explicit RecordingReply(const PowerCutStorage& disk) : disk_(disk) {}
  std::string& body() override { return body_; }
  void set_content_type(const char*) override {}
  std::shared_ptr<DeferredReply> defer() override {
    deferred_ = true;
    return std::shared_ptr<DeferredReply>(std::shared_ptr<void>(), this);
  }
  void send() override { ADD_FAILURE() << "a contract is sent rendered"; }
  void send_rendered(std::function<void(std::string& body)> render) override {
    render(body_);
    complete();
  }
  // The handed-out sequence, or 0 when the contract was unsafe or came after the cut.
  long long wait_handed_out() {
    if (!deferred_) complete();
    std::unique_lock<std::mutex> hold(mutex_);
    EXPECT_TRUE(changed_.wait_for(hold, std::chrono::seconds(10), [this] { return done_; }));
    return handed_out_;
  }

 private:
  void complete() {
    bool alive = !disk_.dead();
    // Two members of a compact document, found without parsing it whole.
    static constexpr std::string_view kSequence = "\"monotonic_sequence\":";
    bool safe = body_.find("\"safe_to_consume\":true") != std::string::npos;
    long long sequence = std::stoll(body_.substr(body_.find(kSequence) + kSequence.size()));
    std::lock_guard<std::mutex> hold(mutex_);
    if (alive && safe) handed_out_ = sequence;
    done_ = true;
    changed_.notify_all();
  }

  const PowerCutStorage& disk_;
  std::string body_;
  bool deferred_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  long long handed_out_ = 0;
};

class PowerCutTest : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    settings().STRUCTURED_LOGS = false;  // hundreds of thousands of contracts
    settings().CACHE_FILE = "/power/pelk_cache.json";
    set_storage(&disk_);
  }
  void TearDown() override {
    set_storage(nullptr);
    DaemonTest::TearDown();
  }

  // The start-up steps of the daemon that touch its files, in their order.
  void start_daemon() {
    {
      StateLock hold;
      _state = initial_state();
      resume_contract_sequence(0);  // a start: its mark file is read below
    }
    remove_temporary_leftovers(settings().CACHE_FILE);
    load_cache();
    load_contract_ledger();
  }

  // Serves up to count contracts, or until the power is off.
  std::vector<long long> client(int count) {
    std::vector<long long> handed_out;
    for (int i = 0; i < count && !disk_.dead(); ++i) {
      RecordingReply reply(disk_);
      contract(reply);
      if (long long sequence = reply.wait_handed_out()) handed_out.push_back(sequence);
    }
    return handed_out;
  }

  PowerCutStorage disk_{20261215};
};

TEST_F(PowerCutTest, NoSequenceTwiceAndEveryCacheFileLoadsAfterAnyCut) {
  constexpr int kMostCuts = 3000;
  constexpr int kFewestCuts = 20;  // made however slow the build (a sanitized one is far slower)
  constexpr auto kTimeLimit = std::chrono::seconds(4);
  // The first daemon has synced: its contracts are safe.
  _state.sync.cache = Json::parse(R"({"pelk_time":"2026-01-01T00:00:10.000000Z","utc_time":"2026-01-01T00:00:00.000000Z"})");
  _state.sync.last_ok = "2026-01-01T00:00:00.000000+00:00";
  _state.sync.last_api_latency_ms = 50.0;
  save_cache();

  std::mt19937_64 random(7);
  std::vector<long long> handed_out;
  long long highest = 0;
  int cuts = 0;
  auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  for (; cuts < kMostCuts && (cuts < kFewestCuts || std::chrono::steady_clock::now() < deadline); ++cuts) {
    start_daemon();
    ASSERT_FALSE(_state.error.last_error && _state.error.last_error->rfind("cache_load_error", 0) == 0)
        << "after cut " << cuts << ": " << *_state.error.last_error;
    ASSERT_GE(contract_sequence(), highest) << "after cut " << cuts << ": a handed-out number would come again";

    disk_.arm(std::uniform_int_distribution<long long>(1, 40)(random));
    // Now and then enough contracts to need a second block.
    int count = std::uniform_int_distribution<int>(0, 10)(random) == 0 ? 600 : 30;
    std::vector<long long> first, second;
    std::atomic<bool> clients_done{false};
    std::thread other([&] { second = client(count); });
    // Saves as good syncs do, so that cuts also fall among whole cache-file writes.
    std::thread refresher([&] {
      while (!clients_done.load() && !disk_.dead()) save_cache();
    });
    first = client(count);
    other.join();
    clients_done = true;
    refresher.join();
    disk_.cut_now();
    // The old process's threads finish their failing writes before power is back.
    close_contract_ledger();
    save_cache();
    disk_.restore_power();

    for (const auto* own : {&first, &second}) {
      handed_out.insert(handed_out.end(), own->begin(), own->end());
      for (long long sequence : *own) highest = std::max(highest, sequence);
    }
  }
  std::sort(handed_out.begin(), handed_out.end());
  auto repeated = std::adjacent_find(handed_out.begin(), handed_out.end());
  EXPECT_EQ(repeated, handed_out.end()) << "sequence " << *repeated << " handed out twice";
  // Thousands in an optimised build; a sanitized one gets through far fewer in the same time.
  EXPECT_GE(cuts, kFewestCuts);
  EXPECT_GT(handed_out.size(), static_cast<std::size_t>(cuts)) << "too few safe contracts";
  std::printf("%d power cuts, %zu safe contracts, highest sequence %lld\n", cuts, handed_out.size(), highest);
}

}  // namespace
}  // namespace pelkd
