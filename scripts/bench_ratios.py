#!/usr/bin/env python3
"""Prints one line per measurement: its time, its baseline's, the ratio and the goal.

A benchmark named "Base_X/args" is the baseline of "Zv_X/args" (the same X and arguments); further
baselines, when there are any, are named "Base2_X/args" and "Base3_X/args". With repetitions the
medians are compared. Goals come from bench/ratio_goals.txt; a ratio past its goal is marked
"MISSED", and with --unmatched the goals no measurement of the given files reached are listed
instead."""
import json
import os
import sys

GOALS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "ratio_goals.txt")
SETTINGS = ("real_time", "manual_time", "process_time")
PREFIXES = ("Base_", "Base2_", "Base3_")


def load_goals():
    goals = {}
    for line in open(GOALS):
        if line.strip() and not line.startswith("#"):
            name, baseline, goal, what = line.split(maxsplit=3)
            goals[(name, baseline)] = (goal, what.strip())
    return goals


def goal_key(name):
    """The name without the settings Google Benchmark appends (real_time, threads:8, ...)."""
    return "/".join(p for p in name.split("/") if p not in SETTINGS and ":" not in p)


def load_times(path):
    """Each benchmark's time: the median of its repetitions, or its one run."""
    single, median = {}, {}
    for b in json.load(open(path))["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("run_type") != "aggregate":
            single[name] = (b["real_time"], b["time_unit"])
        elif b.get("aggregate_name") == "median":
            median[name] = (b["real_time"], b["time_unit"])
    return {**single, **median}


def rows(times, goals):
    for name, (t, unit) in times.items():
        if not name.startswith("Zv_"):
            continue
        found = False
        for prefix in PREFIXES:
            base = times.get(prefix + name[3:])
            if base is None:
                continue
            found = True
            ratio = t / base[0]
            goal = goals.get((goal_key(name), prefix))
            baseline, shown = f"`{prefix}{name[3:]}`", ""
            if goal is not None:
                baseline += f" ({goal[1]})"
                shown = f"at most {goal[0]}" + (": MISSED" if ratio > float(goal[0]) else "")
            yield (f"`{name}`", f"{t:.2f} {unit}", baseline, f"{base[0]:.2f} {base[1]}",
                   f"{ratio:.2f}", shown)
        if not found:
            yield (f"`{name}`", f"{t:.2f} {unit}", "(no baseline)", "", "", "")


def print_table(paths, goals):
    print("| benchmark | time | baseline | baseline time | ratio | goal |")
    print("|---|---|---|---|---|---|")
    for path in paths:
        for row in rows(load_times(path), goals):
            print("| " + " | ".join(row) + " |")


def print_unmatched(paths, goals):
    reached = set()
    for path in paths:
        times = load_times(path)
        reached |= {(goal_key(n), p) for n in times for p in PREFIXES
                    if n.startswith("Zv_") and p + n[3:] in times}
    for name, baseline in sorted(set(goals) - reached):
        print(f"goal without a measurement: `{name}` against {baseline}")


def main(args):
    goals = load_goals()
    if args[:1] == ["--unmatched"]:
        print_unmatched(args[1:], goals)
        return
    for path in args:
        print(f"# {path}")
        print_table([path], goals)


main(sys.argv[1:])
