// The fetch helper's lockdown, applied once it holds the CA bundle and before it
// receives the key: no capabilities and no root identity, no new privileges, a
// Landlock rule set (where the kernel has it) that leaves read access to the CA
// files and to what name resolution reads and keeps signals and abstract unix
// sockets inside the helper, and a seccomp allow-list that refuses opening files
// for writing, exec, ptrace, signals to other processes, sockets other than
// TCP and UDP, and every other call a TLS fetch does not make. Helper process only.
#pragma once

#include <string>
#include <vector>

#include "pelkd/sync/fetch_frame.hpp"

namespace pelkd {

// The user a helper started as root becomes (its uid and gid where the user
// database lacks it).
inline constexpr const char* kUnprivilegedUser = "nobody";
inline constexpr unsigned kUnprivilegedId = 65534;

// Gives up every capability and, started as root, root itself for the
// unprivileged user; true when the helper is left without either. The change of
// user clears the parent-death signal: set it after this.
bool drop_privileges();

// Applies what the kernel offers and reports what took effect; never throws.
// readable_paths: files and folders the HTTPS library may still read.
LockdownReport lock_down(const std::vector<std::string>& readable_paths);

// What name resolution reads: its configuration and the modules it may load.
std::vector<std::string> name_resolution_paths();

}  // namespace pelkd
