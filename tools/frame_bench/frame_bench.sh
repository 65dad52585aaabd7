#!/usr/bin/env bash
# Prints the frame-time table of the snapshot benchmark: every scene at 1650 x 1080 px (1100 x 720
# DIPs at 1.5) and 3840 x 2160 px (1920 x 1080 DIPs at 2), light and dark, median and p95 of the
# frame total in milliseconds; then the frames while each dialog opens (motion on; median, p95 and
# the worst frame, its first counted), beside the detail page under them.
#
#   tools/frame_bench/frame_bench.sh [KESTRUNE] [FRAMES] [CORE] [CORES]
#
# KESTRUNE defaults to build/release/src/platform/kestrune, FRAMES to 30, CORE (taskset) to 3, CORES to
# 2-5. The tables count processor time (KESTRUNE_BENCH_CLOCK=cpu: every thread of the program, the
# renderer's band workers too) pinned to CORE: the work a frame costs. An opening dialog's biggest
# copies are split over a few threads, so its frames are also timed on the wall clock over CORES:
# how long the frame takes to draw. The machine may be shared: compare the rows of one run with
# each other rather than with another run.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${1:-$here/build/release/src/platform/kestrune}"
frames="${2:-30}"
core="${3:-3}"
cores="${4:-2-5}"
[[ -x "$bin" ]] || { echo "no program at $bin" >&2; exit 1; }
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$core")

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Two songs, as the snapshot tests use: 32 s and 8 s of chords at 120 BPM.
python3 - "$work" <<'PY'
import math, struct, sys, wave
def song(path, seconds):
    rate = 44100
    with wave.open(path, "wb") as w:
        w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
        notes = (220.0, 261.63, 329.63)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            t = i / rate
            beat = (t * 2.0) % 1.0
            v = sum(math.sin(2 * math.pi * f * t) for f in notes) / 6
            v += 0.4 * math.exp(-beat * 30) * math.sin(2 * math.pi * 60 * t)
            s = int(max(-1.0, min(1.0, v)) * 20000)
            frames += struct.pack("<hh", s, s)
        w.writeframes(bytes(frames))
song(sys.argv[1] + "/Night Drive (Extended Mix).wav", 32)
song(sys.argv[1] + "/Short Loop.wav", 8)
PY
song="$work/Night Drive (Extended Mix).wav"
loop="$work/Short Loop.wav"

# One run: prints "median p95" of the frame total, and for an opening (whose every frame counts,
# the first too) its worst frame after them.
run() {  # scale size theme scene [opening]
    local scale="$1" size="$2" theme="$3" scene="$4" opening="${5:-}"
    local files=("$song" "$loop")
    [[ "$scene" == empty ]] && files=()
    local out
    out="$(HOME="$work/home" KESTRUNE_SNAPSHOT_SCALE="$scale" KESTRUNE_BENCH="$frames" \
        KESTRUNE_BENCH_OPENING="$opening" KESTRUNE_BENCH_CLOCK="${KESTRUNE_BENCH_CLOCK:-cpu}" "${pin[@]}" "$bin" --snapshot "$work/out.png" "$scene" "$theme" \
        "$size" "${files[@]}" 2>&1 >/dev/null | grep -E ' (total|worst):')" || { echo "   failed   "; return; }
    awk '$1 == "total:" { printf "%6.1f %6.1f", $6, $8 } $1 == "worst:" { printf " %6.1f", $2 }' <<<"$out"
}

scenes=(table empty settings detail downloading tag shortcuts tour)
printf '%-12s | %-13s | %-13s | %-13s | %-13s\n' "ms, median p95" "light 1650x1080" "light 3840x2160" \
    "dark 1650x1080" "dark 3840x2160"
for scene in "${scenes[@]}"; do
    row="$(printf '%-14s' "$scene")"
    for theme in light dark; do
        for spec in "1.5 1100x720" "2 1920x1080"; do
            read -r scale size <<<"$spec"
            row+=" | $(run "$scale" "$size" "$theme" "$scene")"
        done
    done
    echo "$row"
done
opening_table() {  # title
    echo
    echo "$1"
    for scene in detail tag shortcuts tour; do
        row="$(printf '%-14s' "$scene")"
        local opening=1
        [[ "$scene" == detail ]] && opening=
        for theme in light dark; do
            for spec in "1.5 1100x720" "2 1920x1080"; do
                read -r scale size <<<"$spec"
                row+=" | $(run "$scale" "$size" "$theme" "$scene" "$opening")"
            done
        done
        echo "$row"
    done
}
opening_table "while a dialog opens (its first 15 frames at 60 per second, motion on; median p95 worst, the first frame counted), processor time on $core:"
if command -v taskset >/dev/null; then
    pin=(taskset -c "$cores")
    KESTRUNE_BENCH_CLOCK=wall opening_table "the same, wall time on cores $cores:"
fi

# Tag Filenames with a long list selected: the UI thread's own processor time for the key's step
# and the dialog's first frame beside the page's frame before it (the base), and what a plan made on
# the UI thread would add. TAG_ROWS (50000 200000) sets the list's lengths.
echo
for rows in ${TAG_ROWS:-50000 200000}; do
    HOME="$work/home" KESTRUNE_SNAPSHOT_SCALE=1.5 KESTRUNE_BENCH_TAG_ROWS="$rows" "${pin[@]}" "$bin" \
        --snapshot "$work/out.png" tag light 1100x720 "$song" "$loop" 2>&1 >/dev/null |
        sed -n '/^tag filenames/,/plan took/p' || echo "tag filenames at $rows rows: failed"
done
