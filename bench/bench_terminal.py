"""Figures of the real kemo on a terminal of the bench's own (a pty whose
master this module reads all the time), as a user sees them:

break   the hotkey byte (Ctrl-], 0x1d) written to kemo's terminal, to the
        break prompt's text standing on the top row of what kemo has written
        back (a model of the terminal's screen, bench/vt_screen.py, is fed
        every byte as it arrives); then "R" resumes and the prompt goes.
        At the idle screen and while a job runs, random gaps of 0.3-1.2 s.
idle    the idle screen drawn over a full screen of a job's output: kemo's
        CPU (utime+stime of /proc/PID/stat), wake-ups (context switches of
        every thread) and RSS over a window, beside a bare 18.2 Hz timer
        thread (kemo_bench_host idle-timer) in windows of the same length,
        A B A B.
ticks   kemo's own figures of its ticks' lateness ("ticks" of kemo status
        --json), at the end of the idle windows and while a job runs.

Every copy of kemo runs with its own home, KEMO_INSTANCE and private
XDG_RUNTIME_DIR, as the user given (bench/bench_user.py). Run alone with

    KEMO_BENCH_ROOT=. KEMO_BENCH_BIN=build-bench [KEMO_BENCH_QUICK=1] python3 bench/bench_terminal.py [break|idle]
"""
import fcntl
import json
import os
import pwd
import random
import shutil
import signal
import statistics
import struct
import subprocess
import tempfile
import termios
import threading
import time

import vt_screen

BIN = os.path.abspath(os.environ["KEMO_BENCH_BIN"])
KEMO = os.path.join(BIN, "kemo")
HOST = os.path.join(BIN, "bench", "kemo_bench_host")
ROWS, COLS = 25, 80
STRIPE = "<< KEMO 0.90:  (D)OS  (M)enu  (!)Terminate"
PROMPT = "<< KEMO ShiftControlBreak:  (A)bort Program  (D)OS  (M)enu  (R)esume Program >>"
HOTKEY, RESUME = b"\x1d", b"R"
WAIT_S = 30            # the longest any expected screen may take
PROMPT_WAIT_S = 3      # a prompt later than this counts as not shown
CLK_TCK = os.sysconf("SC_CLK_TCK")
FILL_LINES = 30
# One window of the idle figures; KEMO_BENCH_IDLE_WINDOW sets another.
IDLE_WINDOW = int(os.environ.get("KEMO_BENCH_IDLE_WINDOW", "10" if os.environ.get("KEMO_BENCH_QUICK") == "1" else "30"))

_copies = 0


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))]


def start_in(seconds):
    return time.strftime("%m/%d/%Y,%H:%M:%S", time.localtime(time.time() + seconds))


def job_line(start, duration, command):
    """One line of a schedule source: job 1, no period."""
    return f"1   {start} {duration} 00000,00:00:00      >{command}\r\n"


# ------------------------------------------------------------ processes
def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
        return None


def _all_pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def _has_env(pid, entry):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return entry in f.read().split(b"\0")
    except OSError:
        return False


def _descendants(root):
    parents = {p: _parent_of(p) for p in _all_pids()}
    found = [root]
    for pid in found:
        found += [p for p, pp in parents.items() if pp == pid and p not in found]
    return found[1:]


def _uid_of(pid):
    try:
        return os.stat(f"/proc/{pid}").st_uid
    except FileNotFoundError:
        return None


# ------------------------------------------------------------------ kemo
class KemoOnPty:
    """kemo in an 80x25 terminal of its own, as a user."""

    def __init__(self, user, schedule, files=None):
        global _copies
        _copies += 1
        self.user = user
        self.instance = f"bench-{os.getpid()}-{_copies}"
        self.home = user.make_dir("home-")
        self.runtime = user.make_dir("run-")
        self._write(self.home, "KEMO.IUS", schedule)
        for name, text in (files or {}).items():
            self._write(self.home, name, text)
        self.env = user.env(self.runtime, TERM="xterm", KEMO_INSTANCE=self.instance)
        self.screen = vt_screen.Screen(ROWS, COLS)
        self.received = 0
        self._cond = threading.Condition()
        self._watch = None  # (predicate, [first arrival at which it held])
        self._master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
        os.fchown(slave, user.uid, user.gid)  # the user's own terminal
        self.proc = subprocess.Popen(user.prefix + [KEMO], stdin=slave, stdout=slave, stderr=slave,
                                     cwd=self.home, env=self.env, start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.pid = self.proc.pid  # setpriv execs kemo: the same process
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _write(self, directory, name, text):
        path = os.path.join(directory, name)
        with open(path, "w", newline="") as f:
            f.write(text)
        self.user.own(path)

    def _read(self):
        while True:
            try:
                data = os.read(self._master, 65536)
            except OSError:
                data = b""
            now = time.monotonic()
            with self._cond:
                if not data:
                    self._cond.notify_all()
                    return
                self.screen.feed(data)
                self.received += len(data)
                watch = self._watch
                if watch and not watch[1] and watch[0](self.screen):
                    watch[1].append(now)
                self._cond.notify_all()

    def watch(self, predicate):
        """Notes the first arrival of output after which predicate(screen)
        holds; call before the write that should bring it."""
        with self._cond:
            self._watch = (predicate, [])
            if predicate(self.screen):
                self._watch[1].append(time.monotonic())

    def wait_watched(self, timeout):
        """The instant (time.monotonic) the watched screen arrived, or None."""
        end = time.monotonic() + timeout
        with self._cond:
            while not self._watch[1] and time.monotonic() < end and self.proc.poll() is None:
                self._cond.wait(end - time.monotonic())
            return self._watch[1][0] if self._watch[1] else None

    def wait_for(self, predicate, timeout=WAIT_S):
        """Whether predicate(screen) came to hold within timeout; it is also
        asked between arrivals (it may look at files as well)."""
        end = time.monotonic() + timeout
        with self._cond:
            while not predicate(self.screen):
                if time.monotonic() >= end or self.proc.poll() is not None:
                    return False
                self._cond.wait(min(0.1, max(0.0, end - time.monotonic())))
            return True

    def type(self, data):
        """Writes bytes to kemo's terminal; the instant just before."""
        now = time.monotonic()
        os.write(self._master, data)
        return now

    def rows(self):
        with self._cond:
            return [self.screen.row(y) for y in range(ROWS)]

    def status_json(self):
        r = subprocess.run(self.user.prefix + [KEMO, "status", "--json"], capture_output=True, text=True,
                           env=self.env, cwd=self.home, timeout=30)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return None

    def _ours(self):
        """Every process this copy started: below kemo, its warden (same
        instance in its environment) and, for a user made for the bench,
        anything of that user."""
        tag = f"KEMO_INSTANCE={self.instance}".encode()
        found = set(_descendants(self.pid))
        for p in _all_pids():
            if p != self.pid and (_has_env(p, tag) or (self.user.made and _uid_of(p) == self.user.uid)):
                found.add(p)
        return found

    def end(self):
        """SIGTERM (kemo ends as "!" ends it), then waits until kemo and
        everything it started are gone; SIGKILL for what is left after that."""
        left = self._ours()
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.proc.wait(WAIT_S)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait()
        left |= self._ours()
        end = time.monotonic() + 10
        while time.monotonic() < end and any(_alive(p) for p in left):
            time.sleep(0.05)
        for p in left:
            if _alive(p):
                try:
                    os.kill(p, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        os.close(self._master)
        self._reader.join(5)
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.runtime, ignore_errors=True)
        return self.proc.returncode


def prompt_shown(screen):
    return screen.row(0).startswith(PROMPT)


def stripe_shown(screen):
    return screen.row(0).startswith(STRIPE)


# ----------------------------------------------------------------- break
def presses(kemo, count, rng, give_up_after_first=False):
    """count times: a random gap, the hotkey, the prompt's arrival, "R" and
    the prompt gone. Returns (ms of each press shown, presses not shown)."""
    shown, missed = [], 0
    for _ in range(count):
        time.sleep(rng.uniform(0.3, 1.2))  # the gap is the point of the figure, not a wait
        kemo.watch(prompt_shown)
        typed = kemo.type(HOTKEY)
        arrived = kemo.wait_watched(PROMPT_WAIT_S)
        if arrived is None:
            missed += 1
            if give_up_after_first:
                break
            continue
        shown.append((arrived - typed) * 1e3)
        kemo.watch(lambda s: not prompt_shown(s))
        kemo.type(RESUME)
        if kemo.wait_watched(WAIT_S) is None:
            break
    return shown, missed


def summary(ms):
    if not ms:
        return None
    return {"median": statistics.median(ms), "p90": pct(ms, 0.90), "p95": pct(ms, 0.95), "max": max(ms),
            "min": min(ms), "n": len(ms), "runs": ms}


def tick_figures(status):
    """kemo's own tick lateness from kemo status --json, or why there is none."""
    if status is None:
        return {"not_measured": "kemo status --json gave no answer"}
    ticks = status.get("ticks")
    if not isinstance(ticks, dict) or "late_us" not in ticks:
        return {"not_measured": "kemo has no tick figures"}
    return ticks


def break_scenes(user, count, seed=None):
    """The presses at the idle screen and over a running job; kemo's tick
    figures while the job runs. The gaps are new every run (seed None), so
    that the presses fall at other points of kemo's ticks each time."""
    rng = random.Random(seed)
    out = {}
    kemo = KemoOnPty(user, job_line("12/31/2099,23:00:00", "00000,00:00:10", "C:\\+/bin/true"))
    try:
        if not kemo.wait_for(stripe_shown):
            out["idle_screen"] = {"not_measured": "the idle screen never came"}
        else:
            before = kemo.received
            ms, missed = presses(kemo, count, rng, give_up_after_first=True)
            out["idle_screen"] = ({"not_measured": "the hotkey opens no prompt at the idle screen (no program "
                                                   "runs); kemo wrote %d bytes meanwhile" % (kemo.received - before),
                                   "presses": missed}
                                  if not ms else dict(summary(ms), not_shown=missed))
    finally:
        kemo.end()
    kemo = KemoOnPty(user, job_line(start_in(2), "00000,00:10:00",
                                    'H:\\+/bin/sh -c "echo JOB-RUNS; while :; do sleep 1; done"'))
    try:
        if not kemo.wait_for(lambda s: any("JOB-RUNS" in s.row(y) for y in range(ROWS))):
            out["job_running"] = {"not_measured": "the job never ran"}
        else:
            ms, missed = presses(kemo, count, rng)
            out["job_running"] = dict(summary(ms), not_shown=missed) if ms else {
                "not_measured": "the prompt never came", "not_shown": missed}
            out["ticks_job_running"] = tick_figures(kemo.status_json())
    finally:
        out["exit_code"] = kemo.end()
    return out


# ------------------------------------------------------------------ idle
def task_figures(pid):
    """{tid: (name, cpu ns, context switches)} of every thread."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            base = f"/proc/{pid}/task/{tid}"
            with open(base + "/comm") as f:
                name = f.read().strip()
            with open(base + "/schedstat") as f:
                ns = int(f.read().split()[0])
            switches = 0
            with open(base + "/status") as f:
                for line in f:
                    if "ctxt_switches" in line:
                        switches += int(line.split()[1])
            out[tid] = (name, ns, switches)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def cpu_ticks(pid):
    """utime + stime of the whole process (every thread), in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def thread_label(pid, tid, name, ordinal):
    return f"{name} (main thread)" if tid == str(pid) else f"{name} (thread {ordinal})"


def watch_window(pid, seconds):
    """CPU, wake-ups and RSS of a process over a window of `seconds`. CPU
    twice: utime+stime (whole clock ticks, 10 ms each) and the threads'
    run time from schedstat (ns), which resolves an idle process's few
    milliseconds a second."""
    cpu0, tasks0, t0 = cpu_ticks(pid), task_figures(pid), time.monotonic()
    time.sleep(seconds)  # the window itself
    cpu1, tasks1, wall = cpu_ticks(pid), task_figures(pid), time.monotonic() - t0
    threads = {}
    for ordinal, tid in enumerate(sorted(tasks1, key=int)):
        name, ns, sw = tasks1[tid]
        _, ns0, sw0 = tasks0.get(tid, (name, 0, 0))
        threads[thread_label(pid, tid, name, ordinal)] = {"wakeups_per_s": (sw - sw0) / wall,
                                                          "cpu_percent": 100.0 * (ns - ns0) / 1e9 / wall}
    return {"seconds": wall, "cpu_percent": sum(t["cpu_percent"] for t in threads.values()),
            "cpu_percent_utime_stime": 100.0 * (cpu1 - cpu0) / CLK_TCK / wall, "cpu_ticks": cpu1 - cpu0,
            "wakeups_per_s": sum(t["wakeups_per_s"] for t in threads.values()),
            "rss_kb": rss_kb(pid), "per_thread": threads}


PLAIN_TIMER = os.path.join(BIN, "bench", "kemo_bench_plain_timer")


def timer_window(user, seconds):
    """The plain C 18.2 Hz timer (bench/plain_timer.c), watched from outside
    as kemo is."""
    proc = subprocess.Popen(user.prefix + [PLAIN_TIMER, str(seconds)], stdout=subprocess.PIPE, text=True,
                            env=user.env(), cwd=user.home)
    try:
        if "ready" not in proc.stdout.readline():
            raise RuntimeError("kemo_bench_plain_timer did not start")
        figures = watch_window(proc.pid, seconds)
        own = json.loads(proc.stdout.readline() or "{}")
        figures["own_figures"] = own
        return figures
    finally:
        proc.stdout.close()
        if proc.poll() is None:
            proc.terminate()
        proc.wait()


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def tmux_window(seconds):
    """An idle tmux server (a socket of its own) with one 80x25 session
    whose shell waits, as users keep a terminal multiplexer open; None
    without tmux."""
    tmux = shutil.which("tmux")
    if not tmux:
        return None
    tmp = tempfile.mkdtemp(prefix="kemo-bench-tmux-")
    sock = os.path.join(tmp, "sock")
    try:
        subprocess.run([tmux, "-S", sock, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "25",
                        "sleep 100000"], check=True, env=dict(os.environ, TERM="xterm"))
        pid = int(subprocess.run([tmux, "-S", sock, "display", "-p", "#{pid}"], check=True, capture_output=True,
                                 text=True).stdout.strip())
        time.sleep(2)
        return watch_window(pid, seconds)
    finally:
        subprocess.run([tmux, "-S", sock, "kill-server"], capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


def crond_window(seconds):
    """An idle busybox crond (its own crontab directory, one entry far off);
    None when there is no crond."""
    busybox = shutil.which("busybox")
    if not busybox or "crond" not in subprocess.run([busybox, "--list"], capture_output=True,
                                                     text=True).stdout.split():
        return None
    tmp = tempfile.mkdtemp(prefix="kemo-bench-cron-")
    tabs = os.path.join(tmp, "tabs")
    os.mkdir(tabs)
    with open(os.path.join(tabs, pwd.getpwuid(os.getuid()).pw_name), "w") as f:
        f.write("0 0 1 1 * /bin/true\n")
    proc = subprocess.Popen([busybox, "crond", "-f", "-c", tabs, "-L", os.path.join(tmp, "log")])
    try:
        time.sleep(2)
        return watch_window(proc.pid, seconds)
    finally:
        stop_process(proc)
        shutil.rmtree(tmp, ignore_errors=True)


FILL_SCRIPT = "".join(f"echo 'job output line {i:02d}: text that fills the screen under the idle stripe'\n"
                      for i in range(FILL_LINES))


def idle_screen_over_output(screen):
    rows = [screen.row(y) for y in range(ROWS)]
    return rows[0].startswith(STRIPE) and sum("job output line" in r for r in rows) >= ROWS - 5


def idle(user, window, rounds=3):
    """Rounds of A B C D: the idle kemo over a full screen of output, the
    plain C timer, an idle tmux and an idle busybox crond, one window each."""
    kemo = KemoOnPty(user, job_line(start_in(2), "00000,00:01:00", "H:\\+/bin/sh fill.sh"),
                     {"fill.sh": FILL_SCRIPT})
    out = {"window_s": window, "rounds": rounds}
    try:
        vts = os.path.join(kemo.home, "KEMO.VTS")  # the job's screen, saved when it has ended
        if not kemo.wait_for(lambda s: os.path.exists(vts) and idle_screen_over_output(s)):
            out["not_measured"] = "the idle screen never came"
            out["screen"] = kemo.rows()
            return out
        out["screen"] = kemo.rows()
        sides = {"kemo": [], "bare_timer": [], "tmux": [], "crond": []}
        for _ in range(rounds):
            sides["kemo"].append(watch_window(kemo.pid, window))
            sides["bare_timer"].append(timer_window(user, window))
            for name, peer in (("tmux", tmux_window), ("crond", crond_window)):
                w = peer(window)
                if w is not None:
                    sides[name].append(w)
        out.update(sides)
        out["ticks_idle"] = tick_figures(kemo.status_json())
    finally:
        out["exit_code"] = kemo.end()
    return out


# --------------------------------------------------------------- printing
def ratio_of(a, b):
    """Median ratio with the min and max of the per-round ratios."""
    per_round = [x / y if y else float("inf") for x, y in zip(a, b)]
    med = statistics.median(a) / statistics.median(b) if statistics.median(b) else float("inf")
    return {"ratio": med, "min": min(per_round), "max": max(per_round), "per_round": per_round}


def spreads_overlap(a, b):
    return min(a) <= max(b) and min(b) <= max(a)


def report_break(show, label, section):
    for scene, title in (("idle_screen", "at the idle screen"), ("job_running", "over a running job")):
        s = section.get(scene, {})
        name = f"hotkey to prompt on the terminal, {label}, {title}"
        if "not_measured" in s:
            print(f"{name}: not measured ({s['not_measured']})", flush=True)
            continue
        ok = s["p90"] <= 50 and s["max"] <= 100
        s["target"], s["verdict"] = "p90 <= 50 ms, max <= 100 ms", "met" if ok else "missed"
        show(f"{name}, median", s["median"], "ms")
        show("  p90", s["p90"], "ms", "<= 50 ms", None, s["p90"] <= 50)
        show("  p95", s["p95"], "ms")
        show("  max", s["max"], "ms", "<= 100 ms", None, s["max"] <= 100)
        if s.get("not_shown"):
            print(f"  {s['not_shown']} presses showed no prompt within {PROMPT_WAIT_S} s", flush=True)
    report_ticks(show, f"{label}, while a job runs", section.get("ticks_job_running"))


def report_ticks(show, label, ticks):
    name = f"tick lateness inside kemo, {label}"
    if ticks is None:
        return
    if "not_measured" in ticks:
        print(f"{name}: not measured ({ticks['not_measured']})", flush=True)
        return
    late = ticks["late_us"]
    print(f"{name}: {ticks.get('delivered')} ticks", flush=True)
    for key in ("median", "p95", "p99", "max"):
        show(f"  {key}", late[key] / 1000, "ms", "<= 0.2 ms" if key == "p99" else None, None,
             late[key] <= 200 if key == "p99" else None)


IDLE_CPU_TARGET = 0.5     # x the plain C timer's CPU
IDLE_WAKEUPS_TARGET = 3.5  # a second


def min_med_max(values, fmt):
    return f"{fmt % min(values)} / {fmt % statistics.median(values)} / {fmt % max(values)}"


def report_idle(show, label, section):
    if "not_measured" in section:
        print(f"idle kemo, {label}: not measured ({section['not_measured']})", flush=True)
        return
    a, b = section["kemo"], section["bare_timer"]
    cpu_a, cpu_b = [w["cpu_percent"] for w in a], [w["cpu_percent"] for w in b]
    cpu = ratio_of(cpu_a, cpu_b)
    cpu["spreads_overlap"] = spreads_overlap(cpu_a, cpu_b)
    cpu["target"] = IDLE_CPU_TARGET
    cpu["verdict"] = "met" if cpu["max"] <= IDLE_CPU_TARGET else "missed"
    wake_a, wake_b = [w["wakeups_per_s"] for w in a], [w["wakeups_per_s"] for w in b]
    wake_verdict = max(wake_a) <= IDLE_WAKEUPS_TARGET
    rss = max(w["rss_kb"] for w in a)
    print(f"idle at the idle screen, {label}: {len(a)} rounds of {section['window_s']} s windows "
          f"(kemo, plain C timer, tmux, crond); CPU % of a core and wake-ups /s as min / median / max", flush=True)
    print(f"  {'':<28} {'CPU %':<26} {'x plain timer':<22} wake-ups /s", flush=True)
    rows = {}
    for name, title in (("kemo", "kemo"), ("bare_timer", "plain C 18.2 Hz timer"), ("tmux", "tmux (idle server)"),
                        ("crond", "busybox crond")):
        ws = section.get(name) or []
        if not ws:
            print(f"  {title:<28} not measured", flush=True)
            continue
        c = [w["cpu_percent"] for w in ws]
        r = [x / y if y else float("inf") for x, y in zip(c, cpu_b)]
        wk = [w["wakeups_per_s"] for w in ws]
        rows[name] = {"cpu_percent": c, "ratio_to_plain_timer": r, "wakeups_per_s": wk,
                      "rss_kb": max(w["rss_kb"] or 0 for w in ws)}
        print(f"  {title:<28} {min_med_max(c, '%.4f'):<26} {min_med_max(r, '%.2f'):<22} "
              f"{min_med_max(wk, '%.2f')}", flush=True)
    show("  kemo / plain timer CPU, worst round", cpu["max"], "x", f"<= {IDLE_CPU_TARGET}x", None,
         cpu["verdict"] == "met")
    show("  kemo wake-ups, worst round", max(wake_a), "/s", f"<= {IDLE_WAKEUPS_TARGET}/s", None, wake_verdict)
    show("  idle kemo RSS", rss / 1024, "MB", "<= 4 MB", None, rss <= 4096)
    for name, t in a[-1]["per_thread"].items():
        show(f"    {name} wake-ups", t["wakeups_per_s"], "/s")
        show(f"    {name} CPU", t["cpu_percent"], "% core")
    section["table"] = rows
    section["cpu_ratio"] = cpu
    section["rss_kb"], section["rss_verdict"] = rss, "met" if rss <= 4096 else "missed"
    section["wakeups_per_s"] = {"kemo": wake_a, "bare_timer": wake_b,
                                "verdict": "met" if wake_verdict else "missed"}
    report_ticks(show, f"{label}, at the idle screen", section.get("ticks_idle"))


if __name__ == "__main__":
    import sys

    import bench_user
    import bench_report
    what = sys.argv[1:] or ["break", "idle"]
    with bench_user.normal_user() as u:
        label = "user " + u.name
        if "break" in what:
            r = break_scenes(u, 5 if bench_report.QUICK else 20)
            report_break(bench_report.show, label, r)
        if "idle" in what:
            r = idle(u, IDLE_WINDOW, 2 if bench_report.QUICK else 3)
            report_idle(bench_report.show, label, r)
            print("\n".join(r.get("screen", [])))
