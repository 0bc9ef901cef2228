"""Draws docs/plots/*.svg from the benchmarks' JSON in the same folder (scripts/plot-performance).

scale.json (bench_scale --json): per teapot size, the structure's and Embree's figures.
whole_run.json (bench_whole_stages --json): per program, its stamps' median distances.
The SVG files carry no date and fixed ids, so drawing the same JSON gives the same bytes.
"""

import json
import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402
import matplotlib.ticker  # noqa: E402

matplotlib.rcParams["svg.hashsalt"] = "raytrace"
matplotlib.rcParams["svg.fonttype"] = "none"
matplotlib.rcParams["font.size"] = 9

OURS = dict(color="#1f5fa8", marker="o", label="structure")
EMBREE = dict(color="#c0502a", marker="s", linestyle="--", label="Embree 3")


def save(fig, folder, name):
    path = os.path.join(folder, name)
    fig.savefig(path, metadata={"Date": None, "Creator": None})
    plt.close(fig)
    print(f"INFO: wrote {path}", file=sys.stderr)


def log_axes(ax, xlabel, ylabel, title):
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.set_title(title)
    ax.grid(True, which="both", linewidth=0.3, alpha=0.6)
    plain = matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:,.0f}" if v >= 1 else f"{v:g}")
    ax.xaxis.set_major_formatter(plain)
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    # The time axes span about a decade: label 2 and 5 between the powers of ten too.
    ax.yaxis.set_major_formatter(plain)
    ax.yaxis.set_minor_locator(matplotlib.ticker.LogLocator(subs=(2.0, 5.0)))
    ax.yaxis.set_minor_formatter(plain)


def plot_scale(data, folder):
    rows = data["rows"]
    tris = [r["triangles"] for r in rows]
    sides = [("ours", OURS)] + ([("embree", EMBREE)] if all("embree" in r for r in rows) else [])

    # The cost of a picture, on one thread and on the eight workers, and of a search.
    fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.6), constrained_layout=True)
    for key, style in sides:
        one = [r[key]["one_thread_ms"] for r in rows]
        workers = [r[key]["workers_ms"] for r in rows]
        left.plot(tris, one, **style)
        left.plot(tris, workers, **{**style, "label": style["label"] + ", 8 workers",
                                    "markerfacecolor": "none"})
        per_ray = [r[key]["one_thread_ms"] * 1e6 / r[key]["searches"] for r in rows]
        right.plot(tris, per_ray, **style)
        # The searches alone (the picture's searches replayed), where the JSON has them.
        if all("searches_alone_ms" in r[key] for r in rows):
            alone = [r[key]["searches_alone_ms"] * 1e6 / r[key]["searches"] for r in rows]
            right.plot(tris, alone, **{**style, "label": style["label"] + ", search alone",
                                       "markerfacecolor": "none"})
    left.legend(["structure, 1 thread", "structure, 8 workers"] +
                (["Embree 3, 1 thread", "Embree 3, 8 workers"] if len(sides) > 1 else []))
    log_axes(left, "triangles", "ms a picture", "The mesh picture (640 x 400)")
    log_axes(right, "triangles", "ns a ray, one thread", "A ray with its shading, and its search")
    right.legend()
    save(fig, folder, "scale_time.svg")

    # The memory a triangle: everything the structure owns over the triangle count.
    fig, ax = plt.subplots(figsize=(4.6, 3.4), constrained_layout=True)
    for key, style in sides:
        ax.plot(tris, [r[key]["bytes_per_triangle"] for r in rows], **style)
    ax.set_xscale("log")
    ax.set_ylim(bottom=0)
    ax.set_xlabel("triangles")
    ax.set_ylabel("bytes a triangle")
    ax.set_title("Memory of the search structure")
    ax.grid(True, which="both", linewidth=0.3, alpha=0.6)
    ax.legend()
    save(fig, folder, "scale_memory.svg")


def plot_whole_run(data, folder):
    programs = data["programs"]
    fig, axes = plt.subplots(len(programs), 1, figsize=(9, 0.6 + 1.1 * len(programs)),
                             constrained_layout=True, squeeze=False)
    colours = {}
    palette = plt.get_cmap("tab20").colors
    for ax, p in zip(axes[:, 0], programs):
        at = 0.0
        for stamp in p["stamps"]:
            width = max(stamp["ms"], 0.0)
            name = stamp["name"]
            first = name not in colours
            if first:
                colours[name] = palette[len(colours) % len(palette)]
            ax.barh(0, width, left=at, color=colours[name], edgecolor="white", linewidth=0.4,
                    label=name if first else None)
            if width > 0.07 * p["wall_ms"]:
                ax.text(at + width / 2, 0, f"{name}\n{width:.1f}", ha="center", va="center",
                        fontsize=7)
            at += width
        ax.set_xlim(0, p["wall_ms"] * 1.02)
        ax.set_yticks([0], [p["name"]])
        outside = f", outside the render {p['outside_ms']:.1f}" if p["outside_ms"] >= 0 else ""
        ax.set_title(f"{p['name']}: {p['wall_ms']:.1f} ms from spawn to exit{outside}",
                     fontsize=8, loc="left")
        ax.grid(True, axis="x", linewidth=0.3, alpha=0.6)
    axes[-1, 0].set_xlabel("ms from the spawn; each stage ends at its stamp (medians of %d runs)"
                           % data["runs"])
    handles = [plt.Rectangle((0, 0), 1, 1, color=c) for c in colours.values()]
    axes[-1, 0].legend(handles, list(colours), ncol=8, fontsize=7, loc="upper center",
                       bbox_to_anchor=(0.5, -0.9), frameon=False)
    save(fig, folder, "whole_run.svg")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "docs/plots"
    with open(os.path.join(folder, "scale.json")) as f:
        plot_scale(json.load(f), folder)
    with open(os.path.join(folder, "whole_run.json")) as f:
        plot_whole_run(json.load(f), folder)


if __name__ == "__main__":
    main()
