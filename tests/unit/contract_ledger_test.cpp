#include "pelkd/clock/contract_ledger.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "pelkd/service/contract.hpp"

namespace pelkd {
namespace {

class ContractLedgerTest : public testing::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    settings().CACHE_FILE = (dir_ / "pelk_cache.json").string();
  }

  // A start as the daemon makes it, with the cache file's stored sequence.
  void start(long long stored) {
    testing::restore_sequence(stored);
    load_contract_ledger();
  }

  // Waits, a few seconds at most, until the mark file holds mark.
  bool await_mark(long long mark) {
    for (int i = 0; i < 1000 && testing::marked_sequence() != mark; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return testing::marked_sequence() == mark;
  }

  // Overwrites the line of the slot at offset with garbage, as a torn write would leave it.
  void spoil_slot(std::size_t offset) {
    std::fstream file(sequence_mark_path(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset + 40));
    file << "####";
  }
};

// The start resumes above the larger of the stored sequence and the newest intact
// mark; an orderly stop brings the mark down to the last number handed out.
TEST_F(ContractLedgerTest, StartResumesAboveTheStoredSequenceAndTheNewestIntactMark) {
  struct Case {
    const char* name;
    long long stored;
    std::vector<std::size_t> spoilt_slots;
    long long resumed;
    bool load_error;
  } cases[] = {
      {"clean stop: no gap", 3, {}, 3, false},
      {"stored sequence above the mark", 5000, {}, 5000, false},
      {"cache file lost", 0, {}, 3, false},
      // The lowered mark (generation 2) is in the slot at 0, the first block's (1) at 4096.
      {"newest slot torn: the one before still covers", 0, {0}, 512, false},
      {"both slots spoilt: a load error", 7, {0, 4096}, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sequence_mark_path());
    start(0);
    ASSERT_TRUE(await_mark(512)) << "the first block is reserved at start";
    for (int i = 0; i < 3; ++i) testing::call_handler(contract);
    EXPECT_EQ(contract_sequence(), 3);
    close_contract_ledger();
    EXPECT_EQ(testing::marked_sequence(), 3);

    for (std::size_t offset : c.spoilt_slots) spoil_slot(offset);
    _state.error.last_error.reset();
    start(c.stored);
    EXPECT_EQ(contract_sequence(), c.resumed);
    EXPECT_EQ(_state.error.last_error.has_value(), c.load_error);
    if (c.load_error) {
      EXPECT_EQ(_state.error.last_error->rfind("cache_load_error: sequence mark file", 0), 0u) << *_state.error.last_error;
      EXPECT_EQ(logged("cache_load_failed").size(), 1u);
    }
    EXPECT_TRUE(await_mark(c.resumed + 512)) << "a block above the resumed sequence";
    close_contract_ledger();
  }
}

// A block lasts about a second at the rate seen since the previous reservation.
TEST_F(ContractLedgerTest, BlockFollowsTheRate) {
  start(0);
  ASSERT_TRUE(await_mark(512));
  set_mono(1001.0);
  {
    StateLock hold(StateLock::kNoPublish);
    for (int i = 0; i < 20000; ++i) take_contract_sequence();
  }
  EXPECT_TRUE(await_mark(20000 + 20000)) << testing::marked_sequence();
  set_mono(1002.0);
  {
    StateLock hold(StateLock::kNoPublish);
    for (int i = 0; i < 10001; ++i) take_contract_sequence();
  }
  EXPECT_TRUE(await_mark(40000 + 10001)) << "half the block used: the next, sized to the new rate";
  close_contract_ledger();
}

}  // namespace
}  // namespace pelkd
