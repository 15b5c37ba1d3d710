#include "pelkd/sync/lockdown.hpp"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/prctl.h>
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
    "epoll_pwait", "socket", "connect", "bind", "getsockopt", "setsockopt", "getsockname", "getpeername",
    "sendto", "recvfrom", "sendmsg", "recvmsg", "sendmmsg", "recvmmsg", "shutdown", "socketpair", "pipe",
    "pipe2", "eventfd2", "fcntl", "ioctl", "dup", "dup3", "futex", "set_robust_list", "get_robust_list", "rseq",
    "set_tid_address", "sched_yield", "sched_getaffinity", "exit", "exit_group", "getrandom", "clock_gettime",
    "clock_getres", "clock_nanosleep", "nanosleep", "gettimeofday", "time", "gettid", "getpid", "getppid",
    "getuid", "geteuid", "getgid", "getegid", "uname", "prlimit64", "getrlimit", "sysinfo", "membarrier",
    "tgkill", "restart_syscall"};

// Open flags that write or create; an open with any of them is refused.
constexpr scmp_datum_t kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

bool install_seccomp() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return false;
  bool ok = true;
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
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = handled_rights(abi);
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

LockdownReport lock_down(const std::vector<std::string>& readable_paths) {
  LockdownReport report;
  report.no_new_privs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (!report.no_new_privs) return report;  // both of the others need it
  report.landlock_abi = install_landlock(readable_paths);
  report.seccomp = install_seccomp();
  return report;
}

}  // namespace pelkd
