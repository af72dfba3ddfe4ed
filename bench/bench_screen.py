"""Screen figures for scripts/bench (called by run_bench.py).

Throughput: a writer sends 20 MB of text (lines of about 70 printable
characters) to its terminal and notes its own start and end instants
(date +%s.%N before and after a cat). (A) it runs as a kemo job, kemo in an
80x25 tmux window of its own with a schedule that starts it four seconds
after kemo; (B) it runs straight in an 80x25 tmux window. A B A B, medians.

Frame rate, while the job runs: the growth of kemo's write system calls
(syscw in /proc/PID/io, the whole process) per second between the writer's
two instants. Every frame the renderer draws writes at least once to the
terminal, so this bounds the frames drawn from above (loosely: ncurses
writes a frame in many pieces). Where perf can trace system calls, the
frames are also counted directly: kemo's writes to its terminal, grouped
into bursts (writes less than 8 ms apart are one frame).
"""
import os
import random
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

BIN = os.environ["KEMO_BENCH_BIN"]
KEMO = os.path.join(BIN, "kemo")
TEXT_BYTES = 20_000_000
FRAME_GAP_S = 0.008  # writes closer than this (half a frame period) are one frame
WAIT_S = 120         # the longest a run may take before it counts as failed

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at which but have an "
         "they you were her she there had all one their we can has more will if out so up said what its about into "
         "than them only other new some could time these two may then do first any my now such like our over man me "
         "even most made after also did many before must through back years where much your way well down should "
         "because each just those people how too little state good very make world still own see men work long get "
         "here between both life being under never day same another know while last might us great old year off "
         "come since against go came right used take three report file line record value total error status").split()


def write_text(path):
    """TEXT_BYTES of lines of 60-79 printable ASCII characters (about 70 on
    average): words, capitals, punctuation and numbers, the same every time."""
    rng = random.Random(20)
    out, size = [], 0
    while size < TEXT_BYTES:
        words, length, target = [], -1, rng.randint(60, 79)
        while length < target:
            w = rng.choice(WORDS)
            roll = rng.random()
            if roll < 0.04:
                w = str(rng.randint(0, 99999))
            elif roll < 0.12:
                w = w.capitalize()
            if rng.random() < 0.06:
                w += rng.choice(",.;:")
            words.append(w)
            length += len(w) + 1
        line = " ".join(words)[:target] + "\n"
        out.append(line)
        size += len(line)
    text = "".join(out)[:TEXT_BYTES - 1] + "\n"
    with open(path, "w") as f:
        f.write(text)


def tmux(sock, *args, check=False):
    return subprocess.run(["tmux", "-L", sock, "-f", "/dev/null"] + list(args),
                          capture_output=True, text=True, check=check).stdout


def socket_path(sock):
    return os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), f"tmux-{os.getuid()}", sock)


def descendants(pid):
    out = []
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/children") as f:
                for child in f.read().split():
                    out.append(int(child))
                    out += descendants(int(child))
    except (FileNotFoundError, ProcessLookupError):
        pass
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return ") Z" not in f.read()
    except FileNotFoundError:
        return False


def end_all(pids):
    """SIGTERM (kemo ends as "!" ends it), then SIGKILL what is left after 5 s."""
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 1.0)):
        for pid in pids:
            if alive(pid):
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
        end = time.monotonic() + wait
        while time.monotonic() < end and any(alive(p) for p in pids):
            time.sleep(0.05)


def syscw(pid):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("syscw:"):
                return int(line.split()[1])
    return None


def interpolate(samples, t):
    """The sampled counter at instant t, linear between the samples around it."""
    before = [s for s in samples if s[0] <= t]
    after = [s for s in samples if s[0] >= t]
    if not before or not after:
        return None
    (t0, v0), (t1, v1) = before[-1], after[0]
    return v0 if t1 == t0 else v0 + (v1 - v0) * (t - t0) / (t1 - t0)


def writer_instants(where):
    try:
        with open(os.path.join(where, "t0")) as f0, open(os.path.join(where, "t1")) as f1:
            return float(f0.read()), float(f1.read())
    except (FileNotFoundError, ValueError):
        return None


def wait_instants(where, limit, sample=None):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if sample:
            sample()
        got = writer_instants(where)
        if got:
            return got
        time.sleep(0.005)
    return None


def start_in(seconds):
    return time.strftime("%m/%d/%Y,%H:%M:%S", time.localtime(time.time() + seconds))


def perf_usable():
    if not shutil.which("perf"):
        return False
    r = subprocess.run(["perf", "record", "-q", "-k", "mono", "-e", "syscalls:sys_enter_write", "-o", "/dev/null",
                        "--", "true"], capture_output=True)
    return r.returncode == 0


def terminal_fds(pid, tty):
    """kemo's descriptors of its terminal (it opens it as /dev/tty for the renderer)."""
    fds = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in (tty, "/dev/tty"):
                fds.add(int(fd))
        except OSError:
            pass
    return fds


def frames_from_perf(data, pid, fds, start, end):
    """(writes, frames) per second of kemo to its terminal between two
    monotonic instants."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "pid,time,trace"],
                         capture_output=True, text=True).stdout
    times, earlier = [], False
    for line in out.splitlines():
        parts = line.split()
        # "PID/TID TIME: fd: 0x..., buf: ..., count: ..."
        # Lines of another shape (perf's notes of lost events) are skipped.
        try:
            if len(parts) < 4 or int(parts[0].split("/")[0]) != pid:
                continue
            t, fd = float(parts[1].rstrip(":")), int(parts[3].rstrip(","), 16)
        except ValueError:
            continue
        earlier = earlier or t < start
        if fd in fds and start <= t <= end:
            times.append(t)
    starts = [t for i, t in enumerate(times) if i == 0 or t - times[i - 1] >= FRAME_GAP_S]
    if not earlier or len(starts) < 2:
        return None  # perf was not yet tracing when the job began
    # Frames per second from the first frame's start to the last's: n frames
    # in a window hold n - 1 frame periods.
    return len(times) / (end - start), (len(starts) - 1) / (starts[-1] - starts[0])


def run_kemo(work, n, writer, perf):
    """One run as a kemo job: (seconds, syscw per second, perf figures or None)."""
    home = os.path.join(work, f"home-{n}")
    os.mkdir(home)
    tag = f"{os.getpid()}-{n}"
    sock = f"kemo-bench-screen-{tag}"
    with open(os.path.join(home, "KEMO.IUS"), "w", newline="") as f:
        f.write("%-3d %s 00000,00:05:00 00000,00:00:00      >H:\\+/bin/sh %s\r\n" % (1, start_in(4), writer))
    pid, ours, perf_proc = None, [], None
    data = os.path.join(work, f"perf-{n}.data")
    try:
        tmux(sock, "new-session", "-d", "-x", "80", "-y", "25",
             f"cd {home} && KEMO_INSTANCE=bench-screen-{tag} exec {KEMO}", check=True)
        pid = int(tmux(sock, "list-panes", "-F", "#{pane_pid}").split()[0])
        tty = tmux(sock, "display-message", "-p", "#{pane_tty}").strip()
        if perf:
            perf_proc = subprocess.Popen(["perf", "record", "-q", "-k", "mono", "-e", "syscalls:sys_enter_write",
                                          "-p", str(pid), "-o", data], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        samples = []
        offset = time.time() - time.monotonic()  # the writer's clock to the monotonic one

        def sample():
            try:
                samples.append((time.monotonic(), syscw(pid)))
            except (FileNotFoundError, ProcessLookupError):
                pass
        got = wait_instants(work, WAIT_S, sample)
        time.sleep(0.02)
        sample()
        fds = terminal_fds(pid, tty)
        ours = [pid] + descendants(pid)
        if perf_proc:
            perf_proc.send_signal(signal.SIGINT)
            perf_proc.wait(timeout=30)
        if not got:
            return None
        start, end = got[0] - offset, got[1] - offset
        seconds = got[1] - got[0]
        lo, hi = interpolate(samples, start), interpolate(samples, end)
        writes_per_s = None if lo is None or hi is None else (hi - lo) / seconds
        traced = None
        if perf_proc and os.path.exists(data) and os.path.getsize(data) > 0:  # perf ends with 130 on SIGINT
            counted = frames_from_perf(data, pid, fds, start, end)
            if counted:
                traced = {"terminal_writes_per_s": counted[0], "frames_per_s": counted[1]}
        return seconds, writes_per_s, traced
    finally:
        if perf_proc and perf_proc.poll() is None:
            perf_proc.kill()
            perf_proc.wait()
        if pid:
            end_all(ours or [pid])
        tmux(sock, "kill-server")
        for p in (socket_path(sock), data, data + ".old"):
            if os.path.exists(p):
                os.remove(p)
        shutil.rmtree(home, ignore_errors=True)
        for name in ("t0", "t1"):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))


def run_tmux(work, n, writer):
    """One run straight in tmux: seconds."""
    sock = f"kemo-bench-screen-tmux-{os.getpid()}-{n}"
    try:
        tmux(sock, "new-session", "-d", "-x", "80", "-y", "25", f"exec /bin/sh {writer}", check=True)
        got = wait_instants(work, WAIT_S)
        return got[1] - got[0] if got else None
    finally:
        tmux(sock, "kill-server")
        if os.path.exists(socket_path(sock)):
            os.remove(socket_path(sock))
        for name in ("t0", "t1"):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))


def screen(results, show, stats, runs):
    """Measures and prints the screen figures into results["screen"]."""
    if not shutil.which("tmux"):
        print("== screen: tmux is not installed, not measured")
        return
    work = tempfile.mkdtemp(prefix="kemo-bench-screen-")
    load_start = os.getloadavg()
    try:
        text = os.path.join(work, "text.txt")
        write_text(text)
        writer = os.path.join(work, "writer.sh")
        with open(writer, "w") as f:
            f.write(f"date +%s.%N > {work}/t0\ncat {text}\ndate +%s.%N > {work}/t1\n")
        perf = perf_usable()
        a, b, syscw_rates, frame_rates, write_rates, failed = [], [], [], [], [], 0
        for n in range(runs):
            k = run_kemo(work, n, writer, perf)
            t = run_tmux(work, n, writer)
            if k is None or t is None:
                failed += 1
                continue
            a.append(k[0])
            b.append(t)
            if k[1] is not None:
                syscw_rates.append(k[1])
            if k[2]:
                frame_rates.append(k[2]["frames_per_s"])
                write_rates.append(k[2]["terminal_writes_per_s"])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load_end = os.getloadavg()
    print(f"== screen: 20 MB of text (lines of ~70 characters) to an 80x25 terminal, as a kemo job in tmux and "
          f"straight in tmux, {runs} runs each, A B A B; load average {load_start[0]:.2f} -> {load_end[0]:.2f}")
    section = {"text_bytes": TEXT_BYTES, "load_average_start": load_start, "load_average_end": load_end,
               "failed_runs": failed}
    if not a:
        print("no run finished")
        results["screen"] = section
        return
    ratio = statistics.median(b) / statistics.median(a)  # throughput of kemo over tmux's
    show("20 MB straight in tmux", statistics.median(b), "s")
    print(f"    min-max {min(b):.3f}-{max(b):.3f} s, {TEXT_BYTES / 1e6 / statistics.median(b):.1f} MB/s")
    show("20 MB as a kemo job (throughput ratio to tmux)", statistics.median(a), "s", ">= 0.7x", ratio, ratio >= 0.7)
    print(f"    min-max {min(a):.3f}-{max(a):.3f} s, {TEXT_BYTES / 1e6 / statistics.median(a):.1f} MB/s")
    section.update({"kemo_s": stats(a), "tmux_s": stats(b), "throughput_ratio": ratio, "target": 0.7})
    # The write count bounds the frames from above: at or under 60 it shows
    # the target met; over it, only the frame count traced by perf can tell.
    if syscw_rates:
        m = statistics.median(syscw_rates)
        # Over 60 a second the writes say nothing about the frames (ncurses
        # writes a frame in several calls): no verdict from them then.
        verdict = True if m <= 60 else None
        show("kemo write calls during the job (>= frames)", m, "/s", "<= 60/s", None, verdict)
        print(f"    min-max {min(syscw_rates):.0f}-{max(syscw_rates):.0f} /s")
        if not frame_rates and m > 60:
            print("    frames not counted (perf traced none of kemo's writes): the frame rate is not measured")
        section["kemo_syscw_per_s"] = stats(syscw_rates)
    if frame_rates:
        m = statistics.median(frame_rates)
        # Judged to 0.1/s: a frame period of 16666 us, 1/60 s in whole
        # microseconds, is 60.002 frames a second.
        show("frames drawn (bursts of writes to the terminal)", m, "/s", "<= 60/s", None, round(m, 1) <= 60)
        print(f"    min-max {min(frame_rates):.1f}-{max(frame_rates):.1f} /s, traced with perf")
        w = statistics.median(write_rates)
        show("kemo writes to its terminal", w, "/s")
        print(f"    {w / m:.1f} writes a frame" if m else "")
        section["frames_per_s"] = stats(frame_rates)
        section["terminal_writes_per_s"] = stats(write_rates)
    results["screen"] = section
    for name in ("screen throughput vs tmux", "renderer frame rate"):
        if name in results.get("not_measured", []):
            results["not_measured"].remove(name)
