#!/usr/bin/env python3
"""Accounts for every due release of a soak run (scripts/soak).

Usage: soak_check.py HOME FIRST_DUE TERMINATED

HOME holds the soak's "jobs" list (lines "n mode period duration") and one
"log.n" per job that ran: "s <epoch>" when a run began, "e <epoch>" when it
ended by itself (a failing run writes only its start). FIRST_DUE is the
first due instant of every job (epoch seconds), TERMINATED the instant kemo
was sent SIGTERM.

The executive releases job n at FIRST_DUE + k * period for every k. A
release finds the job idle and queues it, or finds it still queued or
running and starts nothing; the job queue is first in, first out, releases
come in the order of their due instants, and jobs run one at a time. A job
whose program cannot be loaded stays queued and is retried: it never starts
and all its later releases are skipped. From the logs alone this gives,
for every job that can start:

  - every start consumes a release that came after the job's previous run
    ended (nothing starts early, nothing is queued twice);
  - a release that certainly came after the job's previous run had ended
    queued it, so it starts before any other job that was released later
    (no release is lost, even when the queue is long: a lost one shows as
    later releases of other jobs overtaking it);
  - kemo never stays idle while a release it certainly had is waiting
    (every program of this soak but the missing ones can be loaded, so a
    job that waits through a long idle stretch shows a stall, or that no
    program can be loaded any more);
  - no two runs overlap;
  - a job whose program is missing never starts; its releases count as
    retried.

The host clock says when releases happen only within bounds that follow
from the release rule; they are below. Prints a line for each failure (the
first twelve) and exits 1 when there is any.
"""

import bisect
import math
import os
import sys

TICKS_PER_SECOND = 37287 / 2048
STEP = 19 / TICKS_PER_SECOND  # one delay-manager step, 1.0436 s

# A release can come this much before its due instant on the host clock.
# The executive's second count starts from the host's whole second at the
# clock start, but its steps of 19 ticks are counted from the tick thread's
# start, so at a step's end its seconds can lead the host's by up to one
# step; the tick-to-second conversion carries its remainder and may give
# one second more. 0.05 s covers the rate of the tick clock against the
# wall clock over a soak.
EARLY = STEP + 1 + 0.05

# A release comes at most this long after its due instant. The executive's
# seconds trail the host's by less than the one second dropped at the clock
# start; a job is released once its due second has passed (one second
# more), at the end of a step (one step), and the screen save's hold of the
# delay-list lock can skip one step's run (one step more). The last second
# covers ticks that a loaded machine delivers late.
LATE = 1 + 1 + 2 * STEP + 1.0

# kemo starts the next queued job within this long after a run ended: one
# idle pass, the screen save's wait of at most nine ticks, the start of a
# shell on a loaded machine, with a wide margin. Only a stall exceeds it.
STALL = 5.0

MAX_SHOWN = 12


class Run:
    def __init__(self, job, start, end):
        self.job = job
        self.start = start
        self.end = end  # None: the run wrote no end line
        self.next_start = math.inf  # next start of any job: this run was over by then

    @property
    def end_lo(self):
        return self.end if self.end is not None else self.start


class Job:
    def __init__(self, n, mode, period):
        self.n = n
        self.mode = mode
        self.period = period
        self.runs = []
        self.bad_lines = []


def read_jobs(home):
    jobs = {}
    with open(os.path.join(home, "jobs")) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 3:
                n, mode, period = int(fields[0]), fields[1], int(fields[2])
                jobs[n] = Job(n, mode, period)
    return jobs


def read_runs(home, job):
    path = os.path.join(home, "log.%d" % job.n)
    if not os.path.exists(path):
        return
    with open(path) as f:
        for line in f:
            fields = line.split()
            try:
                kind, when = fields[0], float(fields[1])
            except (IndexError, ValueError):
                job.bad_lines.append(line.rstrip("\n"))
                continue
            if kind == "s":
                job.runs.append(Run(job, when, None))
            elif kind == "e" and job.runs and job.runs[-1].end is None:
                job.runs[-1].end = when
            else:
                job.bad_lines.append(line.rstrip("\n"))


class Dues:
    """The due instants first + k * period, k >= 0."""

    def __init__(self, first, period):
        self.first = first
        self.period = period

    def at_or_after(self, t):
        if t <= self.first:
            return self.first
        return self.first + math.ceil((t - self.first) / self.period) * self.period

    def after(self, t):
        d = self.at_or_after(t)
        return d + self.period if d == t else d

    def between(self, lo, hi):
        d = self.at_or_after(lo)
        while d <= hi:
            yield d
            d += self.period


def main(argv):
    if len(argv) != 4:
        print("usage: soak_check.py HOME FIRST_DUE TERMINATED", file=sys.stderr)
        return 2
    home, first_due, terminated = argv[1], int(argv[2]), float(argv[3])
    jobs = read_jobs(home)
    for job in jobs.values():
        read_runs(home, job)

    failures = []

    def fail(job, text):
        failures.append((job.n, "soak check: job %d (%s, every %d s): %s" % (job.n, job.mode, job.period, text)))

    def at(t):
        return "%+.2f s" % (t - first_due)

    runs = sorted((r for j in jobs.values() for r in j.runs), key=lambda r: r.start)
    for a, b in zip(runs, runs[1:]):
        a.next_start = b.start
        if a.end is not None and a.end > b.start:
            fail(a.job, "its run %s..%s overlaps job %d's start at %s" % (at(a.start), at(a.end), b.job.n, at(b.start)))
    # The schedule was loaded before the first start, so every due instant
    # from then on was in the delay list.
    loaded_by = runs[0].start if runs else terminated

    startable = [j for j in jobs.values() if j.mode != "missing"]
    for job in jobs.values():
        for line in job.bad_lines:
            fail(job, "unexpected log line '%s'" % line)
        if job.mode == "missing" and job.runs:
            fail(job, "its program does not exist, yet it started at %s" % at(job.runs[0].start))

    # pending[n][i]: a due instant whose release certainly found job n idle
    # after its run i - 1 (before its first run for i = 0), or None.
    pending = {}
    # queued_no_earlier[n][k]: the earliest due instant whose release can
    # have queued run k of job n.
    queued_no_earlier = {}
    for job in startable:
        dues = Dues(first_due, job.period)
        pend, lows = [], []
        for i in range(len(job.runs) + 1):
            if i == 0:
                pend.append(dues.at_or_after(max(first_due, loaded_by)))
                lows.append(first_due)
                continue
            prev = job.runs[i - 1]
            pend.append(dues.after(prev.next_start + EARLY) if prev.next_start < math.inf else None)
            lows.append(dues.at_or_after(prev.end_lo - LATE))
        pending[job.n], queued_no_earlier[job.n] = pend, lows

        # Every start consumes a release that came after the previous run.
        for i, run in enumerate(job.runs):
            low = lows[i]
            if low > run.start + EARLY:
                since = "its first due instant" if i == 0 else "its run that ended at %s" % at(job.runs[i - 1].end_lo)
                fail(job, "started at %s with no release since %s (next due %s): early or queued twice"
                     % (at(run.start), since, at(low)))

    # First in, first out: once job a's release at due instant d has queued
    # it, every job queued by a later release starts after a does. (Job a's
    # own later runs start after its run anyway.)
    later = sorted(((queued_no_earlier[j.n][k], r.start, j) for j in startable for k, r in enumerate(j.runs)),
                   key=lambda x: x[0])
    due_keys = [x[0] for x in later]
    earliest_from = [None] * (len(later) + 1)  # the run with the earliest start among later[idx:]
    for idx in range(len(later) - 1, -1, -1):
        best = earliest_from[idx + 1]
        earliest_from[idx] = later[idx] if best is None or later[idx][1] < best[1] else best

    for job in startable:
        for i, due in enumerate(pending[job.n]):
            if due is None:
                continue
            # Due instants are whole seconds: "later" means at least one more.
            other = earliest_from[bisect.bisect_right(due_keys, due + 0.5)]
            mine = job.runs[i].start if i < len(job.runs) else None
            if other is not None and (mine is None or other[1] < mine):
                what = "never started" if mine is None else "started only at %s" % at(mine)
                fail(job, "its release due %s found it idle but it %s, while job %d, queued by a release due %s "
                     "or later, started at %s: release lost or queue out of order"
                     % (at(due), what, other[2].n, at(other[0]), at(other[1])))

    # kemo stays busy while a release it certainly had waits: between a run's
    # end (known when it wrote one, or failed at once) and the next start.
    waiting = []  # (certainly released by, started at, job, due instant)
    for job in startable:
        for i, due in enumerate(pending[job.n]):
            if due is not None:
                started = job.runs[i].start if i < len(job.runs) else math.inf
                waiting.append((due + LATE, started, job, due))
    for run in runs:
        if run.end is None and run.job.mode != "fail":
            continue
        gap_end = min(run.next_start, terminated)
        waited = [(max(run.end_lo, by), job, due) for by, started, job, due in waiting
                  if started >= gap_end and gap_end - max(run.end_lo, by) > STALL]
        if waited:
            idle_from, job, due = min(waited, key=lambda w: (w[0], w[2]))
            fail(job, "its release due %s waited while kemo started nothing from %s to %s (%d jobs waited)"
                 % (at(due), at(idle_from), at(gap_end), len(waited)))

    # Account for every due instant in the window by the state it found.
    window_end = terminated - LATE
    counts = {"started": 0, "running": 0, "queued": 0, "pending": 0, "retried": 0}
    for job in jobs.values():
        dues = list(Dues(first_due, job.period).between(first_due, window_end))
        if job.mode == "missing":
            counts["retried"] += len(dues)
            continue
        consumed = set()
        for d in dues:
            if any(r.start <= d <= r.end_lo for r in job.runs):
                counts["running"] += 1
                continue
            i = bisect.bisect_left([r.start for r in job.runs], d)
            if i in consumed:
                counts["queued"] += 1
            else:
                consumed.add(i)
                counts["started" if i < len(job.runs) else "pending"] += 1

    # One fault can make many jobs wait behind it: the first lines tell.
    for _, line in failures[:MAX_SHOWN]:
        print(line)
    if len(failures) > MAX_SHOWN:
        print("soak check: %d more failures of %d jobs" % (len(failures) - MAX_SHOWN,
                                                          len({job for job, _ in failures[MAX_SHOWN:]})))
    total = sum(counts.values())
    print("soak check: %d jobs, %d runs, %d due releases: %d queued and started, %d skipped while running, "
          "%d skipped while queued, %d pending at the end, %d retried (program missing)"
          % (len(jobs), len(runs), total, counts["started"], counts["running"], counts["queued"],
             counts["pending"], counts["retried"]))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
