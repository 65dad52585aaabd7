#!/usr/bin/env bash
# Prints the processor time an idle window costs with the search field focused (its caret blinks),
# in a 3840 x 2160 px window (1920 x 1080 DIPs at 2) on a virtual display: the program's own and
# the display server's, which does the puts, as percent of one core over SECONDS.
#
#   tools/frame_bench/idle_cpu.sh [KESTRUNE] [SECONDS]
#
# KESTRUNE defaults to build/release/src/platform/kestrune, SECONDS to 30. Needs Xvfb, xdotool and
# xprop.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${1:-$here/build/release/src/platform/kestrune}"
seconds="${2:-30}"
[[ -x "$bin" ]] || { echo "no program at $bin" >&2; exit 1; }
for tool in Xvfb xdotool xprop; do
    command -v "$tool" >/dev/null || { echo "idle_cpu: $tool is not installed" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb="" program=""
cleanup() {
    [[ -n "$program" ]] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
    [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || { echo "idle_cpu: Xvfb did not start" >&2; exit 1; }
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
    SDL_AUDIODRIVER=dummy "$bin" >"$work/log" 2>&1 &
program=$!

window=""
for _ in $(seq 300); do
    window="$(xdotool search --onlyvisible --name '^Kestrune$' 2>/dev/null | head -n1)" || true
    [[ -n "$window" ]] && break
    sleep 0.1
done
[[ -n "$window" ]] || { echo "idle_cpu: no window" >&2; cat "$work/log" >&2; exit 1; }
xdotool windowsize "$window" 3840 2160 windowfocus --sync "$window" 2>/dev/null || true
sleep 1
# A click into the search field (top right) focuses it.
xdotool mousemove --window "$window" 3225 51 click 1
sleep 2
[[ -n "${IDLE_CPU_SHOT:-}" ]] && xwd -root -silent >"$IDLE_CPU_SHOT"

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
p0="$(ticks "$program")" x0="$(ticks "$xvfb")"
sleep "$seconds"
p1="$(ticks "$program")" x1="$(ticks "$xvfb")"
size="$(xdotool getwindowgeometry "$window" | awk '/Geometry/ { print $2 }')"
awk -v p=$((p1 - p0)) -v x=$((x1 - x0)) -v hz="$hz" -v s="$seconds" -v size="$size" 'BEGIN {
    printf "idle, search focused, %s px, %d s: program %.2f %% of a core, display server %.2f %%\n",
        size, s, 100 * p / hz / s, 100 * x / hz / s }'
