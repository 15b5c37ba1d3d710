// A thread of the daemon's own that never receives the signals the daemon handles:
// those are taken by its signal thread alone (sigwait), so every other thread must
// have them blocked from its first instruction, whenever and by whom it is started.
#pragma once

#include <functional>
#include <thread>

namespace pelkd {

// Starts body on a new thread with every signal blocked.
std::thread start_signal_free_thread(std::function<void()> body);

}  // namespace pelkd
