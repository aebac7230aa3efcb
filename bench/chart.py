#!/usr/bin/env python3
"""The tables and the chart of docs/performance.md, from transport_bench's JSON.

    taskset -c 12-14 build/gcc/bench/transport_bench --benchmark_repetitions=7 \\
        --benchmark_out=bench.json --benchmark_out_format=json
    python3 bench/chart.py bench.json docs/transport-performance.svg

Prints the Markdown tables (medians over the repetitions, with their range)
and writes one SVG: the round trips against the raw baseline of the same
messages, and calls per second against client threads. Standard library only.
"""

import json
import statistics
import sys
from xml.sax.saxutils import escape

ROUND_TRIPS = [
    ("BM_PostMsg", "postMsg", "raw, same bytes"),
    ("BM_ReadStreamBuffer", "readStreamBuffer 4 KiB + 1 fd", "raw, same bytes + SCM_RIGHTS"),
    ("BM_NestedCallback", "call with a nested callback", "two raw round trips"),
]


def repetitions(data, name):
    """The per-repetition rows of one benchmark (not the aggregates)."""
    rows = [b for b in data["benchmarks"]
            if b.get("run_type") == "iteration" and b.get("run_name", b["name"]) == name]
    if not rows:
        rows = [b for b in data["benchmarks"] if b["name"] == name]
    return rows


def summary(values):
    return statistics.median(values), min(values), max(values)


def fmt(value, digits=2):
    return f"{value:.{digits}f}"


def round_trip_rows(data):
    out = []
    for name, label, raw_label in ROUND_TRIPS:
        rows = repetitions(data, name + "/manual_time")
        if not rows:
            continue
        binder = summary([r["binder_us"] for r in rows])
        raw = summary([r["raw_us"] for r in rows])
        ratio = summary([r["ratio"] for r in rows])
        first = rows[0]
        out.append({
            "label": label, "raw_label": raw_label, "binder": binder, "raw": raw, "ratio": ratio,
            "n": len(rows),
            "client_syscalls": first.get("client_syscalls", -1),
            "service_syscalls": first.get("service_syscalls", -1),
            "client_allocs": first.get("client_allocs", 0),
            "service_allocs": first.get("service_allocs", 0),
            "raw_client_syscalls": first.get("raw_client_syscalls", -1),
            "raw_service_syscalls": first.get("raw_service_syscalls", -1),
        })
    return out


def thread_rows(data):
    out = []
    for threads in (1, 2, 4, 8):
        rows = repetitions(data, f"BM_Threads/real_time/threads:{threads}")
        rows = [r for r in rows if "ratio" in r]
        if not rows:
            continue
        out.append({
            "threads": threads,
            "binder": summary([r["binder_calls_per_s"] for r in rows]),
            "raw": summary([r["raw_calls_per_s"] for r in rows]),
            "ratio": summary([r["ratio"] for r in rows]),
            "n": len(rows),
        })
    return out


def print_tables(trips, threads):
    print("| call | binder µs | raw µs | ratio | system calls client / service (raw) | allocations client / service |")
    print("|---|---|---|---|---|---|")
    for r in trips:
        b, w, q = r["binder"], r["raw"], r["ratio"]
        print(f"| {r['label']} (vs {r['raw_label']}) | {fmt(b[0], 1)} ({fmt(b[1], 1)}–{fmt(b[2], 1)}) "
              f"| {fmt(w[0], 1)} ({fmt(w[1], 1)}–{fmt(w[2], 1)}) | **{fmt(q[0])}** ({fmt(q[1])}–{fmt(q[2])}) "
              f"| {fmt(r['client_syscalls'], 1)} / {fmt(r['service_syscalls'], 1)} "
              f"({fmt(r['raw_client_syscalls'], 1)} / {fmt(r['raw_service_syscalls'], 1)}) "
              f"| {fmt(r['client_allocs'], 1)} / {fmt(r['service_allocs'], 1)} |")
    print()
    print("| client threads | binder calls/s | raw calls/s (a pair per thread) | ratio |")
    print("|---|---|---|---|")
    for r in threads:
        b, w, q = r["binder"], r["raw"], r["ratio"]
        print(f"| {r['threads']} | {b[0] / 1000:.0f} k ({b[1] / 1000:.0f}–{b[2] / 1000:.0f} k) "
              f"| {w[0] / 1000:.0f} k ({w[1] / 1000:.0f}–{w[2] / 1000:.0f} k) "
              f"| **{fmt(q[0])}** ({fmt(q[1])}–{fmt(q[2])}) |")


def axes(parts, left, top, width, height, top_value, step, label):
    """Draws a panel's two axes with a tick every `step` up to `top_value`,
    each named by label(tick); returns the pixels per unit."""
    scale = height / top_value
    parts.append(f'<line x1="{left}" y1="{top + height}" x2="{left + width}" y2="{top + height}" stroke="black"/>')
    parts.append(f'<line x1="{left}" y1="{top}" x2="{left}" y2="{top + height}" stroke="black"/>')
    tick = 0
    while tick <= top_value:
        y = top + height - tick * scale
        parts.append(f'<line x1="{left - 4}" y1="{y:.1f}" x2="{left}" y2="{y:.1f}" stroke="black"/>')
        parts.append(f'<text x="{left - 8}" y="{y + 4:.1f}" text-anchor="end">{label(tick)}</text>')
        tick += step
    return scale


def svg(trips, threads):
    width, height = 920, 380
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
             f'<rect width="{width}" height="{height}" fill="white"/>']
    binder_color, raw_color = "#3366cc", "#999999"

    # Left: round trips, binder against raw, with the range of the binder's.
    left, top, plot_w, plot_h = 60, 50, 380, 260
    parts.append(f'<text x="{left}" y="24" font-size="14" font-weight="bold">'
                 'Round trip (µs, median and range)</text>')
    top_value = max([r["binder"][2] for r in trips] + [r["raw"][2] for r in trips] + [1]) * 1.15
    scale = axes(parts, left, top, plot_w, plot_h, top_value, 10 if top_value > 40 else 5, str)
    group = plot_w / max(len(trips), 1)
    bar = group / 3.2
    for i, r in enumerate(trips):
        x0 = left + i * group + group / 2 - bar
        for j, (key, color) in enumerate((("binder", binder_color), ("raw", raw_color))):
            median, low, high = r[key]
            x = x0 + j * bar
            y = top + plot_h - median * scale
            parts.append(f'<rect x="{x:.1f}" y="{y:.1f}" width="{bar - 2:.1f}" height="{median * scale:.1f}" fill="{color}"/>')
            cx = x + (bar - 2) / 2
            parts.append(f'<line x1="{cx:.1f}" y1="{top + plot_h - high * scale:.1f}" x2="{cx:.1f}" '
                         f'y2="{top + plot_h - low * scale:.1f}" stroke="black"/>')
        ratio = r["ratio"][0]
        parts.append(f'<text x="{x0 + bar:.1f}" y="{top + plot_h - r["binder"][2] * scale - 8:.1f}" '
                     f'text-anchor="middle" font-weight="bold">×{ratio:.2f}</text>')
        label = escape(r["label"])
        parts.append(f'<text x="{x0 + bar:.1f}" y="{top + plot_h + 16}" text-anchor="middle" font-size="10">{label}</text>')
    legend_y = top + plot_h + 40
    parts.append(f'<rect x="{left}" y="{legend_y - 10}" width="10" height="10" fill="{binder_color}"/>')
    parts.append(f'<text x="{left + 14}" y="{legend_y}">binder</text>')
    parts.append(f'<rect x="{left + 70}" y="{legend_y - 10}" width="10" height="10" fill="{raw_color}"/>')
    parts.append(f'<text x="{left + 84}" y="{legend_y}">raw baseline of the same messages</text>')

    # Right: calls per second against client threads.
    left2, plot_w2 = 520, 360
    parts.append(f'<text x="{left2}" y="24" font-size="14" font-weight="bold">'
                 'postMsg calls/s (thousands) by client threads</text>')
    peak = max([r["binder"][2] for r in threads] + [r["raw"][2] for r in threads] + [1]) * 1.15
    scale2 = axes(parts, left2, top, plot_w2, plot_h, peak, 50000 if peak > 200000 else 25000,
                  lambda tick: str(tick // 1000))
    xs = {}
    for i, r in enumerate(threads):
        xs[r["threads"]] = left2 + 30 + i * (plot_w2 - 60) / max(len(threads) - 1, 1)
        parts.append(f'<text x="{xs[r["threads"]]:.1f}" y="{top + plot_h + 16}" text-anchor="middle">{r["threads"]}</text>')
    for key, color in (("binder", binder_color), ("raw", raw_color)):
        points = " ".join(f'{xs[r["threads"]]:.1f},{top + plot_h - r[key][0] * scale2:.1f}' for r in threads)
        parts.append(f'<polyline points="{points}" fill="none" stroke="{color}" stroke-width="2"/>')
        for r in threads:
            x = xs[r["threads"]]
            parts.append(f'<circle cx="{x:.1f}" cy="{top + plot_h - r[key][0] * scale2:.1f}" r="3" fill="{color}"/>')
            parts.append(f'<line x1="{x:.1f}" y1="{top + plot_h - r[key][2] * scale2:.1f}" x2="{x:.1f}" '
                         f'y2="{top + plot_h - r[key][1] * scale2:.1f}" stroke="{color}"/>')
    for r in threads:
        x = xs[r["threads"]]
        parts.append(f'<text x="{x:.1f}" y="{top + plot_h - max(r["binder"][2], r["raw"][2]) * scale2 - 8:.1f}" '
                     f'text-anchor="middle" font-weight="bold">×{r["ratio"][0]:.2f}</text>')
    parts.append(f'<text x="{left2 + plot_w2 / 2:.1f}" y="{top + plot_h + 32}" text-anchor="middle">client threads on one proxy (raw: one socket pair each)</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        data = json.load(f)
    trips = round_trip_rows(data)
    threads = thread_rows(data)
    print_tables(trips, threads)
    with open(sys.argv[2], "w") as f:
        f.write(svg(trips, threads))
    return 0


if __name__ == "__main__":
    sys.exit(main())
