#!/usr/bin/env python3
"""The table and the target checks of bench/run, from its measurements.

Arguments are NAME=VALUE pairs (see bench/run); results names the file of wrk
runs, one line each: ROUND SERVER ENDPOINT CONNS, then wrk's BENCHRESULT fields.
Exit status 1 when a target is missed and strict=1.
"""
import json
import statistics
import sys

ENDPOINTS = ["now", "contract", "health", "status", "metrics"]
READ_ENDPOINTS = ["now", "health", "status", "metrics"]
# Ratio of the tuned nginx's req/s each endpoint must reach, by connection count.
READ_TARGET = {16: 1.2, 64: 1.2, 256: 1.2}
CONTRACT_TARGET = {1: 1.0, 16: 1.0, 64: 1.0, 256: 1.0, 1024: 0.9}
CONTRACT_P99_CONNS = (16, 64)
RSS_TARGET_MIB = 12.0
PRIVATE_LOAD_TARGET_MIB = 3.0
IDLE_PER_CONN_TARGET_KIB = 1.0
RETURN_TARGET_SEC = 5.0
COLD_TARGET_MS = 10.0
SEGMENT_C_ABOVE_CLOCK_NS = 8
SEGMENT_PYTHON_NS = 500
SEGMENT_C_COARSE_NS = 10
ERROR_KINDS = ("connect", "read", "write", "status", "timeout")


def read_runs(path, processor_ticks):
    """(server, endpoint, conns) -> the runs of every round, in round order. processor_ticks: clock ticks of
    all the servers' processors in a second."""
    runs = {}
    for row in open(path):
        round_no, server, endpoint, conns, line = row.rstrip("\n").split("\t")
        r = {k: int(v) for k, v in (item.split("=", 1) for item in line.split()[1:])}
        r["round"] = int(round_no)
        r["rps"] = r["requests"] / (r["duration_us"] / 1e6) if r["duration_us"] else 0.0
        # The share of its processors the server kept busy: near 1 unless the client is the limit.
        r["busy"] = r["busy_ticks"] / (processor_ticks * r["duration_us"] / 1e6) if r["duration_us"] else 0.0
        r["errors"] = sum(r[k] for k in ERROR_KINDS)
        runs.setdefault((server, endpoint, int(conns)), []).append(r)
    return runs


def summary(runs, ep, c):
    """The medians of both servers over the rounds and the ratios of each round."""
    d, n = runs[("daemon", ep, c)], runs[("nginx", ep, c)]
    by_round = {r["round"]: r for r in n}
    ratios = sorted(r["rps"] / by_round[r["round"]]["rps"] for r in d if by_round[r["round"]]["rps"])
    med = lambda rs, key: statistics.median(r[key] for r in rs)
    return {"rps": med(d, "rps"), "p50": med(d, "p50_us"), "p99": med(d, "p99_us"),
            "nginx_rps": med(n, "rps"), "nginx_p50": med(n, "p50_us"), "nginx_p99": med(n, "p99_us"),
            "busy": med(d, "busy"), "nginx_busy": med(n, "busy"),
            "ratio": statistics.median(ratios) if ratios else 0.0,
            "ratio_low": ratios[0] if ratios else 0.0, "ratio_high": ratios[-1] if ratios else 0.0}


def print_table(a, runs, conns_list):
    header = ("endpoint", "conns", "daemon req/s", "p50 us", "p99 us", "nginx req/s", "ratio", "spread",
              "nginx p50", "nginx p99", "busy", "nginx busy")
    widths = (10, 5, 12, 7, 7, 12, 6, 11, 9, 9, 4, 10)
    fmt = lambda cells: "  ".join(str(c).rjust(w) if i else str(c).ljust(w)
                                  for i, (c, w) in enumerate(zip(cells, widths)))
    print()
    print("pelkd vs tuned nginx (static files of equal size), %s s per run, %s round(s), medians of the rounds; "
          "servers on processors %s, wrk on %s" % (a["duration"], a["rounds"], a["server_cpus"], a["wrk_cpus"]))
    print(fmt(header))
    print(fmt(["-" * w for w in widths]))
    table = {}
    for ep in ENDPOINTS:
        for c in conns_list:
            if ("daemon", ep, c) not in runs:
                continue
            s = table[(ep, c)] = summary(runs, ep, c)
            print(fmt(["/" + ep, c, "%.0f" % s["rps"], "%.0f" % s["p50"], "%.0f" % s["p99"], "%.0f" % s["nginx_rps"],
                       "%.2f" % s["ratio"], "%.2f-%.2f" % (s["ratio_low"], s["ratio_high"]),
                       "%.0f" % s["nginx_p50"], "%.0f" % s["nginx_p99"], "%.0f%%" % (100 * s["busy"]),
                       "%.0f%%" % (100 * s["nginx_busy"])]))
    print("busy: the share of the servers' processors each server used during its runs (median); below about 90 % "
          "beyond one connection, the client rather than the server set the pace")
    return table


def memory_figures(a):
    start, held, after, returned = a["private_idle"].split()
    nginx_start, nginx_held, _, _ = a["nginx_private_idle"].split()
    conns = int(a["idle_conns"])
    return {"start_kib": int(start), "held_kib": int(held), "after_kib": int(after), "returned_sec": float(returned),
            "per_conn_kib": (int(held) - int(start)) / conns,
            "nginx_per_conn_kib": (int(nginx_held) - int(nginx_start)) / conns}


def print_segment(segment, now_one):
    if "read_ns" in segment:
        print("shared segment, median cost of one read: C header %s ns (bare clock_gettime(CLOCK_BOOTTIME) %s ns); "
              "/now over HTTP at 1 connection: p50 %s us" % (segment["read_ns"], segment["clock_ns"], now_one))
    if "coarse_read_ns" in segment:
        print("  C header's coarse read %s ns (bare clock_gettime(CLOCK_MONOTONIC_COARSE) %s ns, resolution %s ns; "
              "the read takes the coarse wall clock too, and its bound allows for the lag the daemon measured)" % (
                  segment["coarse_read_ns"], segment["coarse_clock_ns"], segment["coarse_res_ns"]))
    if "python_ns" in segment:
        print("  Python module %s ns, coarse %s ns (bare time.clock_gettime_ns(CLOCK_BOOTTIME) %s ns, "
              "CLOCK_MONOTONIC_COARSE %s ns in the same process)" % (
                  segment["python_ns"], segment.get("python_coarse_ns", "?"), segment.get("python_clock_ns", "?"),
                  segment.get("python_coarse_clock_ns", "?")))
    if "now_beside" in segment:
        print("/now at 16 connections: %s req/s alone, %s beside %s readers of the segment (nice 19, %.1f million "
              "reads/s in all), %s beside as many loops reading the boot clock (%.1f million reads/s), %s alone "
              "again" % (segment["now_alone"], segment["now_beside"], segment["readers"],
                         int(segment["reads_per_sec"]) / 1e6, segment["now_beside_clock"],
                         int(segment["clock_reads_per_sec"]) / 1e6, segment["now_after"]))


def load_memory(runs, conns_list):
    """conns -> the largest private and anonymous figures (MiB) of each server over its runs."""
    most = lambda server, c, key: max((r[key] for (s, _, n), rs in runs.items() if s == server and n == c
                                       for r in rs), default=0) / 1024.0
    return {c: {"private": most("daemon", c, "private_kib"), "anonymous": most("daemon", c, "anonymous_kib"),
                "nginx_private": most("nginx", c, "private_kib"), "nginx_anonymous": most("nginx", c, "anonymous_kib")}
            for c in conns_list}


def print_load_memory(load_mem):
    print("memory while serving, the largest of every run at that count (MiB; private = Private_Clean + "
          "Private_Dirty, anonymous = its heap and stacks, without the code pages that count as private while no "
          "other process maps the binary):")
    print("  conns  daemon private  daemon anonymous  nginx private  nginx anonymous")
    for c, m in sorted(load_mem.items()):
        print("  %5d  %14.2f  %16.2f  %13.2f  %15.2f" % (c, m["private"], m["anonymous"], m["nginx_private"],
                                                       m["nginx_anonymous"]))


def print_context(a, runs, mem, conns_list):
    hwm_kib = int(a["hwm_kib"])
    cold = [float(f) for f in a["cold"].split()]
    print()
    print("load average before / after the wrk runs: %s / %s" % (a["load_before"], a["load_after"]))
    print("daemon peak RSS (VmHWM): %.1f MiB" % (hwm_kib / 1024.0))
    print_load_memory(load_memory(runs, conns_list))
    print("%s idle connections: %.2f MiB before, %.2f MiB held (%.2f KiB each; nginx %.2f KiB each), %.2f MiB 5 s "
          "after they closed (back within 1 MiB after %s)" % (
              a["idle_conns"], mem["start_kib"] / 1024.0, mem["held_kib"] / 1024.0, mem["per_conn_kib"],
              mem["nginx_per_conn_kib"], mem["after_kib"] / 1024.0,
              "%.1f s" % mem["returned_sec"] if mem["returned_sec"] >= 0 else "never within 5 s"))
    print("cold start, exec to the first /health answer: median %.2f ms of %d (%s)" % (
        cold[0], len(cold) - 1, " ".join("%.1f" % f for f in cold[1:])))
    now_one = runs.get(("daemon", "now", 1))
    print_segment(a["segment"], "%.0f" % statistics.median(r["p50_us"] for r in now_one) if now_one else "?")
    print("daemon /health status at the end: %s" % (a["final_status"] or "(no answer)"))
    print("cache file (rewritten after /contract, synced) and sequence mark on file system type %s (TMPDIR)" % (
        a["state_fs"]))
    if any(("daemon", "contract", c) in runs for c in conns_list):
        print("/contract durability: syncs/s (cache-file data and folder, sequence mark) and contracts per reservation")
    for c in conns_list:
        for d in runs.get(("daemon", "contract", c), [])[:1]:
            seconds = d["duration_us"] / 1e6 or 1.0
            print("  %4d conns: %7.0f syncs/s, %5d reservations, %9.0f contracts per reservation (round 1)" % (
                c, d["syncs"] / seconds, d["reservations"],
                d["requests"] / d["reservations"] if d["reservations"] else 0.0))
    for (server, ep, c), rs in sorted(runs.items()):
        for r in rs:
            if r["errors"]:
                print("WARN request errors (wrk: status = non-2xx/3xx replies): %s /%s at %d conns, round %d: %s" % (
                    server, ep, c, r["round"], ", ".join("%s=%d" % (k, r[k]) for k in ERROR_KINDS if r[k])))


def check_targets(a, runs, table, mem):
    checks = []
    check = lambda ok, text: checks.append((ok, text))
    for ep in READ_ENDPOINTS:
        for c, target in sorted(READ_TARGET.items()):
            if (ep, c) in table:
                s = table[(ep, c)]
                check(s["ratio"] >= target, "/%s at %d conns: daemon/nginx %.2f >= %.1f" % (ep, c, s["ratio"], target))
                check(s["p99"] <= s["nginx_p99"], "/%s at %d conns: p99 %.0f us <= nginx's %.0f us" % (
                    ep, c, s["p99"], s["nginx_p99"]))
    for c, target in sorted(CONTRACT_TARGET.items()):
        if ("contract", c) in table:
            s = table[("contract", c)]
            check(s["ratio"] >= target, "/contract at %d conns: daemon/nginx %.2f >= %.1f" % (c, s["ratio"], target))
            if c in CONTRACT_P99_CONNS:
                check(s["p99"] <= s["nginx_p99"], "/contract at %d conns: p99 %.0f us <= nginx's %.0f us" % (
                    c, s["p99"], s["nginx_p99"]))
    hwm_mib = int(a["hwm_kib"]) / 1024.0
    check(hwm_mib <= RSS_TARGET_MIB, "peak RSS %.1f MiB <= %.0f MiB" % (hwm_mib, RSS_TARGET_MIB))
    for c, m in sorted(load_memory(runs, sorted({n for (_, _, n) in runs})).items()):
        check(m["anonymous"] <= PRIVATE_LOAD_TARGET_MIB, "private anonymous memory under load at %d conns %.2f MiB "
              "<= %.0f MiB (with the code pages %.2f MiB)" % (c, m["anonymous"], PRIVATE_LOAD_TARGET_MIB, m["private"]))
    check(mem["per_conn_kib"] <= IDLE_PER_CONN_TARGET_KIB, "private memory per idle connection %.2f KiB <= %.0f KiB" % (
        mem["per_conn_kib"], IDLE_PER_CONN_TARGET_KIB))
    check(0 <= mem["returned_sec"] <= RETURN_TARGET_SEC, "private memory back within 1 MiB of its start %s <= %.0f s "
          "after the idle connections closed" % ("%.1f s" % mem["returned_sec"] if mem["returned_sec"] >= 0
                                                 else "never", RETURN_TARGET_SEC))
    cold_ms = float(a["cold"].split()[0])
    check(cold_ms <= COLD_TARGET_MS, "cold start median %.2f ms <= %.0f ms" % (cold_ms, COLD_TARGET_MS))
    errors = sum(r["errors"] for (server, _, _), rs in runs.items() if server == "daemon" for r in rs)
    check(errors == 0, "daemon answered every request without error (%d errors)" % errors)
    check(a["final_status"] == "live", "daemon still live at the end (%s)" % (a["final_status"] or "no answer"))
    check_segment(a["segment"], check)
    return checks


def check_segment(segment, check):
    if "read_ns" in segment:
        above = float(segment["read_ns"]) - float(segment["clock_ns"])
        check(above <= SEGMENT_C_ABOVE_CLOCK_NS, "segment read with the C header %.1f ns above the bare clock <= %d ns"
              % (above, SEGMENT_C_ABOVE_CLOCK_NS))
    if "coarse_read_ns" in segment:
        check(float(segment["coarse_read_ns"]) < SEGMENT_C_COARSE_NS, "coarse segment read with the C header %s ns < %d "
              "ns" % (segment["coarse_read_ns"], SEGMENT_C_COARSE_NS))
    if "python_ns" in segment:
        check(float(segment["python_ns"]) < SEGMENT_PYTHON_NS, "segment read with the Python module %s ns < %d ns" % (
            segment["python_ns"], SEGMENT_PYTHON_NS))
    if "now_beside" in segment:
        # Noise: the two runs alone apart, and 5 % besides.
        alone = [int(segment["now_alone"]), int(segment["now_after"])]
        noise = abs(alone[0] - alone[1]) / max(alone) + 0.05
        floor = int(segment["now_beside_clock"]) * (1 - noise)
        check(int(segment["now_beside"]) >= floor, "/now beside the segment's readers %s req/s >= %.0f (beside the "
              "clock loops %s, less the noise of the runs alone, %.0f %%)" % (
                  segment["now_beside"], floor, segment["now_beside_clock"], noise * 100))


def main():
    a = dict(arg.split("=", 1) for arg in sys.argv[1:])
    a["segment"] = dict(item.split("=", 1) for item in a["segment"].split() if "=" in item)
    runs = read_runs(a["results"], int(a["clock_ticks"]) * int(a["server_cpu_count"]))
    conns_list = sorted({c for (_, _, c) in runs})
    table = print_table(a, runs, conns_list)
    mem = memory_figures(a)
    print_context(a, runs, mem, conns_list)
    checks = check_targets(a, runs, table, mem)
    print()
    print("targets:")
    for ok, text in checks:
        print("%s %s" % ("PASS" if ok else "FAIL", text))
    missed = sum(1 for ok, _ in checks if not ok)
    if a["json"]:
        out = {"arguments": {k: v for k, v in a.items() if k not in ("results", "json")}, "memory": mem,
               "table": [dict(endpoint=ep, conns=c, **s) for (ep, c), s in sorted(table.items())],
               "runs": [dict(server=s, endpoint=e, conns=c, **r) for (s, e, c), rs in sorted(runs.items()) for r in rs],
               "targets_missed": missed}
        with open(a["json"], "w") as f:
            json.dump(out, f, indent=2)
            f.write("\n")
    if missed:
        print("%d target(s) missed%s" % (missed, "" if a["strict"] == "1" else " (BENCH_STRICT=1 makes this exit 1)"))
    return 1 if missed and a["strict"] == "1" else 0


if __name__ == "__main__":
    sys.exit(main())
