#include "pelkd/sync/lockdown.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <seccomp.h>

#include <cerrno>
#include <filesystem>

namespace pelkd {
namespace {

// Every system call a TLS fetch with a threaded name lookup makes after start-up.
// Names the architecture lacks are skipped.
constexpr const char* kAllowedCalls[] = {
    "read", "write", "readv", "writev", "pread64", "close", "close_range", "fstat", "newfstatat", "statx", "stat",
    "lstat", "lseek", "readlink", "readlinkat", "access", "faccessat", "faccessat2", "getdents64", "getcwd",
    "mmap", "munmap", "mprotect", "mremap", "brk", "madvise", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn",
    "sigaltstack", "poll", "ppoll", "select", "pselect6", "epoll_create1", "epoll_ctl", "epoll_wait",
    "epoll_pwait", "connect", "bind", "getsockopt", "setsockopt", "getsockname", "getpeername",
    "sendto", "recvfrom", "sendmsg", "recvmsg", "sendmmsg", "recvmmsg", "shutdown", "pipe",
    "pipe2", "eventfd2", "fcntl", "ioctl", "dup", "dup3", "futex", "set_robust_list", "get_robust_list", "rseq",
    "set_tid_address", "sched_yield", "sched_getaffinity", "exit", "exit_group", "getrandom", "clock_gettime",
    "clock_getres", "clock_nanosleep", "nanosleep", "gettimeofday", "time", "gettid", "getpid", "getppid",
    "getuid", "geteuid", "getgid", "getegid", "uname", "getrlimit", "sysinfo", "membarrier",
    "restart_syscall"};

// The sockets a fetch makes: TCP to the upstream (or its proxy), and UDP for DNS
// and for the address sorting of getaddrinfo, which connects a datagram socket
// without sending. Refused, and so never made: raw and packet sockets, netlink
// (getaddrinfo then assumes both address families are configured) and unix
// sockets (the name service cache is then taken as absent).
struct SocketKind {
  int domain;
  int type;
  int protocol;
};
constexpr SocketKind kAllowedSockets[] = {
    {AF_INET, SOCK_STREAM, 0},  {AF_INET, SOCK_STREAM, IPPROTO_TCP},  {AF_INET, SOCK_DGRAM, 0},
    {AF_INET, SOCK_DGRAM, IPPROTO_UDP},  {AF_INET6, SOCK_STREAM, 0}, {AF_INET6, SOCK_STREAM, IPPROTO_TCP},
    {AF_INET6, SOCK_DGRAM, 0}, {AF_INET6, SOCK_DGRAM, IPPROTO_UDP}};
// The kernel's socket type without SOCK_NONBLOCK and SOCK_CLOEXEC.
constexpr scmp_datum_t kSocketTypeMask = 0xf;

// Landlock's scopes (ABI 6), spelled here for C library headers that predate them.
constexpr __u64 kScopeAbstractUnixSocket = 1u << 0;
constexpr __u64 kScopeSignal = 1u << 1;
constexpr int kFirstAbiWithScopes = 6;
struct RulesetAttributes {
  __u64 handled_access_fs;
  __u64 handled_access_net;
  __u64 scoped;
};

// Open flags that write or create; an open with any of them is refused.
constexpr scmp_datum_t kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

// The calls that name a process or a socket, each allowed with its arguments
// checked: signals and resource limits for this process alone, the sockets above.
bool add_argument_rules(scmp_filter_ctx filter) {
  const auto self = static_cast<scmp_datum_t>(getpid());
  bool ok = seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self, 0)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_EQ, 0, 0)) == 0;
  for (const SocketKind& kind : kAllowedSockets) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 3,
                                SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(kind.domain), 0),
                                SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, static_cast<scmp_datum_t>(kind.type)),
                                SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(kind.protocol), 0)) == 0;
  }
  // The HTTPS library wakes its name lookup thread through a connected pair:
  // a stream pair cannot be pointed at another socket.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socketpair), 2, SCMP_A0(SCMP_CMP_EQ, AF_UNIX, 0),
                              SCMP_A1(SCMP_CMP_MASKED_EQ, kSocketTypeMask, SOCK_STREAM)) == 0;
  return ok;
}

bool install_seccomp() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  bool ok = add_argument_rules(filter);
  for (const char* name : kAllowedCalls) {
    int call = seccomp_syscall_resolve_name(name);
    if (call != __NR_SCMP_ERROR) ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
  }
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0)) == 0;
  int legacy_open = seccomp_syscall_resolve_name("open");
  if (legacy_open != __NR_SCMP_ERROR) {
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, legacy_open, 1,
                                SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingOpenFlags, 0)) == 0;
  }
  // Threads only, never a process: clone3's flags sit behind a pointer the filter
  // cannot read, so it is answered "not implemented" and the C library falls back to clone.
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
  ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  ok = ok && seccomp_load(filter) == 0;
  seccomp_release(filter);
  return ok;
}

int landlock_abi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// Every file-system right the kernel's Landlock version knows is handled, so
// each is refused unless a rule below grants it.
__u64 handled_rights(int abi) {
  __u64 rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
#ifdef LANDLOCK_ACCESS_FS_REFER
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
#endif
  return rights;
}

void allow_reading(int ruleset, const std::string& path) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;  // absent on this host: nothing to read there
  struct stat info {};
  landlock_path_beneath_attr rule{};
  rule.parent_fd = fd;
  rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) rule.allowed_access |= LANDLOCK_ACCESS_FS_READ_DIR;
  syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  close(fd);
}

int install_landlock(const std::vector<std::string>& readable_paths) {
  int abi = landlock_abi();
  if (abi == 0) return 0;
  // No signal to, and no abstract unix socket of, a process outside this domain.
  RulesetAttributes attributes{handled_rights(abi), 0,
                               abi >= kFirstAbiWithScopes ? kScopeSignal | kScopeAbstractUnixSocket : 0};
  int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) return 0;
  for (const std::string& path : readable_paths) allow_reading(ruleset, path);
  bool restricted = syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return restricted ? abi : 0;
}

}  // namespace

std::vector<std::string> name_resolution_paths() {
  std::vector<std::string> paths = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf", "/etc/host.conf",
                                    "/etc/gai.conf", "/etc/ld.so.cache", "/lib", "/usr/lib", "/lib64"};
  // A link (resolv.conf often is one) is followed by Landlock: its target must be readable too.
  std::error_code error;
  for (std::size_t i = 0, listed = paths.size(); i < listed; ++i) {
    std::filesystem::path target = std::filesystem::canonical(paths[i], error);
    if (!error && target != paths[i]) paths.push_back(target.string());
  }
  return paths;
}

bool drop_privileges() {
  // Every capability goes, from the bounding and ambient sets too, then root's
  // identity; a helper started by another user only gives up the capabilities.
  if (geteuid() == 0) {
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
    }
    const passwd* unprivileged = getpwnam(kUnprivilegedUser);
    const uid_t uid = unprivileged != nullptr ? unprivileged->pw_uid : kUnprivilegedId;
    const gid_t gid = unprivileged != nullptr ? unprivileged->pw_gid : kUnprivilegedId;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) return false;
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return syscall(SYS_capset, &header, none) == 0 && getuid() != 0 && geteuid() != 0;
}

LockdownReport lock_down(const std::vector<std::string>& readable_paths) {
  LockdownReport report;
  report.no_new_privs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (!report.no_new_privs) return report;  // both of the others need it
  report.landlock_abi = install_landlock(readable_paths);
  report.seccomp = install_seccomp();
  return report;
}

}  // namespace pelkd
