// The descriptor budget of the listener: how many client connections fit under
// the process's open-file limit with room left for the daemon's own files (the
// cache and usage files, the upstream connection, the event loops, the log).
#pragma once

#include <cstddef>

namespace pelkd {

// Descriptors kept back from the connections for the daemon's own use.
inline constexpr std::size_t kReservedDescriptors = 64;

// Raises the soft open-file limit to the hard one, so a service manager's low
// default does not cap the listener; a failure leaves the limit as it was.
void raise_descriptor_limit();

// The soft open-file limit in force.
std::size_t descriptor_limit();

// Connections open at once: requested when it is positive, else all that fit;
// never more than fit, so the daemon keeps descriptors for its own files.
std::size_t connection_cap(std::size_t requested, std::size_t descriptor_limit);

}  // namespace pelkd
