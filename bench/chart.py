#!/usr/bin/env python3
"""The tables and the charts of docs/performance.md, from the benchmarks' JSON.

    taskset -c 12-14 build/gcc/bench/transport_bench --benchmark_repetitions=7 \\
        --benchmark_out=bench.json --benchmark_out_format=json
    python3 bench/chart.py bench.json docs/transport-performance.svg

    taskset -c 12-13 build/gcc/bench/latency_bench --benchmark_repetitions=5 \\
        --benchmark_min_time=2 --benchmark_out=latency.json --benchmark_out_format=json
    python3 bench/chart.py latency.json docs/latency.svg

Prints the Markdown tables (medians over the repetitions, with their range)
and writes one SVG. From transport_bench: the round trips against the raw
baseline of the same messages, and calls per second against client threads.
From latency_bench: each case's ratio to its baseline (periodic calls to a
raw periodic ping-pong, the spin to blocking raw and blocking binder calls,
a hogged CPU's tail to the quiet one's). Standard library only.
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


def latency_rows(data):
    """latency_bench's cases: (label, ratio summary, target, extra text) plus tables."""
    periodic, spin, priority = [], [], []
    for arg in range(3):
        rows = repetitions(data, f"BM_Periodic/period:{arg}/real_time")
        if rows:
            periodic.append({k: summary([r[k] for r in rows]) for k in ("binder_us", "raw_us", "ratio")}
                            | {"first": rows[0], "period": int(rows[0]["period_ms"])})
    for budget in (20, 50):
        rows = repetitions(data, f"BM_Spin/spin_us:{budget}/manual_time")
        if rows:
            keys = ("spin_us", "block_us", "raw_us", "ratio_vs_raw", "ratio_vs_block", "spin_cpu_us", "block_cpu_us")
            spin.append({k: summary([r[k] for r in rows]) for k in keys} | {"budget": budget})
    for inherit in (1, 0):
        rows = repetitions(data, f"BM_Priority/inherit:{inherit}/manual_time")
        rows = [r for r in rows if "ratio_p999" in r]
        if rows:
            keys = ("quiet_p50_us", "hog_p50_us", "quiet_p999_us", "hog_p999_us", "quiet_max_us", "hog_max_us",
                    "ratio_p999", "ratio_max")
            priority.append({k: summary([r[k] for r in rows]) for k in keys} | {"inherit": inherit})
    return periodic, spin, priority


def rng(v, digits=2):
    return f"{fmt(v[0], digits)} ({fmt(v[1], digits)}–{fmt(v[2], digits)})"


def print_latency(periodic, spin, priority):
    if periodic:
        print("| period | binder µs | raw µs | ratio | system calls client / service (raw) | allocations client / service |")
        print("|---|---|---|---|---|---|")
        for r in periodic:
            f = r["first"]
            print(f"| {r['period']} ms | {rng(r['binder_us'], 1)} | {rng(r['raw_us'], 1)} | **{rng(r['ratio'])}** "
                  f"| {fmt(f['client_syscalls'], 2)} / {fmt(f['service_syscalls'], 2)} "
                  f"({fmt(f['raw_client_syscalls'], 2)} / {fmt(f['raw_service_syscalls'], 2)}) "
                  f"| {fmt(f['client_allocs'], 2)} / {fmt(f['service_allocs'], 2)} |")
        print()
    if spin:
        print("| spin | spinning µs | blocking µs | raw µs | vs raw | vs blocking | CPU µs per call, spinning / blocking |")
        print("|---|---|---|---|---|---|---|")
        for r in spin:
            print(f"| {r['budget']} µs | {rng(r['spin_us'], 1)} | {rng(r['block_us'], 1)} | {rng(r['raw_us'], 1)} "
                  f"| **{rng(r['ratio_vs_raw'])}** | **{rng(r['ratio_vs_block'])}** "
                  f"| {fmt(r['spin_cpu_us'][0], 1)} / {fmt(r['block_cpu_us'][0], 1)} |")
        print()
    if priority:
        print("| realtime inherited | p50 quiet / hog µs | p99.9 quiet / hog µs | max quiet / hog µs | p99.9 ratio | max ratio |")
        print("|---|---|---|---|---|---|")
        for r in priority:
            print(f"| {'yes' if r['inherit'] else 'no'} | {fmt(r['quiet_p50_us'][0], 0)} / {fmt(r['hog_p50_us'][0], 0)} "
                  f"| {fmt(r['quiet_p999_us'][0], 0)} / {fmt(r['hog_p999_us'][0], 0)} "
                  f"| {fmt(r['quiet_max_us'][0], 0)} / {fmt(r['hog_max_us'][0], 0)} "
                  f"| **{rng(r['ratio_p999'])}** | **{rng(r['ratio_max'])}** |")


def latency_svg(periodic, spin, priority):
    """One panel: every case's ratio to its baseline, median and range, with its target."""
    cases = [(f"{r['period']} ms period", r["ratio"], 1.10) for r in periodic]
    cases += [(f"spin {r['budget']} µs vs raw", r["ratio_vs_raw"], 0.30) for r in spin]
    cases += [(f"spin {r['budget']} µs vs blocking", r["ratio_vs_block"], 1.05) for r in spin]
    cases += [(f"hog p99.9, rt {'on' if r['inherit'] else 'off'}", r["ratio_p999"], 1.5) for r in priority]
    width, height = 920, 380
    left, top, plot_w, plot_h = 60, 50, 820, 240
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
             f'<rect width="{width}" height="{height}" fill="white"/>',
             f'<text x="{left}" y="24" font-size="14" font-weight="bold">'
             'Ratio to the baseline of the same run (median and range; dash: target)</text>']
    top_value = max([c[1][2] for c in cases] + [c[2] for c in cases] + [1]) * 1.15
    scale = axes(parts, left, top, plot_w, plot_h, top_value, 0.5 if top_value > 2 else 0.25, lambda t: f"{t:.2f}")
    group = plot_w / max(len(cases), 1)
    bar = group * 0.5
    for i, (label, ratio, target) in enumerate(cases):
        x = left + i * group + (group - bar) / 2
        median, low, high = ratio
        color = "#3366cc" if median <= target else "#cc6633"
        parts.append(f'<rect x="{x:.1f}" y="{top + plot_h - median * scale:.1f}" width="{bar:.1f}" '
                     f'height="{median * scale:.1f}" fill="{color}"/>')
        cx = x + bar / 2
        parts.append(f'<line x1="{cx:.1f}" y1="{top + plot_h - high * scale:.1f}" x2="{cx:.1f}" '
                     f'y2="{top + plot_h - low * scale:.1f}" stroke="black"/>')
        ty = top + plot_h - target * scale
        parts.append(f'<line x1="{x - 4:.1f}" y1="{ty:.1f}" x2="{x + bar + 4:.1f}" y2="{ty:.1f}" '
                     f'stroke="black" stroke-dasharray="4,3"/>')
        parts.append(f'<text x="{cx:.1f}" y="{top + plot_h - max(high, target) * scale - 6:.1f}" '
                     f'text-anchor="middle" font-weight="bold">×{median:.2f}</text>')
        parts.append(f'<text x="{cx:.1f}" y="{top + plot_h + 16}" text-anchor="middle" font-size="10">'
                     f'{escape(label)}</text>')
    parts.append(f'<text x="{left}" y="{top + plot_h + 50}">blue: target met; orange: missed</text>')
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1]) as f:
        data = json.load(f)
    periodic, spin, priority = latency_rows(data)
    if periodic or spin or priority:
        print_latency(periodic, spin, priority)
        with open(sys.argv[2], "w") as f:
            f.write(latency_svg(periodic, spin, priority))
        return 0
    trips = round_trip_rows(data)
    threads = thread_rows(data)
    print_tables(trips, threads)
    with open(sys.argv[2], "w") as f:
        f.write(svg(trips, threads))
    return 0


if __name__ == "__main__":
    sys.exit(main())
