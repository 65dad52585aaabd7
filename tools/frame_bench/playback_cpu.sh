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
for tool in Xvfb xdotool xprop python3; do
    command -v "$tool" >/dev/null || { echo "playback_cpu: $tool is not installed" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb="" program=""
cleanup() {
    [[ -n "$program" ]] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
    [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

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

Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || { echo "playback_cpu: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	192"

mkdir -p "$work/home" "$work/data/Kestrune" "$work/runtime"
chmod 700 "$work/runtime"
cat >"$work/data/Kestrune/settings.json" <<'JSON'
{"automaticallyChecks": false, "toured": true,
 "window": {"x": 0, "y": 0, "width": 3840, "height": 2160, "maximised": false}}
JSON
env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$work/home" XDG_DATA_HOME="$work/data" \
    XDG_RUNTIME_DIR="$work/runtime" KESTRUNE_NO_INSTALL=1 KESTRUNE_UPDATE_BASE=http://127.0.0.1:9 \
    SDL_AUDIODRIVER=dummy "$bin" "$work/song.wav" >"$work/log" 2>&1 &
program=$!

window=""
for _ in $(seq 300); do
    window="$(xdotool search --onlyvisible --name '^Kestrune$' 2>/dev/null | head -n1)" || true
    [[ -n "$window" ]] && break
    sleep 0.1
done
[[ -n "$window" ]] || { echo "playback_cpu: no window" >&2; cat "$work/log" >&2; exit 1; }
xdotool windowsize "$window" 3840 2160 windowfocus --sync "$window" 2>/dev/null || true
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
