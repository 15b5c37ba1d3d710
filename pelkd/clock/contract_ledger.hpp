// The contract ledger: the contract sequence and its durable mark, both written
// here alone. A number is handed out only at or below a mark that has been synced
// to disk, so no crash or power loss can make a restarted daemon hand it out
// again: it resumes above the larger of the cache file's sequence and the mark (a
// gap, never a repeat). Marks are reserved a block ahead of need by a thread of
// this module, the block sized to about a second of the current rate, so that at
// steady load no contract waits for a sync.
//
// The mark lives in a small file of its own beside the cache file (the cache
// file's path with ".reserved" appended), written in place: two slots in
// separate 4 KiB blocks, each a line with a generation, the mark and a checksum,
// written in turn. A write torn by a power loss spoils only the slot being
// written, and the other still holds a mark at least as high as any number handed
// out. Kept out of the cache file: a reservation costs one data sync instead of
// the two syncs and the rename of a replacement, never waits behind a cache-file
// write in flight, and still succeeds when the cache file cannot be replaced (an
// immutable file, a folder without room for a temporary file).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pelkd/clock/daemon_state.hpp"

namespace pelkd {

// What take_contract_sequence hands out.
struct SequenceHandout {
  long long number = 0;
  bool exhausted = false;  // at the bound the sequence stays where it is
  bool covered = false;    // a synced mark covers number: it can never come again
};

// A contract whose number waits for a mark to cover it. decide is called
// with _lock held, for one waiter after another in sequence order, with false when
// the reservation failed (the number is then not covered); send is called after
// that, without _lock.
struct CoverWaiter {
  std::function<void(bool covered)> decide;
  std::function<void()> send;
};

// The ledger itself. Its owner (the daemon, or a test's fixture) builds it before
// anything hands out numbers and destroys it after: the functions below act on the
// one that is alive, and there is at most one at a time. Its reservation thread
// starts with it, never under _lock, and reserves nothing until a start has set
// the sequence (restore, or resume and load); it is joined when the ledger is destroyed.
class ContractLedger {
 public:
  ContractLedger();
  // Stops the reservation thread and joins it; waiters still queued are never answered.
  ~ContractLedger();
  ContractLedger(const ContractLedger&) = delete;
  ContractLedger& operator=(const ContractLedger&) = delete;

  class Books;  // the sequence, the mark and the reservation thread

 private:
  std::unique_ptr<Books> books_;
};

// The last number handed out, 0 before the first. Takes no lock.
long long contract_sequence();

// Advances the sequence by one and hands the number out. No I/O (it may wake the
// ledger's thread).
SequenceHandout take_contract_sequence() REQUIRES(_lock);

// Queues a waiter for number, a handout that was not covered.
void wait_for_cover(long long number, CoverWaiter waiter) REQUIRES(_lock);

// The start of a process with no mark file to read: the sequence is stored and
// reservations may begin at once (tests that start the daemon afresh in-process).
void restore_contract_sequence(long long stored) REQUIRES(_lock);

// The same at a start that resumes from the cache file: nothing is reserved until
// load_contract_ledger has read the mark file, which may hold a higher mark than
// the cache file's sequence (a reservation before that could replace it).
void resume_contract_sequence(long long stored) REQUIRES(_lock);

// Start-up, after the cache file is loaded: reads the mark file, resumes above the
// larger of the stored sequence and the mark, and has the first block reserved at
// once. A damaged mark file is a load error of the cache file. Takes _lock.
void load_contract_ledger() EXCLUDES(_lock);

// Hands out no more numbers and waits for a reservation in flight; the mark stays.
// Contracts still waiting for a mark are never answered. Takes _lock.
void stop_contract_ledger() EXCLUDES(_lock);

// Orderly stop: stop_contract_ledger, then the mark comes down, synced, to the last
// number handed out, so that the next start shows no gap. Takes _lock.
void close_contract_ledger() EXCLUDES(_lock);

// The mark file's path: the cache file's with ".reserved" appended.
std::string sequence_mark_path();

}  // namespace pelkd
