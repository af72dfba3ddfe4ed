"""Runs the benchmarks for scripts/bench and writes bench/results.json.

Every comparison alternates its two sides (A B A B ...) in the same run and
reports median, min and max of each side and the ratio of the medians.
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import bench_executive
import bench_screen

ROOT = os.environ["KEMO_BENCH_ROOT"]
BIN = os.environ["KEMO_BENCH_BIN"]
QUICK = os.environ.get("KEMO_BENCH_QUICK") == "1"
HOST = os.path.join(BIN, "bench", "kemo_bench_host")
CORE = os.path.join(BIN, "bench", "kemo_bench_core")
KEMO = os.path.join(BIN, "kemo")
RUNS = 3 if QUICK else 5
IS_ROOT = os.geteuid() == 0
# Starts a program without CAP_SYS_TIME (as an ordinary user runs kemo).
NO_SYS_TIME = ["setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time"]

results = {"date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
           "host": os.uname().nodename, "cpus": os.cpu_count(),
           "load_average_at_start": os.getloadavg(), "quick": QUICK}


def stats(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": values}


def show(name, value, unit, target=None, ratio=None, ok=None):
    line = f"{name:<52} {value:>12.4g} {unit:<6}"
    if ratio is not None:
        line += f" ratio {ratio:6.3f}x"
    if target:
        line += f"  target {target}"
    if ok is not None:
        line += "  MET" if ok else "  MISSED"
    print(line, flush=True)


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [json.loads(l) for l in out.splitlines() if l.startswith("{")]


# ------------------------------------------------------------------ core
def core():
    out = subprocess.run([CORE, "--benchmark_format=json", "--benchmark_repetitions=%d" % RUNS,
                          "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    core = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") in ("median", "min", "max") or b["run_type"] == "aggregate":
            core.setdefault(b["run_name"], {})[b["aggregate_name"]] = {"real_time": b["real_time"],
                                                                      "unit": b["time_unit"]}
    print("== core (Google Benchmark, median of %d repetitions)" % RUNS)
    for name, agg in core.items():
        m = agg["median"]
        show(name, m["real_time"], m["unit"])
    results["core"] = core


# ------------------------------------------------------- supervision
SPIN = "2700000000"  # about one second of CPU on the reference machine
DD = ["/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=1", "count=2000000"]
LOOP = "i=0; while [ $i -lt 2000 ]; do /bin/true; i=$((i+1)); done"
WORKLOADS = {
    "syscall-heavy (dd bs=1, 2M calls)": (DD, DD[0], " " + " ".join(DD[1:])),
    "fork-heavy (2000 x /bin/true from sh)": (["/bin/sh", "-c", LOOP], "/bin/sh", " /C " + LOOP),
    "CPU-only (1 s loop)": ([HOST, "spin", SPIN], HOST, " spin " + SPIN),
}


def timed(cmd):
    return run_json(cmd)[0]["seconds"]


def supervision(label, prefix, targets):
    print(f"== supervision overhead, {label}: bare vs. as a job of the host backend, {RUNS} runs each, A B A B")
    section = {}
    for name, (bare, path, tail) in WORKLOADS.items():
        a, b = [], []
        for _ in range(RUNS):
            a.append(timed(prefix + [HOST, "run-bare"] + bare))
            b.append(timed(prefix + [HOST, "run-kemo", path] + tail.split(" ")[1:]))
        ratio = statistics.median(b) / statistics.median(a)
        target = targets[name]
        show(name + " bare", statistics.median(a), "s")
        show(name + " kemo", statistics.median(b), "s", f"<= {target}x", ratio, ratio <= target)
        section[name] = {"bare_s": stats(a), "kemo_s": stats(b), "ratio": ratio, "target": target}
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
        ratio = statistics.median(b) / statistics.median(a)
        show(name + " strace", statistics.median(b), "s", None, ratio)
        section[name] = {"bare_s": stats(a), "strace_s": stats(b), "ratio": ratio}
    results["strace_upper_bound"] = section


# ------------------------------------------------------------ start cost
def start_cost():
    n = 100 if QUICK else 200
    rows = run_json([HOST, "start-cost", str(n), str(RUNS)])
    a = [r["bare_ms"] for r in rows]
    b = [r["kemo_ms"] for r in rows]
    ratio = statistics.median(b) / statistics.median(a)
    print(f"== job start: {n} starts of /bin/true per round, {RUNS} rounds, bare and through the backend alternating start by start (median start per round)")
    show("bare fork+exec+wait of /bin/true", statistics.median(a), "ms")
    show("job start (fork, pty, exec, wait)", statistics.median(b), "ms", "<= 1.15x", ratio, ratio <= 1.15)
    results["start_cost"] = {"bare_ms": stats(a), "kemo_ms": stats(b), "ratio": ratio, "target": 1.15,
                             "clock_filter": rows[0]["clock_filter"], "failed": sum(r["failed"] for r in rows)}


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
def proc_tasks(pid):
    """(cpu ns, context switches) summed over the process's threads."""
    cpu = switches = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                cpu += int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return cpu, switches


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


IDLE_WINDOW = 15 if QUICK else 60


def idle_cron():
    """An idle busybox crond (its own crontab directory, one entry far off)
    over the same window, for comparison; None when there is no crond."""
    busybox = shutil.which("busybox")
    if not busybox or "crond" not in subprocess.run([busybox, "--list"], capture_output=True,
                                                     text=True).stdout.split():
        return None
    tmp = tempfile.mkdtemp(prefix="kemo-bench-cron-")
    tabs = os.path.join(tmp, "tabs")
    os.mkdir(tabs)
    import pwd
    with open(os.path.join(tabs, pwd.getpwuid(os.getuid()).pw_name), "w") as f:
        f.write("0 0 1 1 * /bin/true\n")
    proc = subprocess.Popen([busybox, "crond", "-f", "-c", tabs, "-L", os.path.join(tmp, "log")])
    try:
        time.sleep(2)
        cpu0, sw0 = proc_tasks(proc.pid)
        t0 = time.monotonic()
        time.sleep(IDLE_WINDOW)
        cpu1, sw1 = proc_tasks(proc.pid)
        wall = time.monotonic() - t0
        rss = rss_kb(proc.pid)
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    return {"cpu_percent": 100.0 * (cpu1 - cpu0) / 1e9 / wall, "rss_kb": rss,
            "wakeups_per_min": 60.0 * (sw1 - sw0) / wall}


def idle():
    window = IDLE_WINDOW
    home = tempfile.mkdtemp(prefix="kemo-bench-idle-")
    instance = f"bench-{os.getpid()}"
    sock = f"kemo-bench-{os.getpid()}"
    # One job far in the future: kemo sits at its idle screen, stripe shown.
    with open(os.path.join(home, "KEMO.IUS"), "w", newline="") as f:
        f.write("1 12/31/2099,23:0:0 0,0:0:10 >C:\\BIN+TRUE\r\n")
    pid = None
    try:
        subprocess.run(["tmux", "-L", sock, "new-session", "-d", "-x", "80", "-y", "25",
                        f"cd {home} && KEMO_INSTANCE={instance} exec {KEMO}"], check=True)
        time.sleep(3)
        pid = int(subprocess.run(["tmux", "-L", sock, "list-panes", "-F", "#{pane_pid}"],
                                 check=True, capture_output=True, text=True).stdout.split()[0])
        screen = subprocess.run(["tmux", "-L", sock, "capture-pane", "-p"], capture_output=True, text=True).stdout
        cpu0, sw0 = proc_tasks(pid)
        t0 = time.monotonic()
        time.sleep(window)
        cpu1, sw1 = proc_tasks(pid)
        wall = time.monotonic() - t0
        rss = rss_kb(pid)
    finally:
        if pid:
            try:
                os.kill(pid, signal.SIGTERM)  # ends kemo as "!" does
            except ProcessLookupError:
                pass
            for _ in range(50):
                if not os.path.exists(f"/proc/{pid}"):
                    break
                time.sleep(0.1)
        subprocess.run(["tmux", "-L", sock, "kill-server"], capture_output=True)
        sock_dir = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), f"tmux-{os.getuid()}")
        try:
            os.unlink(os.path.join(sock_dir, sock))
        except FileNotFoundError:
            pass
        shutil.rmtree(home, ignore_errors=True)
    cpu_pct = 100.0 * (cpu1 - cpu0) / 1e9 / wall
    print(f"== idle kemo at its idle screen in an 80x25 tmux window, {window} s window")
    show("idle kemo CPU", cpu_pct, "% core", "<= 0.1 %", None, cpu_pct <= 0.1)
    show("idle kemo RSS", rss / 1024, "MB", "<= 4 MB", None, rss <= 4096)
    show("idle kemo wake-ups", (sw1 - sw0) / wall, "/s")
    timer = run_json([HOST, "idle-timer", str(window)])[0]
    show("bare 18.2 Hz timer thread CPU", timer["cpu_percent"], "% core")
    show("bare 18.2 Hz timer thread RSS", timer["rss_kb"] / 1024, "MB")
    show("bare 18.2 Hz timer thread wake-ups", timer["wakeups_per_s"], "/s")
    cron = idle_cron()
    if cron:
        show("idle busybox crond CPU", cron["cpu_percent"], "% core")
        show("idle busybox crond RSS", cron["rss_kb"] / 1024, "MB")
        show("idle busybox crond wake-ups", cron["wakeups_per_min"], "/min")
    else:
        print("idle cron: not measured (no busybox crond; scripts/bench installs busybox-static as root)")
    results["idle"] = {"window_s": wall, "cpu_percent": cpu_pct, "rss_kb": rss,
                       "wakeups_per_s": (sw1 - sw0) / wall, "stripe_shown": "KEMO" in screen or screen.strip() != "",
                       "bare_timer": timer, "cron": cron}


def main():
    core()
    if IS_ROOT:
        supervision("root (clock filter installed)", [],
                    {k: (1.10 if k.startswith("syscall") else 1.02) for k in WORKLOADS})
        supervision("user (no CAP_SYS_TIME)", NO_SYS_TIME, {k: 1.01 for k in WORKLOADS})
    else:
        supervision("user (no CAP_SYS_TIME)", [], {k: 1.01 for k in WORKLOADS})
    strace_bound()
    start_cost()
    tick()
    idle()
    results["not_measured"] = ["release-to-exec and start lateness over 50 starts", "cron beside it",
                               "abort to reap", "break prompt latency", "screen throughput vs tmux",
                               "renderer frame rate"]
    bench_screen.screen(results, show, stats, RUNS)
    bench_executive.run(results, show, QUICK)
    results["load_average_at_end"] = os.getloadavg()
    with open(os.path.join(ROOT, "bench", "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    if results["not_measured"]:
        print("not measured: " + "; ".join(results["not_measured"]))
    print("wrote bench/results.json")


if __name__ == "__main__":
    sys.exit(main())
