#!/usr/bin/env python3
"""Prints each benchmark's time next to its baselines' and the ratios.

A benchmark named "Base_X/args" is the baseline of "Zv_X/args" (the same X and arguments); a
second baseline, when there is one, is named "Base2_X/args"."""
import json
import sys


def main(path):
    runs = json.load(open(path))["benchmarks"]
    times = {b["name"]: (b["real_time"], b["time_unit"]) for b in runs if b.get("run_type") != "aggregate"}
    print(f"# {path}")
    for name, (t, unit) in times.items():
        if not name.startswith("Zv_"):
            continue
        line = f"{name:44s} {t:12.2f} {unit}"
        found = False
        for prefix in ("Base_", "Base2_"):
            base = times.get(prefix + name[3:])
            if base is not None:
                found = True
                line += f"   {prefix:6s}{base[0]:12.2f} {base[1]}  ratio {t / base[0]:6.2f}"
        print(line if found else line + "   (no baseline)")


for p in sys.argv[1:]:
    main(p)
