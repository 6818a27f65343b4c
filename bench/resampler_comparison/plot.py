#!/usr/bin/env python3
"""Draws the resampler comparison's chart (speed against quality) from its CSV.

usage: plot.py CSV PNG
"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# Colour, marker, line and marker fill of each series. Pendrel is drawn once per pull
# size: the pull size moves its SNR, so the two are separate series.
STYLES = {
    "libsamplerate": ("tab:blue", "s", ":", "full"),
    "libsoxr": ("tab:green", "^", ":", "full"),
    "speexdsp": ("tab:purple", "D", ":", "full"),
    "zita-resampler": ("tab:orange", "v", ":", "full"),
}
PENDREL_MAIN_PULL = "64"
PENDREL_STYLES = {
    PENDREL_MAIN_PULL: ("tab:red", "o", "-", "full"),
    "": ("tab:brown", "o", "--", "none"),  # any other pull size
}


def series(row):
    """The series a row belongs to: its name and its style."""
    library = row["library"]
    if library != "Pendrel":
        return library, STYLES.get(library, ("black", "x", ":", "full"))
    pull = row.get("pull_frames", "")
    if not pull:  # data from before Pendrel was measured at two pull sizes
        return library, PENDREL_STYLES[PENDREL_MAIN_PULL]
    style = PENDREL_STYLES.get(pull, PENDREL_STYLES[""])
    return f"Pendrel, {pull}-frame pulls", style


# Two measures of quality, one row each: the noise left on a sine, and how much of a
# tone outside the band gets through as an alias or image.
MEASURES = [
    ("snr_db", 1, "SNR of a 1 kHz sine at -1 dBFS (dB)"),
    ("worst_spur_db", -1, "alias and image rejection (dB)"),
]


def main(csv_path, png_path):
    rows = defaultdict(list)
    with open(csv_path, newline="") as f:
        for row in csv.DictReader(f):
            if row["speed_fps"] and row["snr_db"] and row["worst_spur_db"]:
                rows[row["conversion"]].append(row)
    conversions = list(rows)
    fig, axes = plt.subplots(len(MEASURES), len(conversions),
                             figsize=(6 * len(conversions), 4.6 * len(MEASURES)), squeeze=False)
    for line, (column, sign, label) in enumerate(MEASURES):
        for ax, conversion in zip(axes[line], conversions):
            by_series = {}
            for row in rows[conversion]:
                name, style = series(row)
                by_series.setdefault(name, (style, []))[1].append(row)
            for name, ((colour, marker, line_style, fill), points) in by_series.items():
                xs = [sign * float(p[column]) for p in points]
                ys = [float(p["speed_fps"]) / 1e6 for p in points]
                ax.plot(xs, ys, marker=marker, color=colour, label=name, linestyle=line_style,
                        fillstyle=fill)
                for p, x, y in zip(points, xs, ys):
                    text = "L" + p["level"] if p["library"] == "Pendrel" else p["setting"]
                    ax.annotate(text, (x, y), fontsize=7, xytext=(3, 3), textcoords="offset points")
            source, target = conversion.split("->")
            ax.set_title(f"{int(source) / 1000:g} kHz to {int(target) / 1000:g} kHz")
            ax.set_xlabel(label)
            ax.set_ylabel("million output frames per second")
            ax.set_yscale("log")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=8)
    fig.suptitle("Speed against quality: stereo float, one thread (up and right is better)")
    fig.tight_layout()
    fig.savefig(png_path, dpi=100)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
