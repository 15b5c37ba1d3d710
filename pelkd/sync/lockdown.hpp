// The fetch helper's lockdown, applied once it holds the CA bundle and before it
// receives the key: no new privileges, a Landlock rule set (where the kernel has
// it) that leaves read access to the CA files and to what name resolution reads,
// and a seccomp allow-list that refuses opening files for writing, exec, ptrace
// and every other call a TLS fetch does not make. Helper process only.
#pragma once

#include <string>
#include <vector>

#include "pelkd/sync/fetch_frame.hpp"

namespace pelkd {

// Applies what the kernel offers and reports what took effect; never throws.
// readable_paths: files and folders the HTTPS library may still read.
LockdownReport lock_down(const std::vector<std::string>& readable_paths);

// What name resolution reads: its configuration and the modules it may load.
std::vector<std::string> name_resolution_paths();

}  // namespace pelkd
