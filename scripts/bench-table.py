#!/usr/bin/env python3
"""Turns the JSON of one benchmark run into one markdown table of ratios against the targets.

usage: bench-table.py TARGETS RUN.json [LABEL=RUN.json ...]

TARGETS lists one measure per line (see bench/targets.txt). The first RUN is the main run; the
others are extra runs of the same binary (other environment), whose benchmarks a row names as
LABEL:BM_Name. Every figure is the median of the repetitions of that run, so each ratio compares
two medians measured side by side.
"""

import json
import os
import sys


def load_medians(path):
    """Maps run_name -> median entry (real time in ns and counters), with the coefficient of
    variation of its repetitions as "cv" when there is one; empty for a run not made."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return {}
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    medians = {}
    spread = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "cv":
                spread[name] = b["real_time"]
            if b.get("aggregate_name") != "median":
                continue
        # Without repetitions there is no median entry: the single iteration stands for it.
        elif name in medians:
            continue
        medians[name] = dict(b)
    for name, cv in spread.items():
        if name in medians:
            medians[name]["cv"] = cv
    return medians


def spread_of(runs, ref):
    """The coefficient of variation behind the median for `ref`, or None."""
    ref = ref.split("[", 1)[0]
    label, name = ref.split(":", 1) if ":" in ref.split("/")[0] else ("", ref)
    return runs.get(label, {}).get(name, {}).get("cv")


UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def value_of(runs, ref):
    """The median for `[LABEL:]BM_Name` (real time, ns) or `[LABEL:]BM_Name[counter]`."""
    counter = None
    if ref.endswith("]") and "[" in ref:
        ref, counter = ref[:-1].split("[", 1)
    label, name = ref.split(":", 1) if ":" in ref.split("/")[0] else ("", ref)
    entry = runs.get(label, {}).get(name)
    if entry is None:
        return None
    if counter is not None:
        return entry.get(counter)
    return entry["real_time"] * UNIT_NS[entry.get("time_unit", "ns")]


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt_value(v, is_counter):
    if v is None:
        return "not run"
    return f"{v:.3g}" if is_counter else fmt_time(v)


def check(value, op, limit):
    return {"<=": value <= limit, ">=": value >= limit, "=": abs(value - limit) < 1e-9}[op]


def describe_target(op, limit, is_ratio):
    text = f"{'≤' if op == '<=' else '≥' if op == '>=' else '='} {limit:g}"
    if is_ratio and op == "<=" and limit < 1:
        text += f" ({1 / limit:g}x faster)"
    return text


def parse_targets(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            cells = [c.strip() for c in line.split("|")]
            if len(cells) != 4:
                sys.exit(f"{path}:{number}: expected 'measure | ours | baseline | target'")
            measure, ours, baseline, target = cells
            if target == "-":
                rows.append((measure, ours, None if baseline == "-" else baseline, None, None))
                continue
            op, _, limit = target.partition(" ")
            if op not in ("<=", ">=", "="):
                sys.exit(f"{path}:{number}: target must be '<= X', '>= X', '= X' or '-'")
            rows.append((measure, ours, None if baseline == "-" else baseline, op, float(limit)))
    return rows


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    runs = {"": load_medians(argv[2])}
    for extra in argv[3:]:
        label, _, path = extra.partition("=")
        runs[label] = load_medians(path)

    lines = [
        "| Measure | Ours | Baseline | Ours / baseline | Target | Met | Spread |",
        "|---|---|---|---|---|---|---|",
    ]
    met = missed = absent = 0
    for measure, ours_ref, base_ref, op, limit in parse_targets(argv[1]):
        is_counter = ours_ref.endswith("]")
        ours = value_of(runs, ours_ref)
        base = value_of(runs, base_ref) if base_ref else None
        if base_ref:
            figure = ours / base if ours is not None and base and base > 0 else None
            ratio_text = f"{figure:.2f}" if figure is not None else "n/a"
            if figure is not None and figure > 0 and op == "<=" and limit < 1:
                ratio_text += f" ({1 / figure:.1f}x faster)"
        else:
            figure = ours
            ratio_text = "—"
        if figure is None:
            verdict = "not run"
            absent += 1
        elif op is None:
            verdict = "(for reference)"
        elif check(figure, op, limit):
            verdict = "yes"
            met += 1
        else:
            verdict = "**MISSED**"
            missed += 1
        ours_cell = f"`{ours_ref}` {fmt_value(ours, is_counter)}"
        base_cell = f"`{base_ref}` {fmt_value(base, is_counter)}" if base_ref else "—"
        target = describe_target(op, limit, base_ref is not None) if op else "—"
        spreads = [spread_of(runs, r) for r in (ours_ref, base_ref) if r and not is_counter]
        spreads = [c for c in spreads if c is not None]
        spread = f"{100 * max(spreads):.0f}%" if spreads else "—"
        lines.append(
            f"| {measure} | {ours_cell} | {base_cell} | {ratio_text} | {target} | {verdict} "
            f"| {spread} |"
        )
    lines.append("")
    lines.append(f"{met} targets met, {missed} missed, {absent} not run.")
    lines.append(
        "Spread: the larger coefficient of variation of the two medians' repetitions; a ratio "
        "closer to its target than that is within the noise of the run."
    )
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
