#!/usr/bin/env python3
"""Measurements bench/run takes besides wrk's.

  probes.py private PID                 private memory of PID in KiB (Private_Clean + Private_Dirty)
  probes.py sample OUT PID...           samples the PIDs' memory together every 0.1 s until killed, keeping
                                        the largest private and the largest private anonymous figure in OUT
                                        ("PRIVATE ANONYMOUS", KiB; anonymous leaves out the code and other
                                        file pages, private only while no other process maps the same file)
  probes.py idle PORT N PID...          the private memory of the PIDs together (KiB): before N idle
                                        keep-alive connections (each after one /health), while they are
                                        held, 5 s after they close, and the seconds until it came back
                                        within 1 MiB of the first figure (-1: not within the 5 s)
  probes.py cold BIN RUNS               starts BIN RUNS times (environment as given, PELK_BIND_PORT
                                        replaced by a free port) and prints the median ms from exec to
                                        the first /health answer, then every run's figure
  probes.py syncs CACHE OUT             counts, until killed, the synced writes of the cache file CACHE and
                                        of its sequence mark (CACHE.reserved) and writes "SYNCS
                                        RESERVATIONS" to OUT (OUT.ready appears once it watches): a replacement (a rename onto the name) is
                                        two syncs (data, folder), an in-place write of the mark one
"""
import ctypes
import struct
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time


def memory_kib(*pids):
    """(private, private anonymous) of the PIDs together, KiB."""
    private = anonymous = 0
    for pid in pids:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
                elif line.startswith("Anonymous:"):
                    anonymous += int(line.split()[1])
    return private, anonymous


def private_kib(*pids):
    return memory_kib(*pids)[0]


def sample(out, pids):
    peak = (0, 0)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    while not stop:
        try:
            now = memory_kib(*pids)
        except OSError:
            break
        peak = tuple(max(a, b) for a, b in zip(peak, now))
        with open(out, "w") as f:
            f.write("%d %d\n" % peak)
        time.sleep(0.1)


def get_health(sock):
    sock.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += sock.recv(65536)


RETURN_SLACK_KIB, RETURN_WITHIN_SEC = 1024, 5.0


def idle(port, count, pids):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))
    start = private_kib(*pids)
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        get_health(s)
        socks.append(s)
    time.sleep(0.5)
    held = private_kib(*pids)
    for s in socks:
        s.close()
    closed = time.monotonic()
    returned = -1.0
    while time.monotonic() - closed < RETURN_WITHIN_SEC:
        if returned < 0 and private_kib(*pids) <= start + RETURN_SLACK_KIB:
            returned = time.monotonic() - closed
        time.sleep(0.1)
    print("%d %d %d %.1f" % (start, held, private_kib(*pids), returned))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cold(binary, runs):
    figures = []
    for _ in range(runs):
        port = free_port()
        env = dict(os.environ, PELK_BIND_PORT=str(port))
        started = time.monotonic()
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        answered = None
        while time.monotonic() - started < 5 and proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    get_health(s)
                answered = time.monotonic()
                break
            except OSError:
                time.sleep(0.0002)
        proc.terminate()
        proc.wait(5)
        if answered is None:
            sys.exit("the daemon did not answer /health within 5 s")
        figures.append((answered - started) * 1000.0)
        time.sleep(0.05)
    print("%.2f %s" % (statistics.median(figures), " ".join("%.2f" % f for f in figures)))


IN_MODIFY, IN_MOVED_TO = 0x2, 0x80


def syncs(cache_path, out):
    """Watches the folder with inotify: every event names the file and what happened to it."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init()
    folder, cache_name = os.path.split(os.path.abspath(cache_path))
    mark_name = cache_name + ".reserved"
    if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_MODIFY | IN_MOVED_TO) < 0:
        sys.exit("inotify: errno %d" % ctypes.get_errno())
    counts = {"syncs": 0, "reservations": 0}

    def write_counts(*_):
        with open(out, "w") as f:
            f.write("%d %d\n" % (counts["syncs"], counts["reservations"]))
        sys.exit(0)

    signal.signal(signal.SIGTERM, write_counts)
    with open(out + ".ready", "w"):
        pass  # watching from here on
    buffer = b""
    while True:
        buffer += os.read(fd, 65536)
        while len(buffer) >= 16:
            _, mask, _, length = struct.unpack("iIII", buffer[:16])
            if len(buffer) < 16 + length:
                break
            name = buffer[16:16 + length].rstrip(b"\0").decode()
            buffer = buffer[16 + length:]
            if name == cache_name and mask & IN_MOVED_TO:
                counts["syncs"] += 2
            elif name == mark_name and mask & IN_MOVED_TO:
                counts["syncs"] += 2
                counts["reservations"] += 1
            elif name == mark_name and mask & IN_MODIFY:
                counts["syncs"] += 1
                counts["reservations"] += 1


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "private":
        print(private_kib(int(sys.argv[2])))
    elif kind == "sample":
        sample(sys.argv[2], [int(pid) for pid in sys.argv[3:]])
    elif kind == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), [int(pid) for pid in sys.argv[4:]])
    elif kind == "cold":
        cold(sys.argv[2], int(sys.argv[3]))
    elif kind == "syncs":
        syncs(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
