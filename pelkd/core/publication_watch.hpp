// Lets a thread wait for the next publication of the state without polling it:
// the state module calls note_publication() each time it publishes a copy.
#pragma once

namespace pelkd {

// Marks that a new copy was published. Cheap: a flag and a wake-up of a waiter.
void note_publication();

// Returns when a copy was published since the last call, or after timeout_sec;
// true when one was.
bool wait_for_publication(double timeout_sec);

}  // namespace pelkd
