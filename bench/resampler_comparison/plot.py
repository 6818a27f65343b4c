#!/usr/bin/env python3
"""Draws the resampler comparison's charts from its CSVs: speed against quality, and,
given the time-base CSV, SINAD against pull size.

usage: plot.py CSV PNG [TIMEBASE_CSV TIMEBASE_PNG]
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
PENDREL_MAIN = ("tab:red", "o", "-", "full")  # precise-rate mode on
PENDREL_OTHER = ("tab:brown", "o", "--", "none")  # mode off
PENDREL_KAISER = ("darkred", "s", "-", "full")  # the Kaiser filter design


def series(row):
    """The series a row belongs to: its name and its style."""
    library = row["library"]
    if library != "Pendrel":
        return library, STYLES.get(library, ("black", "x", ":", "full"))
    pull = row.get("pull_frames", "")
    if row.get("precise", "1") == "0":
        return f"Pendrel, {pull}-frame pulls, precise rate off", PENDREL_OTHER
    if row.get("design", "0") == "1":
        return f"Pendrel, {pull}-frame pulls, Kaiser design", PENDREL_KAISER
    return f"Pendrel, {pull}-frame pulls", PENDREL_MAIN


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


LEVEL_COLOURS = {"3": "tab:blue", "4": "tab:green", "5": "tab:orange", "6": "tab:red"}


def time_base(csv_path, png_path):
    """SINAD against pull size: one panel per tone, a line per conversion, level and mode."""
    rows = []
    with open(csv_path, newline="") as f:
        rows = [r for r in csv.DictReader(f) if r["sinad_db"] not in ("", "—")]
    tones = sorted({r["tone_hz"] for r in rows}, key=float)
    fig, axes = plt.subplots(1, len(tones), figsize=(7 * len(tones), 5), squeeze=False)
    for ax, tone in zip(axes[0], tones):
        lines = defaultdict(list)
        for r in rows:
            if r["tone_hz"] == tone:
                lines[(r["conversion"], r["level"], r["precise"])].append(r)
        for (conversion, level, precise), points in sorted(lines.items()):
            exact = not conversion.startswith("44100")
            if exact and precise == "1":
                continue  # the same figures as with the mode off
            style = ":" if exact else "-" if precise == "1" else "--"
            marker = "" if exact else "o"
            source, target = conversion.split("->")
            label = f"{int(source) / 1000:g} to {int(target) / 1000:g} kHz, L{level}"
            label += "" if exact else ", precise" if precise == "1" else ", off"
            points.sort(key=lambda p: int(p["pull_frames"]))
            ax.plot([int(p["pull_frames"]) for p in points], [float(p["sinad_db"]) for p in points],
                    linestyle=style, marker=marker, markersize=3, color=LEVEL_COLOURS.get(level, "black"),
                    alpha=0.5 if conversion.startswith("24000") else 1.0, label=label)
        ax.set_xscale("log", base=2)
        ax.set_title(f"{float(tone) / 1000:g} kHz sine at -1 dBFS")
        ax.set_xlabel("frames pulled from the mixer at a time")
        ax.set_ylabel("SINAD (dB)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=6, ncol=2)
    fig.suptitle("Pendrel's time base: SINAD against pull size, precise-rate mode off and on")
    fig.tight_layout()
    fig.savefig(png_path, dpi=100)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
    if len(sys.argv) == 5:
        time_base(sys.argv[3], sys.argv[4])
