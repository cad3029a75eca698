"""Measures zervalod's figures and prints them as a table: the least, the
median and the largest of the rounds, the target judged on the median.
Run through scripts/bench-service.sh, which builds the programs first."""

import argparse
import signal
import sys
import tempfile
from pathlib import Path

# No __pycache__ in the source tree.
sys.dont_write_bytecode = True

import figures  # noqa: E402
from harness import BenchError, Processes, load_average, median  # noqa: E402

GROUPS = ("switch", "read", "idle", "abuse")


def number(v):
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3f}" if abs(v) < 1 else f"{v:.2f}"


def table(rows):
    out = ["| figure | min | median | max | target | met | load |",
           "|---|---:|---:|---:|---|---|---|"]
    for name, values, target, test, loads in rows:
        m = median(values)
        met = "" if test is None else ("yes" if test(m) else "NO")
        out.append(f"| {name} | {number(min(values))} | {number(m)} | {number(max(values))} "
                   f"| {target} | {met} | {min(loads)}-{max(loads)} |")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--build", type=Path, required=True, help="folder with the programs")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--only", choices=GROUPS, action="append")
    p.add_argument("--ctl-runs", type=int, default=60, help="zervalo-ctl runs a round")
    p.add_argument("--switches-per-ctl", type=int, default=5)
    p.add_argument("--wrk-seconds", type=int, default=5)
    p.add_argument("--boxes", type=int, default=200)
    p.add_argument("--warmup", type=float, default=10)
    p.add_argument("--window", type=float, default=30)
    a = p.parse_args()
    a.build = a.build.resolve()
    if a.rounds < 3:
        p.error("--rounds takes at least 3")
    only = a.only or GROUPS

    # A stopped run still stops what it started.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, lambda *_: sys.exit(1))
    rows = []
    notes = {"idle": [], "abuse": []}
    with tempfile.TemporaryDirectory(prefix="bench-service-") as folder:
        folder = Path(folder)
        procs = Processes(folder)
        try:
            for group in only:
                loads = []
                if group == "switch":
                    got = figures.switch_latency(procs, a.build, folder, a.rounds, a.ctl_runs,
                                                 a.switches_per_ctl, loads)
                elif group == "read":
                    got = figures.read_rate(procs, a.build, folder, a.rounds, a.wrk_seconds,
                                            loads)
                elif group == "idle":
                    got = figures.idle_cost(procs, a.build, folder, a.rounds, a.boxes,
                                            a.warmup, a.window, loads, notes[group])
                else:
                    got = figures.abuse_memory(procs, a.build, folder, a.rounds, loads,
                                               notes[group])
                rows += [(*row, loads) for row in got]
                print(f"{group}: done, load {load_average()}", file=sys.stderr, flush=True)
        except BenchError as e:
            print(f"bench-service: {e}", file=sys.stderr)
            return 1
        finally:
            procs.stop_all()
    for group, heading in (("idle", "Where the polling service's time goes"),
                           ("abuse", "What the abusing clients met")):
        if notes[group]:
            print(f"{heading}:")
            print("\n".join(f"  {n}" for n in notes[group]))
            print()
    print(table(rows))
    return 0 if all(t is None or t(median(v)) for _, v, _, t, _ in rows) else 3


if __name__ == "__main__":
    sys.exit(main())
