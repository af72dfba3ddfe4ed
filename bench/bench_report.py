"""What every part of scripts/bench shares: the results being gathered, the
quick flag and the figures' printing and statistics. Imported by
run_bench.py and by the parts run alone; it imports none of them.
"""
import os
import statistics
import time

QUICK = os.environ.get("KEMO_BENCH_QUICK") == "1"

results = {"date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
           "host": os.uname().nodename, "cpus": os.cpu_count(),
           "load_average_at_start": os.getloadavg(), "quick": QUICK}


def stats(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": values}


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))]


def spread(values):
    return {"median": statistics.median(values), "p95": pct(values, 0.95), "min": min(values),
            "max": max(values), "n": len(values)}


def compare(a, b, target, per_pair=None):
    """B against A: the ratio of the medians, the min and max of the
    per-pair ratios, and the verdict against target (ratio <= target); a
    miss with overlapping spreads is marked so, and stays a miss."""
    per_pair = per_pair or [y / x for x, y in zip(a, b)]
    ratio = statistics.median(b) / statistics.median(a)
    overlap = min(a) <= max(b) and min(b) <= max(a)
    return {"ratio": ratio, "ratio_min": min(per_pair), "ratio_max": max(per_pair), "target": target,
            "verdict": "met" if ratio <= target else "missed", "spreads_overlap": overlap}


def show_ratio(c):
    note = "" if c["verdict"] == "met" or not c["spreads_overlap"] else "; the two sides' spreads overlap"
    print(f"{'':<6}per-pair ratios {c['ratio_min']:.3f}-{c['ratio_max']:.3f}x{note}", flush=True)


def show(name, value, unit, target=None, ratio=None, ok=None):
    line = f"{name:<52} {value:>12.4g} {unit:<6}"
    if ratio is not None:
        line += f" ratio {ratio:6.3f}x"
    if target:
        line += f"  target {target}"
    if ok is not None:
        line += "  MET" if ok else "  MISSED"
    print(line, flush=True)
