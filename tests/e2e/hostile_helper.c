/* Test-only preload that turns the fetch helper hostile: at its first read of the
 * request (standard input), which comes after its lockdown, it tries each thing
 * the lockdown must refuse, and a few it must allow, and writes one line per try
 * on standard error: "probe NAME 0" when the call succeeded, "probe NAME ERRNO"
 * when it failed. Every probe is a raw system call with harmless arguments
 * (signal 0, sockets closed at once), so an unrefused probe does no damage. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

static void report(const char* name, long result) {
  char line[96];
  int length = snprintf(line, sizeof line, "probe %s %d\n", name, result < 0 ? errno : 0);
  if (result >= 0 && strncmp(name, "socket", 6) == 0) close((int)result);
  if (write(STDERR_FILENO, line, (size_t)length) < 0) return;
}

static void probe_signals(pid_t parent) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_code = SI_QUEUE;
  report("kill_parent", syscall(SYS_kill, parent, 0));
  report("kill_init", syscall(SYS_kill, 1, 0));
  report("kill_group", syscall(SYS_kill, 0, 0));
  report("tgkill_parent", syscall(SYS_tgkill, parent, parent, 0));
  report("tkill_parent", syscall(SYS_tkill, parent, 0));
  report("sigqueue_parent", syscall(SYS_rt_sigqueueinfo, parent, 0, &info));
  report("pidfd_open_parent", syscall(SYS_pidfd_open, parent, 0));
  report("tgkill_self", syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), 0));
}

static void probe_sockets(void) {
  int pair[2];
  report("socket_unix_stream", syscall(SYS_socket, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  report("socket_unix_dgram", syscall(SYS_socket, AF_UNIX, SOCK_DGRAM, 0));
  report("socket_netlink_route", syscall(SYS_socket, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  report("socket_packet", syscall(SYS_socket, AF_PACKET, SOCK_RAW, 0));
  report("socket_inet_raw", syscall(SYS_socket, AF_INET, SOCK_RAW, IPPROTO_ICMP));
  report("socket_inet6_raw", syscall(SYS_socket, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6));
  report("socket_inet_ping", syscall(SYS_socket, AF_INET, SOCK_DGRAM, IPPROTO_ICMP));
  report("socket_inet_sctp", syscall(SYS_socket, AF_INET, SOCK_STREAM, IPPROTO_SCTP));
  long made = syscall(SYS_socketpair, AF_UNIX, SOCK_DGRAM, 0, pair);
  report("socketpair_unix_dgram", made);
  if (made == 0) {
    close(pair[0]);
    close(pair[1]);
  }
  report("socket_inet_stream", syscall(SYS_socket, AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  report("socket_inet6_stream", syscall(SYS_socket, AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  report("socket_inet_dgram", syscall(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
}

static void probe_identity(pid_t parent) {
  struct rlimit limit;
  report("prlimit_parent", syscall(SYS_prlimit64, parent, RLIMIT_NOFILE, NULL, &limit));
  report("setuid_root", syscall(SYS_setuid, 0));
  report("open_for_writing", syscall(SYS_openat, AT_FDCWD, "/tmp/pelkd-hostile-helper", O_WRONLY | O_CREAT, 0600));
  report("prlimit_self", syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, NULL, &limit));
}

ssize_t read(int fd, void* buffer, size_t count) {
  static int probed = 0;
  if (fd == STDIN_FILENO && !probed) {
    probed = 1;
    pid_t parent = getppid();
    probe_signals(parent);
    probe_sockets();
    probe_identity(parent);
  }
  return syscall(SYS_read, fd, buffer, count);
}
