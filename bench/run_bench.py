"""Runs the benchmarks for scripts/bench and writes bench/results.json.

Every comparison alternates its two sides (A B A B ...) in the same run and
reports median, min and max of each side, the ratio of the medians and the
min and max of the per-pair ratios. A miss is put down to noise only where
the same rule says so for both sides: the two sides' spreads overlap.

The normal user's rows run as a real unprivileged user (bench/bench_user.py:
as root, a throwaway system user made for the run; otherwise the user
running the bench, and root's rows are not measured).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench_executive
from bench_report import QUICK, compare, pct, results, show, show_ratio, spread, stats
import bench_screen
import bench_terminal
import bench_user

ROOT = os.environ["KEMO_BENCH_ROOT"]
BIN = os.environ["KEMO_BENCH_BIN"]
HOST = os.path.join(BIN, "bench", "kemo_bench_host")
CORE = os.path.join(BIN, "bench", "kemo_bench_core")
KEMO = os.path.join(BIN, "kemo")
TRUE = os.path.join(BIN, "bench", "kemo_bench_true")  # static: only returns
RUNS = 3 if QUICK else 5
IS_ROOT = os.geteuid() == 0
CURVE_NS = (1, 32, 64, 128, 255)

def run_json(cmd, user=None):
    """A program's JSON lines; as the user given (its home as the working
    directory, a clean environment), or as the bench itself runs."""
    extra = {"cwd": user.home, "env": user.env()} if user else {}
    prefix = user.prefix if user else []
    out = subprocess.run(prefix + cmd, check=True, capture_output=True, text=True, **extra).stdout
    return [json.loads(l) for l in out.splitlines() if l.startswith("{")]


# ------------------------------------------------------------------ core
CURVES = {"BM_DelayMgrNoneDue": "DELAY_MGR, n listed, one second passes, none due",
          "BM_DelayMgrAllDue": "DELAY_MGR, n listed, all n due in one run",
          "BM_InsertDelayAtTail": "INSERT_DELAY at the tail of a list of n",
          "BM_Compile": "compiler on an n-job source (SimPc)",
          "BM_Load": "loader on the compiled n-job schedule (SimPc)"}
TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def linear_verdict(curve):
    """Linear when the per-job time at 255 is at most 1.5 times that at 32,
    or when the 255 figure is below 1 ms."""
    t32, t255 = curve[32], curve[255]
    per_job = (t255 / 255) / (t32 / 32)
    return {"t255_over_t32": t255 / t32, "n_ratio": 255 / 32, "per_job_ratio": per_job,
            "linear": per_job <= 1.5 or t255 < 1e6}


def core():
    out = subprocess.run([CORE, "--benchmark_format=json", "--benchmark_repetitions=%d" % RUNS,
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    core = {}
    for b in data["benchmarks"]:
        # One repetition gives no aggregates: its one run is the median.
        kind = b.get("aggregate_name") or ("median" if RUNS == 1 else None)
        if kind:
            core.setdefault(b["run_name"], {})[kind] = {"real_time": b["real_time"], "unit": b["time_unit"]}
    print("== core (Google Benchmark, median of %d repetitions), curves over n jobs" % RUNS)
    curves = {}
    for name, agg in core.items():
        base, n = name.split("/")[0], int(name.split("/")[1])
        m = agg["median"]
        curves.setdefault(base, {})[n] = m["real_time"] * TO_NS[m["unit"]]
    scale = {}
    for base, title in CURVES.items():
        curve = curves.get(base, {})
        if not all(n in curve for n in CURVE_NS):
            print(f"{title}: not measured (benchmark missing)", flush=True)
            continue
        v = linear_verdict(curve)
        print(f"{title}:", flush=True)
        for n in CURVE_NS:
            show(f"  n = {n}", curve[n] / 1e3, "us")
        print(f"  linear? time(255)/time(32) = {v['t255_over_t32']:.2f} against 255/32 = {v['n_ratio']:.2f}: "
              f"per-job time at 255 is {v['per_job_ratio']:.2f}x that at 32 (<= 1.5x, or below 1 ms at 255): "
              + ("LINEAR" if v["linear"] else "NOT LINEAR"), flush=True)
        scale[base] = {"title": title, "ns_by_n": {str(n): curve[n] for n in CURVE_NS}, **v}
    results["core"] = core
    results["scale"] = scale


# ------------------------------------------------------- supervision
SPIN = "2700000000"  # about one second of CPU on the reference machine
DD = ["/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=1", "count=2000000"]
LOOP = "i=0; while [ $i -lt 2000 ]; do /bin/true; i=$((i+1)); done"
WORKLOADS = {
    "syscall-heavy (dd bs=1, 2M calls)": (DD, DD[0], " " + " ".join(DD[1:])),
    "fork-heavy (2000 x /bin/true from sh)": (["/bin/sh", "-c", LOOP], "/bin/sh", " /C " + LOOP),
    "CPU-only (1 s loop)": ([HOST, "spin", SPIN], HOST, " spin " + SPIN),
}


def timed(cmd, user=None):
    return run_json(cmd, user)[0]["seconds"]


def supervision(label, user, targets):
    print(f"== supervision overhead, {label}: bare vs. as a job of the host backend, {RUNS} runs each, A B A B")
    section = {"user": bench_user.describe(user)}
    for name, (bare, path, tail) in WORKLOADS.items():
        a, b = [], []
        for _ in range(RUNS):
            a.append(timed([HOST, "run-bare"] + bare, user))
            b.append(timed([HOST, "run-kemo", path] + tail.split(" ")[1:], user))
        c = compare(a, b, targets[name])
        show(name + " bare", statistics.median(a), "s")
        show(name + " kemo", statistics.median(b), "s", f"<= {c['target']}x", c["ratio"], c["verdict"] == "met")
        show_ratio(c)
        section[name] = {"bare_s": stats(a), "kemo_s": stats(b), **c}
    results["supervision_" + label.split()[0]] = section


def strace_bound():
    if not shutil.which("strace"):
        return
    print("== upper bound: strace -f -o /dev/null, 3 runs each, A B A B (dd at 200000 calls)")
    small_dd = DD[:-1] + ["count=200000"]
    section = {}
    for name, bare in (("syscall-heavy (dd bs=1, 200k calls)", small_dd),
                       ("fork-heavy (2000 x /bin/true from sh)", ["/bin/sh", "-c", LOOP])):
        a, b = [], []
        for _ in range(3):
            a.append(timed([HOST, "run-bare"] + bare))
            b.append(timed([HOST, "run-bare", shutil.which("strace"), "-f", "-o", "/dev/null"] + bare))
        per_pair = [y / x for x, y in zip(a, b)]
        ratio = statistics.median(b) / statistics.median(a)
        show(name + " strace", statistics.median(b), "s", None, ratio)
        print(f"{'':<6}per-pair ratios {min(per_pair):.3f}-{max(per_pair):.3f}x (no target: a bound)", flush=True)
        section[name] = {"bare_s": stats(a), "strace_s": stats(b), "ratio": ratio,
                         "ratio_min": min(per_pair), "ratio_max": max(per_pair)}
    results["strace_upper_bound"] = section


# ------------------------------------------------------------ start cost
def start_cost(label, user):
    n = 100 if QUICK else 200
    key = "start_cost" if label == "root" else "start_cost_user"
    if not os.path.exists(TRUE):
        print("job start: not measured (kemo_bench_true, the static program, is not built)", flush=True)
        results[key] = {"not_measured": "kemo_bench_true not built"}
        return
    rows = run_json([HOST, "start-cost", str(n), str(RUNS), TRUE], user)
    a = [v for r in rows for v in r["bare_ms"]]
    b = [v for r in rows for v in r["kemo_ms"]]
    per_round = [statistics.median(r["kemo_ms"]) / statistics.median(r["bare_ms"]) for r in rows]
    c = compare(a, b, 1.10, per_round)
    print(f"== job start, {label}: {n} starts per round of the static kemo_bench_true on both sides, {RUNS} rounds, "
          f"bare and through the backend alternating start by start")
    sa, sb = spread(a), spread(b)
    for side, s_ in (("bare fork+exec+wait", sa), ("job start (fork, pty, exec, wait)", sb)):
        show(f"{side}, median", s_["median"], "ms")
        print(f"{'':<6}p95 {s_['p95']:.4f}  min {s_['min']:.4f}  max {s_['max']:.4f} ms", flush=True)
    show("job start / bare (medians)", c["ratio"], "x", "<= 1.10x", None, c["verdict"] == "met")
    print(f"{'':<6}per-round ratios {c['ratio_min']:.3f}-{c['ratio_max']:.3f}x"
          + ("; the two sides' spreads overlap" if c["verdict"] == "missed" and c["spreads_overlap"] else ""),
          flush=True)
    results[key] = {"user": bench_user.describe(user), "program": TRUE, "starts_per_round": n,
                    "bare_ms": sa, "kemo_ms": sb, "per_round_ratio": per_round, **c,
                    "clock_filter": rows[0]["clock_filter"],
                    "bare_side_filtered": rows[0].get("bare_filtered"), "failed": sum(r["failed"] for r in rows)}


def filter_cost():
    """What the clock filter costs one start, when each start installs it
    and when the starting process has it already (as kemo's jobs do)."""
    n = 100 if QUICK else 200
    rows = run_json([HOST, "filter-cost", str(n), str(RUNS), TRUE])
    print(f"== the clock filter at a start: {n} bare starts of kemo_bench_true per round and side, {RUNS} rounds "
          "(no filter alternating with a filter installed in each child, then from a process that has one)",
          flush=True)
    section = {}
    for key, label in (("no_filter_ms", "no filter"), ("own_filter_ms", "a filter installed at each start"),
                       ("inherited_filter_ms", "the filter inherited (kemo's jobs)")):
        v = [r[key] for r in rows]
        show(f"bare start, {label}, median", statistics.median(v), "ms")
        print(f"{'':<6}rounds {min(v):.4f}-{max(v):.4f} ms", flush=True)
        section[key] = stats(v)
    results["clock_filter_cost"] = section


# ------------------------------------------------------------------ tick
def tick():
    seconds = 10 if QUICK else 30
    r = run_json([HOST, "tick", str(seconds)])[0]
    print(f"== tick wake-up lateness over {r['ticks']} ticks ({seconds} s)")
    show("tick lateness p50", r["p50_us"] / 1000, "ms")
    show("tick lateness p99", r["p99_us"] / 1000, "ms", "<= 0.2 ms", None, r["p99_us"] <= 200)
    show("tick lateness max", r["max_us"] / 1000, "ms")
    results["tick"] = r


# ------------------------------------------------------------------ idle
def idle(label, user, key):
    window, rounds = bench_terminal.IDLE_WINDOW, 2 if QUICK else 3
    print(f"== idle kemo at its idle screen over a full screen of a job's output (a pty of 80x25), {label}: "
          f"{rounds} rounds of {window} s windows alternating kemo, a plain C 18.2 Hz timer, an idle tmux server "
          f"and an idle busybox crond", flush=True)
    section = bench_terminal.idle(user, window, rounds)
    bench_terminal.report_idle(show, label, section)
    section["user"] = bench_user.describe(user)
    if "kemo" in section:
        section["cpu_percent"] = statistics.median(w["cpu_percent"] for w in section["kemo"])
        section["wakeups_per_s_median"] = statistics.median(w["wakeups_per_s"] for w in section["kemo"])
    results[key] = section
    results.setdefault("ticks_in_kemo", {}).setdefault(label, {})["idle"] = section.get("ticks_idle")


def break_on_terminal(label, user):
    n = 5 if QUICK else 30
    print(f"== break prompt on kemo's terminal, {label}: the hotkey byte written to the pty to the prompt's text "
          f"in what kemo writes back, {n} presses at random gaps of 0.3-1.2 s, at the idle screen and over a "
          f"job ({bench_executive.load()})", flush=True)
    section = bench_terminal.break_scenes(user, n)
    bench_terminal.report_break(show, label, section)
    section["user"] = bench_user.describe(user)
    results.setdefault("break_terminal", {})[label] = section
    results.setdefault("ticks_in_kemo", {}).setdefault(label, {})["job_running"] = section.get("ticks_job_running")


SCHED = os.path.join(BIN, "kemo-sched")
SCHED_NS = (1, 64, 255)


def sched_source(n):
    return "".join(f"{j} 1/2/90,8:5:0 0,0:30:0 0,1:0:0 >C:\\UTIL+JOB{j}.EXE\r\n" for j in range(1, n + 1))


def sched_compile():
    """kemo-sched compile on n-job sources, the sizes alternating round by
    round; the time per job is what n jobs cost beyond one job, so that the
    program's own start is left out."""
    rounds = 5 if QUICK else 15
    print(f"== kemo-sched compile of 1, 64 and 255 job lines, {rounds} rounds alternating", flush=True)
    tmp = tempfile.mkdtemp(prefix="kemo-bench-sched-")
    times = {n: [] for n in SCHED_NS}
    try:
        for n in SCHED_NS:
            with open(os.path.join(tmp, f"s{n}.ius"), "w") as f:
                f.write(sched_source(n))
        for _ in range(rounds):
            for n in SCHED_NS:
                t0 = time.perf_counter()
                subprocess.run([SCHED, "compile", os.path.join(tmp, f"s{n}.ius"), os.path.join(tmp, f"s{n}.rts")],
                               check=True, capture_output=True)
                times[n].append(time.perf_counter() - t0)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    per_job = {n: [(t - t1) / (n - 1) for t, t1 in zip(times[n], times[1])] for n in SCHED_NS[1:]}
    # A round whose 64-job run was no slower than its 1-job run (noise) has no ratio.
    per_round = [b / a for a, b in zip(per_job[64], per_job[255]) if a > 0] or [float("nan")]
    med = {n: (statistics.median(times[n]) - statistics.median(times[1])) / (n - 1) for n in SCHED_NS[1:]}
    ratio = med[255] / med[64]
    for n in SCHED_NS:
        show(f"kemo-sched compile, {n} jobs, median", 1000 * statistics.median(times[n]), "ms")
    show("  per job beyond the first, 64 jobs", 1e6 * med[64], "us")
    show("  per job beyond the first, 255 jobs", 1e6 * med[255], "us")
    show("  255 against 64, per job", ratio, "x", "<= 1.5x", None, ratio <= 1.5)
    print(f"      per-round ratios {min(per_round):.2f}-{max(per_round):.2f}x", flush=True)
    results["sched_compile"] = {"times_s": {str(n): v for n, v in times.items()},
                                "per_job_s": {str(n): v for n, v in med.items()}, "ratio_255_64": ratio,
                                "per_round_ratio": per_round, "target": 1.5,
                                "verdict": "met" if ratio <= 1.5 else "missed"}


def user_rows(user, own):
    """(label, user) of every row measured twice: root (when the bench runs
    as root) and the normal user."""
    if IS_ROOT:
        return [("root", own), ("normal user", user)]
    print("root rows: not measured (the bench does not run as root)", flush=True)
    results["root_rows"] = {"not_measured": "the bench does not run as root"}
    return [("normal user", user)]


def main():
    results["not_measured"] = ["release-to-exec and start lateness over 50 starts", "cron beside it",
                               "abort to reap", "break prompt latency", "screen throughput vs tmux",
                               "renderer frame rate"]
    with bench_user.normal_user() as user, bench_user.current_user() as own:
        results["normal_user"] = bench_user.describe(user)
        print("normal user: " + results["normal_user"], flush=True)
        rows = user_rows(user, own)
        # KEMO_BENCH_ONLY=idle,break (a comma list of the parts below) runs
        # those parts alone; the results say which ran.
        only = [p for p in os.environ.get("KEMO_BENCH_ONLY", "").split(",") if p]
        results["parts_run"] = only or "all"

        def part(name):
            return not only or name in only

        if part("core"):
            core()
        if part("sched"):
            sched_compile()
        if part("supervision"):
            if IS_ROOT:
                supervision("root (clock filter installed)", own,
                            {k: (1.10 if k.startswith("syscall") else 1.02) for k in WORKLOADS})
            supervision("user (unprivileged: no clock filter)", user, {k: 1.01 for k in WORKLOADS})
            strace_bound()
        if part("start"):
            for label, u in rows:
                start_cost(label, u)
            if IS_ROOT and os.path.exists(TRUE):
                filter_cost()
        if part("tick"):
            tick()
        if part("idle"):
            for label, u in rows:
                idle(label, u, "idle" if u is user else "idle_root")
        if part("break"):
            for label, u in rows:
                break_on_terminal(label, u)
        if part("screen"):
            bench_screen.screen(results, show, stats, RUNS)
        if part("executive"):
            bench_executive.run(results, show, QUICK)
    results["load_average_at_end"] = os.getloadavg()
    with open(os.path.join(ROOT, "bench", "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    if results["not_measured"]:
        print("not measured: " + "; ".join(results["not_measured"]))
    print("wrote bench/results.json")


if __name__ == "__main__":
    sys.exit(main())
