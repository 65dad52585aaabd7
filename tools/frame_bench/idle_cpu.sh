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
bench=idle_cpu
source "$here/tools/frame_bench/window_4k.sh"
need_tools Xvfb xdotool xprop


start_display
start_program "$bin"
xdotool windowfocus --sync "$window" 2>/dev/null || true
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
