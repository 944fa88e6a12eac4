#!/usr/bin/env python3
"""Draws a stretch of a trace file as an SVG picture: one track per thread, a box per slice, an
arrow per flow.

usage: trace-picture.py TRACE.json OUT.svg [TRACE-ID [MARGIN-US]]

Without TRACE-ID the picture shows the trace followed by follow-trace.py from "source.frames" to
"monitor.analysis"; MARGIN-US (default 300) widens the window on both sides, so the neighbouring
frames show too. Times are relative to the start of the window.
"""

import html
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
follow_trace = __import__("follow-trace")

COLOURS = {"send": "#f4a261", "handle": "#2a9d8f", "run": "#8ab17d", "queue": "#e9c46a"}
LEFT, TRACK, WIDTH = 250, 34, 1100


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        events = json.load(f)["traceEvents"]
    margin = float(argv[4]) if len(argv) > 4 else 300.0
    if len(argv) > 3:
        trace = argv[3]
        mine = [e for e in events if e.get("args", {}).get("trace") == trace]
    else:
        path, why = follow_trace.follow(events, "source.frames", "monitor.analysis")
        if path is None:
            print("trace-picture: " + why, file=sys.stderr)
            return 1
        mine = path
        trace = path[0]["args"]["trace"]
    start = min(e["ts"] for e in mine) - margin
    end = max(e["ts"] + e.get("dur", 0) for e in mine) + margin
    scale = WIDTH / (end - start)

    names, processes = {}, {}
    for e in events:
        if e.get("ph") == "M" and e["name"] == "thread_name":
            names[(e["pid"], e["tid"])] = e["args"]["name"]
        if e.get("ph") == "M" and e["name"] == "process_name":
            processes[e["pid"]] = e["args"]["name"]
    shown = [e for e in events if e.get("ph") in ("X", "b") and e["ts"] <= end and
             e["ts"] + e.get("dur", 0) >= start]
    tracks = sorted({(e["pid"], e["tid"]) for e in shown})
    row = {t: i for i, t in enumerate(tracks)}
    height = 60 + TRACK * len(tracks) + 30

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="11">' % (LEFT + WIDTH + 20, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<defs><marker id="arrow" markerWidth="8" markerHeight="8" refX="7" refY="4" '
           'orient="auto"><path d="M0,0 L8,4 L0,8 z" fill="#264653"/></marker></defs>',
           '<text x="10" y="20" font-size="13">trace %s, %.0f us shown</text>' %
           (html.escape(trace), end - start)]
    for (pid, tid), i in row.items():
        y = 40 + i * TRACK
        label = "%s %d / %s %d" % (processes.get(pid, "pid"), pid, names.get((pid, tid), "thread"),
                                   tid)
        out.append('<text x="10" y="%d">%s</text>' % (y + 18, html.escape(label)))
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#ddd"/>' %
                   (LEFT, y + TRACK - 2, LEFT + WIDTH, y + TRACK - 2))
    for e in sorted(shown, key=lambda e: -e.get("dur", 0)):
        if e["ph"] == "b":
            continue
        x = LEFT + max(0.0, (e["ts"] - start) * scale)
        w = max(1.0, min(end, e["ts"] + e["dur"]) - max(start, e["ts"])) * scale
        y = 40 + row[(e["pid"], e["tid"])] * TRACK + (4 if e["cat"] == "send" else 10)
        ours = e.get("args", {}).get("trace") == trace
        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="%s" opacity="%s">'
                   '<title>%s %s, %.1f us</title></rect>' %
                   (x, y, w, 18 if e["cat"] == "send" else 14, COLOURS.get(e["cat"], "#999"),
                    "1" if ours else "0.35", e["cat"], html.escape(e["name"]), e["dur"]))
        if ours and w > 40:
            out.append('<text x="%.1f" y="%d" font-size="9">%s</text>' %
                       (x + 2, y + 11, html.escape(e["name"])))
    waits = {(e["id"], e["name"]): e for e in shown if e["ph"] == "b"}
    for e in events:
        b = waits.get((e.get("id"), e.get("name"))) if e.get("ph") == "e" else None
        if b is not None:
            x = LEFT + max(0.0, (b["ts"] - start) * scale)
            w = max(1.0, (min(end, e["ts"]) - max(start, b["ts"])) * scale)
            y = 40 + row[(b["pid"], b["tid"])] * TRACK + 26
            out.append('<rect x="%.1f" y="%d" width="%.1f" height="4" fill="%s"><title>%s, '
                       '%.1f us</title></rect>' % (x, y, w, COLOURS["queue"],
                                                   html.escape(b["name"]), e["ts"] - b["ts"]))
    starts = {e["id"]: e for e in events if e.get("ph") == "s"}
    for e in events:
        if e.get("ph") != "f" or e["id"] not in starts:
            continue
        s = starts[e["id"]]
        if (s["pid"], s["tid"]) not in row or (e["pid"], e["tid"]) not in row:
            continue
        if not (start <= s["ts"] <= end and start <= e["ts"] <= end):
            continue
        x1, x2 = LEFT + (s["ts"] - start) * scale, LEFT + (e["ts"] - start) * scale
        y1 = 40 + row[(s["pid"], s["tid"])] * TRACK + 13
        y2 = 40 + row[(e["pid"], e["tid"])] * TRACK + 17
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#264653" '
                   'stroke-width="1.2" marker-end="url(#arrow)"/>' % (x1, y1, x2, y2))
    legend = 40 + TRACK * len(tracks) + 20
    for i, (cat, colour) in enumerate(COLOURS.items()):
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/><text x="%d" y="%d">%s'
                   '</text>' % (LEFT + i * 120, legend - 10, colour, LEFT + i * 120 + 16, legend,
                                {"send": "send", "handle": "handling", "run": "run",
                                 "queue": "wait in a queue"}[cat]))
    out.append('<text x="%d" y="%d">arrows: one message handed on</text>' %
               (LEFT + 4 * 120, legend))
    out.append("</svg>")
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
