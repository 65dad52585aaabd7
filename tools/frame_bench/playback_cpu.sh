#!/usr/bin/env bash
# Prints the processor time a window costs while it plays a file (the playhead moving over the
# waveform, the elapsed time ticking), in a 3840 x 2160 px window (1920 x 1080 DIPs at 2) on a
# virtual display: the program's own and the display server's, which does the puts, as percent of
# one core over SECONDS, and beside it the same window paused.
#
#   tools/frame_bench/playback_cpu.sh [KESTRUNE] [SECONDS]
#
# KESTRUNE defaults to build/release/src/platform/kestrune, SECONDS to 10. Needs Xvfb, xdotool, xprop
# and python3 (for the 2-minute WAV it plays, through SDL's dummy audio driver).
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${1:-$here/build/release/src/platform/kestrune}"
seconds="${2:-10}"
[[ -x "$bin" ]] || { echo "no program at $bin" >&2; exit 1; }
bench=playback_cpu
source "$here/tools/frame_bench/window_4k.sh"
need_tools Xvfb xdotool xprop python3


python3 - "$work/song.wav" <<'PY'
import math, struct, sys, wave
rate = 22050
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    frames = bytearray()
    for i in range(120 * rate):
        t = i / rate
        v = 0.3 * math.sin(2 * math.pi * 220 * t) * (0.5 + 0.5 * math.sin(2 * math.pi * 0.5 * t))
        frames += struct.pack("<h", int(v * 30000))
    w.writeframes(bytes(frames))
PY

start_display
start_program "$bin" "$work/song.wav"
xdotool windowfocus --sync "$window" 2>/dev/null || true
# The file is analysed (its waveform shown) within a few seconds; the window then idles.
sleep 6
[[ -n "${PLAYBACK_CPU_SHOT:-}" ]] && xwd -root -silent >"$PLAYBACK_CPU_SHOT.paused.xwd"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
threads() { for t in /proc/"$program"/task/*; do echo "$(cat "$t/comm" | tr ' ' _) $(awk '{ print $14 + $15 }' "$t/stat")"; done; }
measure() {  # label
    local p0 x0 p1 x1 t0
    t0="$(threads)"
    p0="$(ticks "$program")" x0="$(ticks "$xvfb")"
    sleep "$seconds"
    p1="$(ticks "$program")" x1="$(ticks "$xvfb")"
    awk -v p=$((p1 - p0)) -v x=$((x1 - x0)) -v hz="$hz" -v s="$seconds" -v what="$1" 'BEGIN {
        printf "%s, 3840x2160 px, %d s: program %.2f %% of a core, display server %.2f %%",
            what, s, 100 * p / hz / s, 100 * x / hz / s }'
    # Each thread's share (by name; threads of one name added up).
    { echo "$t0" | sed 's/^/0 /'; threads | sed 's/^/1 /'; } | awk -v hz="$hz" -v s="$seconds" '
        { v[$2] += ($1 == 1 ? $3 : -$3) }
        END { printf " ("; n = 0; for (k in v) if (v[k] > 0) { printf "%s%s %.1f %%", n++ ? ", " : "", k, 100 * v[k] / hz / s }; print ")" }'
}
measure "paused "
xdotool key --window "$window" space
sleep 1
[[ -n "${PLAYBACK_CPU_SHOT:-}" ]] && xwd -root -silent >"$PLAYBACK_CPU_SHOT.playing.xwd"
measure "playing"
