#!/usr/bin/env python3
"""Prints each benchmark's time next to its baseline's and their ratio.

A benchmark named "Base_X/args" is the baseline of every "Zv_X/args" (the same X and arguments)."""
import json
import sys

def main(path):
    runs = json.load(open(path))["benchmarks"]
    times = {b["name"]: (b["real_time"], b["time_unit"]) for b in runs if b.get("run_type") != "aggregate"}
    print(f"# {path}")
    for name, (t, unit) in times.items():
        if not name.startswith("Zv_"):
            continue
        base = times.get("Base_" + name[3:])
        if base is None:
            print(f"{name:60s} {t:12.2f} {unit}   (no baseline)")
        else:
            print(f"{name:60s} {t:12.2f} {unit}   baseline {base[0]:12.2f} {base[1]}   ratio {t / base[0]:6.2f}")

for p in sys.argv[1:]:
    main(p)
