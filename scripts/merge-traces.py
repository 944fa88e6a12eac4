#!/usr/bin/env python3
"""Merges the trace files of several processes into one, for one timeline in a trace viewer.

usage: merge-traces.py OUT.json IN.json [IN.json ...]

Each input is a trace file the library wrote (--trace=FILE or QN_TRACE=FILE). Their events keep
their process ids, so each process stays a group of its own tracks, and their times are on the
monotonic clock of the host, so the processes of one host line up exactly; flow arrows whose ids
cross from one file to another (a frame sent over the bridge) join up. Processes of different
hosts line up only as well as those hosts' clocks agree.
"""

import json
import sys


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    merged = {"displayTimeUnit": "ns", "traceEvents": [], "otherData": {"files": [],
                                                                         "droppedEvents": 0}}
    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            trace = json.load(f)
        merged["traceEvents"].extend(trace["traceEvents"])
        other = trace.get("otherData", {})
        merged["otherData"]["files"].append(path)
        merged["otherData"]["droppedEvents"] += other.get("droppedEvents", 0)
        for key in ("clock", "ages"):
            if key in other:
                merged["otherData"][key] = other[key]
    with open(argv[1], "w", encoding="utf-8") as f:
        json.dump(merged, f, separators=(",", ":"))
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
