"""The executive's own figures for scripts/bench: release and start of a
periodic job (with cron's start after the minute beside it), abort of a job
blocked in a system call, and the break prompt after the hotkey.

Each figure comes from bench/executive_bench.cpp (kemo_bench_exec), which runs
the whole executive in-process on the host PC in a process of its own and
prints one JSON object. run_bench.py calls run(); run alone with

    KEMO_BENCH_ROOT=. KEMO_BENCH_BIN=build-bench [KEMO_BENCH_QUICK=1] python3 bench/bench_executive.py
"""
import json
import os
import pwd
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

BIN = os.environ["KEMO_BENCH_BIN"]
EXEC = os.path.join(BIN, "bench", "kemo_bench_exec")
TICK_S = 2048 / 37287            # one timer tick
STEP_S = 19 * TICK_S             # one 19-tick step of the delay manager, about 1.0436 s
INDICATOR_TICKS = range(4, 13)   # TICK values while the activity indicator is drawn

# What run_bench.py lists as not measured and this module measures.
MEASURED_HERE = ("release-to-exec and start lateness over 50 starts", "cron beside it", "abort to reap",
                 "break prompt latency")


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))]


def summary(values):
    return {"min": min(values), "median": statistics.median(values), "p95": pct(values, 0.95),
            "max": max(values), "n": len(values), "runs": values}


def verdict(ok):
    return "met" if ok else "missed"


def run_exec(args, timeout):
    out = subprocess.run([EXEC] + args, capture_output=True, text=True, timeout=timeout).stdout
    rows = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
    return rows[-1] if rows else {"error": "no output"}


def not_measured(_show, section, name, why):
    print(f"{name:<52} not measured: {why}", flush=True)
    section[name] = {"not_measured": why}


# ---------------------------------------------------------------- release
def release(show, quick, section):
    n = 15 if quick else 50
    print(f"== release and start: one job due every second, {n} starts of a program that stamps its own "
          f"start ({load()})", flush=True)
    r = run_exec(["release", str(n)], 2 * n + 60)
    if "error" in r or not r.get("lateness_s"):
        print("release figures not measured:", r.get("error", "no starts"), flush=True)
        section["release"] = r
        return
    late, to_exec = r["lateness_s"], r["release_to_exec_ms"]
    fraction = r["discarded_fraction_s"]
    fraction_known = fraction >= 0
    if not fraction_known:
        fraction = 1.0
    bound = fraction + 1.0 + STEP_S
    s = summary(late)
    note = "" if fraction_known else " (clock start not seen: its fraction taken as 1 s)"
    print(f"   due instants: the job's first due second + k s; bound = discarded fraction {fraction:.4f} s "
          f"+ 1 s + one step {STEP_S:.4f} s = {bound:.4f} s{note}")
    # Stamp instant minus due instant, both by the host clock (the due
    # second is the host second the schedule names): a start before its
    # due second would be negative.
    early = [v for v in late if v < 0]
    show("start lateness after the due instant, min", s["min"], "s")
    show("start lateness, median", s["median"], "s")
    show("start lateness, p95", s["p95"], "s")
    show("start lateness, max", s["max"], "s", f"<= {bound:.4f} s", None, s["max"] <= bound)
    show("starts before their due second (host clock)", len(early), "", "0", None, not early)
    rounding = r.get("clock_start_tick_rounding_s", -1)
    if rounding >= 0:
        # The clock start also sets REALTIME rounded down to a whole tick, so
        # the executive's clock may lag by that part of a tick more, and each
        # start comes its own exec time after the release.
        full = bound + rounding + max(to_exec) / 1e3
        show("start lateness max, bound + tick rounding + exec", s["max"], "s",
             f"<= {full:.4f} s", None, s["max"] <= full)
        print(f"   (tick rounding at the clock start {rounding * 1e3:.1f} ms, the start's exec up to "
              f"{max(to_exec):.1f} ms)")
    j = r["jitter_vs_first_start_s"]
    show("start vs. first start + k periods, min", min(j), "s")
    show("start vs. first start + k periods, max", max(j), "s")
    t = summary(to_exec)
    show("release (delay-manager run) to exec, min", t["min"], "ms")
    show("release to exec, median", t["median"], "ms", "<= 5 ms", None, t["median"] <= 5)
    show("release to exec, p95", t["p95"], "ms", "<= 5 ms", None, t["p95"] <= 5)
    show("release to exec, max", t["max"], "ms", "<= 5 ms", None, t["max"] <= 5)
    for key, label in (("release_to_take_ms", "  release to the take (RUNNING set), median"),
                       ("take_to_launch_ms", "  take to the launch (TB_CHILD set), median"),
                       ("launch_to_entry_ms", "  launch to the program's entry, median")):
        seen = [v for v in r.get(key) or [] if v >= 0]
        if seen:
            show(label, statistics.median(seen), "ms")
    worst = to_exec.index(max(to_exec))
    parts = [r.get(k, [-1] * len(to_exec))[worst] for k in
             ("release_to_take_ms", "take_to_launch_ms", "launch_to_entry_ms")]
    if min(parts) >= 0:
        waited = r.get("job_waiting_for_cpu_ms") or []
        print(f"   slowest start {max(to_exec):.2f} ms: release to take {parts[0]:.2f}, take to launch "
              f"{parts[1]:.2f}, launch to entry {parts[2]:.2f} ms"
              + (f", of which the job waited {waited[worst]:.2f} ms for a CPU (median of all starts "
                 f"{statistics.median(waited):.2f} ms)" if len(waited) == len(to_exec) else ""), flush=True)
    waited = r.get("job_waiting_for_cpu_ms") or []
    if len(waited) == len(to_exec):
        own = [e - w for e, w in zip(to_exec, waited)]
        show("  release to exec less the job's wait for a CPU, median", statistics.median(own), "ms")
        show("  release to exec less the job's wait for a CPU, max", max(own), "ms")
    bare = r.get("bare_exec_to_entry_ms") or []
    if bare:
        show("  bare fork+exec of the same program to its entry", statistics.median(bare), "ms")
    here = r.get("bare_from_executive_ms") or []
    if here:
        show("  the same, forked from the executive's process", statistics.median(here), "ms")
    print(f"   {r['releases']} releases; {r['dues_released_without_start']} due instants started nothing (two "
          f"released in one run that charged 2 s, the second finding the first still queued); "
          f"{r['steps_without_run']} of {r['steps']} steps without a delay-manager run", flush=True)
    section["release"] = {"starts": r["starts"], "lateness_s": s, "bound_s": bound,
                          "starts_before_due": len(early), "starts_before_due_verdict": verdict(not early),
                          "lateness_max_verdict": verdict(s["max"] <= bound),
                          "release_to_exec_verdict": {"median": verdict(t["median"] <= 5),
                                                      "p95": verdict(t["p95"] <= 5),
                                                      "max": verdict(t["max"] <= 5)},
                          "discarded_fraction_s": fraction, "fraction_measured": fraction_known,
                          "release_to_exec_ms": t, "bare_exec_to_entry_ms": bare,
                          "bare_from_executive_ms": here,
                          "job_waiting_for_cpu_ms": r.get("job_waiting_for_cpu_ms"),
                          "clock_start_tick_rounding_s": rounding,
                          "release_to_take_ms": r.get("release_to_take_ms"),
                          "take_to_launch_ms": r.get("take_to_launch_ms"),
                          "launch_to_entry_ms": r.get("launch_to_entry_ms"),
                          "jitter_vs_first_start_s": j, "dues_released_without_start":
                              r["dues_released_without_start"], "steps": r["steps"],
                          "steps_without_run": r["steps_without_run"], "load": os.getloadavg()}


# ------------------------------------------------------------------- cron
def cron(show, quick, section):
    name = "cron start after the minute"
    if quick:
        return not_measured(show, section, name, "quick run (it takes minutes)")
    busybox = shutil.which("busybox")
    if not busybox:
        return not_measured(show, section, name, "busybox is not installed")
    applets = subprocess.run([busybox, "--list"], capture_output=True, text=True).stdout.split()
    if "crond" not in applets:
        return not_measured(show, section, name, "this busybox has no crond (busybox-static has)")
    n = 3
    print(f"== cron beside it: busybox crond with a crontab of its own, '* * * * *', {n} starts ({load()})",
          flush=True)
    tmp = tempfile.mkdtemp(prefix="kemo-bench-cron-")
    tabs, log, stamps = os.path.join(tmp, "tabs"), os.path.join(tmp, "crond.log"), os.path.join(tmp, "starts")
    os.mkdir(tabs)
    with open(os.path.join(tabs, pwd.getpwuid(os.geteuid()).pw_name), "w") as f:
        f.write(f"* * * * * {EXEC} stamp {stamps}\n")
    started = time.time()
    proc = subprocess.Popen([busybox, "crond", "-f", "-c", tabs, "-L", log, "-l", "8"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    values, why = [], None
    try:
        end = time.monotonic() + (n + 1) * 60 + 10
        while time.monotonic() < end:
            if os.path.exists(stamps):
                with open(stamps) as f:
                    values = [float(l.split()[0]) for l in f if l.strip()]
                if len(values) >= n:
                    break
            if proc.poll() is not None:
                with open(log) if os.path.exists(log) else open(os.devnull) as f:
                    why = "crond ended: " + " ".join(f.read().split())[-200:]
                break
            time.sleep(0.5)
    finally:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    if not values:
        return not_measured(show, section, name, why or "no start within the window")
    late = [v - (v // 60) * 60 for v in values]
    s = summary(late)
    show("cron start after the minute, min", s["min"], "s")
    show("cron start after the minute, median", s["median"], "s")
    show("cron start after the minute, max", s["max"], "s")
    # crond sleeps in whole seconds from its own start, so it keeps the
    # fraction of a second it started at.
    print(f"   crond was started {started % 1:.3f} s into a second", flush=True)
    section["cron"] = {"lateness_after_minute_s": s, "crond_start_fraction_s": started % 1,
                       "load": os.getloadavg()}


# ------------------------------------------------------------------ abort
def abort(show, quick, section):
    n = 5 if quick else 20
    print(f"== abort: run-time limit 1 s, the job blocked in sleep 100, {n} aborts ({load()})", flush=True)
    r = run_exec(["abort", str(n)], n * 4 + 60)
    if "error" in r or not r.get("request_to_reap_ms"):
        print("abort figures not measured:", r.get("error", "no abort"), flush=True)
        section["abort"] = r
        return
    reap, gate = summary(r["request_to_reap_ms"]), [g for g in r["request_to_gate_ms"] if g >= 0]
    if gate:
        show("abort request (TB_ABORT) to the interceptor, median", statistics.median(gate), "ms")
    show("abort request to reap (TB_CHILD clear), median", reap["median"], "ms", "<= 5 ms", None,
         reap["median"] <= 5)
    show("abort request to reap, max", reap["max"], "ms", "<= 5 ms", None, reap["max"] <= 5)
    fg, job = r.get("foreground_waiting_for_cpu_ms") or [], r.get("job_waiting_for_cpu_ms") or []
    if fg and job:
        worst = r["request_to_reap_ms"].index(reap["max"])
        print(f"   slowest abort {reap['max']:.2f} ms: request to interceptor {r['request_to_gate_ms'][worst]:.2f} "
              f"ms; waiting for a CPU meanwhile: foreground {fg[worst]:.2f} ms, job {job[worst]:.2f} ms "
              f"(medians {statistics.median(fg):.2f} and {statistics.median(job):.2f} ms)", flush=True)
    section["abort"] = {"request_to_reap_ms": reap, "request_to_gate_ms": gate,
                        "foreground_waiting_for_cpu_ms": fg, "job_waiting_for_cpu_ms": job,
                        "load": os.getloadavg()}


# ------------------------------------------------------------ break prompt
def break_prompt(show, quick, section):
    n = 10 if quick else 20
    print(f"== break prompt: the hotkey (Ctrl-]) typed on the executive's terminal while a job sleeps, to the "
          f"prompt in video memory, {n} times at random points of the 19-tick step ({load()})", flush=True)
    r = run_exec(["break", str(n)], n * 3 + 60)
    if "error" in r or not r.get("hotkey_to_prompt_ms"):
        print("break figures not measured:", r.get("error", "prompt never shown"), flush=True)
        section["break"] = r
        return
    ms, ticks = r["hotkey_to_prompt_ms"], r["tick_at_hotkey"]
    s = summary(ms)
    show("hotkey to break prompt, median", s["median"], "ms", "<= 50 ms", None, s["median"] <= 50)
    show("hotkey to break prompt, max", s["max"], "ms", "<= 50 ms", None, s["max"] <= 50)
    off = [m for m, t in zip(ms, ticks) if int(t) not in INDICATOR_TICKS]
    on = [m for m, t in zip(ms, ticks) if int(t) in INDICATOR_TICKS]
    if off:
        show(f"  hotkey with the indicator off ({len(off)}), max", max(off), "ms")
    if on:
        show(f"  hotkey with the indicator on ({len(on)}), median", statistics.median(on), "ms")
        show(f"  hotkey with the indicator on ({len(on)}), max", max(on), "ms")
        print("   the screen save keeps the cell under a showing indicator in its place; it does not wait "
              "for the indicator to go", flush=True)
    to_break = [b for b in r["hotkey_to_break_ms"] if b >= 0]
    if to_break:
        show("hotkey to the keyboard break (1Bh), median", statistics.median(to_break), "ms")
    section["break"] = {"hotkey_to_prompt_ms": s, "tick_at_hotkey": ticks, "indicator_off_ms": off,
                        "indicator_on_ms": on, "hotkey_to_break_ms": to_break, "not_shown": r["not_shown"],
                        "load": os.getloadavg()}


def run(results, show, quick):
    section = {}
    if not os.path.exists(EXEC):
        print("executive figures not measured: kemo_bench_exec not built", flush=True)
        results["executive"] = {"not_measured": "kemo_bench_exec not built"}
        return
    release(show, quick, section)
    cron(show, quick, section)
    abort(show, quick, section)
    break_prompt(show, quick, section)
    results["executive"] = section
    measured = [m for m in MEASURED_HERE if not (m == "cron beside it" and "not_measured" in section.get("cron", {}))]
    results["not_measured"] = [m for m in results.get("not_measured", []) if m not in measured]


if __name__ == "__main__":
    import bench_report
    run(bench_report.results, bench_report.show, bench_report.QUICK)
    print(json.dumps(bench_report.results.get("executive"), indent=1)[:2000])
