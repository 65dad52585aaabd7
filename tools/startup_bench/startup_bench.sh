#!/usr/bin/env bash
# Prints exec-to-first-frame of the window (median of RUNS starts): an empty list and FILES saved
# files (their readings cached), each with a settings portal that answers and one that never
# answers. Runs on a virtual display and a session bus of its own.
#
#   tools/startup_bench/startup_bench.sh [KESTRUNE] [RUNS] [FILES]
#
# KESTRUNE defaults to build/release/src/platform/kestrune, RUNS to 5, FILES to 2000. Needs Xvfb and
# dbus-run-session.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$(realpath "${1:-$here/build/release/src/platform/kestrune}")"
runs="${2:-5}"
files="${3:-2000}"
bench="$here/build/release/tools/startup_bench/startup_bench"
[[ -x "$bin" ]] || { echo "no program at $bin" >&2; exit 1; }
[[ -x "$bench" ]] || { echo "no startup_bench at $bench (build its target)" >&2; exit 1; }
for tool in Xvfb dbus-run-session; do
    command -v "$tool" >/dev/null || { echo "startup_bench: $tool is not installed" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb=""
cleanup() {
    [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# A black root, so that the window's first frame is told from the display by its centre pixel.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -br -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || { echo "startup_bench: Xvfb did not start" >&2; exit 1; }
DISPLAY=":$(head -n1 "$work/display")" dbus-run-session -- "$bench" "$bin" --runs "$runs" --files "$files"
