#!/usr/bin/env python3
"""Follows one message through a trace file, from the send that began its trace to a chain end.

usage: follow-trace.py TRACE.json [FIRST-SEND [CHAIN-END]]

FIRST-SEND names the output whose sends begin the traces to follow (default "source.frames"),
CHAIN-END the input where the chain should end (default "monitor.analysis"). From the first
trace that reaches it, prints each hop (slice, process, thread, time) and the age at the end, and
exits 0; exits 1 naming what is missing when no trace gets there. A hop is a flow arrow from a
slice to the handling slice it ends in, and from a handling slice to the sends made inside it.
"""

import json
import sys


def within(outer, event):
    return (outer["pid"] == event["pid"] and outer["tid"] == event["tid"] and
            outer["ts"] <= event["ts"] <= outer["ts"] + outer["dur"])


def follow(events, first_send, chain_end):
    slices = [e for e in events if e.get("ph") == "X"]
    starts, ends = {}, {}
    for e in events:
        if e.get("ph") == "s":
            starts.setdefault(e["id"], []).append(e)
        elif e.get("ph") == "f":
            ends[e["id"]] = e
    by_thread = {}
    for s in slices:
        by_thread.setdefault((s["pid"], s["tid"]), []).append(s)

    def innermost(event):
        best = None
        for s in by_thread.get((event["pid"], event["tid"]), []):
            if s["cat"] != "send" and within(s, event) and (best is None or s["dur"] < best["dur"]):
                best = s
        return best

    def next_hops(slice_):
        found = []
        nested = []
        if slice_["cat"] != "send":
            nested = [s for s in by_thread.get((slice_["pid"], slice_["tid"]), [])
                      if s["cat"] == "send" and within(slice_, s)]
        # Flows leaving this slice itself (not a send inside it: that send is the next hop).
        for flow_id, flows in starts.items():
            for start in flows:
                if any(within(s, start) for s in nested):
                    continue
                if within(slice_, start) and flow_id in ends:
                    target = innermost(ends[flow_id])
                    if target is not None and target is not slice_:
                        found.append(target)
        # Sends made inside a handling, whose own flows leave them.
        found.extend(nested)
        return found

    roots = [s for s in slices if s["cat"] == "send" and s["name"] == first_send]
    if not roots:
        return None, "no send of " + first_send
    for root in roots:
        trace = root["args"]["trace"]
        paths = [[root]]
        seen = set()
        while paths:
            path = paths.pop(0)
            last = path[-1]
            if last["cat"] == "handle" and last["name"] == chain_end:
                return path, ""
            key = (last["pid"], last["tid"], last["ts"], last["name"])
            if key in seen:
                continue
            seen.add(key)
            for hop in next_hops(last):
                if hop.get("args", {}).get("trace", trace) == trace:
                    paths.append(path + [hop])
    return None, "no trace of " + first_send + " reaches " + chain_end


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        trace = json.load(f)
    first_send = argv[2] if len(argv) > 2 else "source.frames"
    chain_end = argv[3] if len(argv) > 3 else "monitor.analysis"
    path, why = follow(trace["traceEvents"], first_send, chain_end)
    if path is None:
        print("follow-trace: " + why, file=sys.stderr)
        return 1
    for hop in path:
        print("%-8s %-22s pid %-7d tid %-7d at %.3f us" %
              (hop["cat"], hop["name"], hop["pid"], hop["tid"], hop["ts"] - path[0]["ts"]))
    age = path[-1]["args"].get("age_us")
    print("trace %s: %d hops, %d processes, age at %s %s us" %
          (path[0]["args"]["trace"], len(path) - 1, len({h["pid"] for h in path}), chain_end,
           age))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
