#!/usr/bin/env bash
# Prints what a live resize costs: a 3840 x 2160 px window (1920 x 1080 DIPs at 2) on a virtual
# display, with two songs listed, is sized STEPS times in small steps, as a drag of its corner does,
# and after each step the program is left to settle. Per step, the processor time of the program
# (every thread) and of the display server, median and worst, in milliseconds; then the same for
# exposing a 200 x 150 px corner of the window (a small window mapped over it and taken away).
# Each program given is measured in turn in the same run, so a build before a change can be set
# beside the one after it.
#
#   tools/frame_bench/resize_bench.sh [KESTRUNE...]
#
# KESTRUNE defaults to build/release/src/platform/kestrune; STEPS (environment) to 24. Needs Xvfb,
# xdotool and xprop.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
bins=("$@")
[[ ${#bins[@]} -gt 0 ]] || bins=("$here/build/release/src/platform/kestrune")
steps="${STEPS:-24}"
bench=resize_bench
source "$here/tools/frame_bench/window_4k.sh"
need_tools Xvfb xdotool xprop python3


python3 - "$work" <<'PY'
import math, struct, sys, wave
def song(path, seconds):
    rate = 44100
    with wave.open(path, "wb") as w:
        w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            t = i / rate
            v = sum(math.sin(2 * math.pi * f * t) for f in (220.0, 261.63, 329.63)) / 6
            v += 0.4 * math.exp(-((t * 2.0) % 1.0) * 30) * math.sin(2 * math.pi * 60 * t)
            s = int(max(-1.0, min(1.0, v)) * 20000)
            frames += struct.pack("<hh", s, s)
        w.writeframes(bytes(frames))
song(sys.argv[1] + "/Night Drive (Extended Mix).wav", 32)
song(sys.argv[1] + "/Short Loop.wav", 8)
PY

# Nanoseconds a process has run, all its threads.
cpu_ns() {
    cat /proc/"$1"/task/*/sched 2>/dev/null |
        awk '$1 == "se.sum_exec_runtime" { s += $3 } END { printf "%.0f\n", s * 1e6 }'
}
# Waits until neither the program nor the display server has run for 150 ms (at most 10 s).
settle() {
    local last="" now quiet=0
    for _ in $(seq 1000); do
        now="$(cpu_ns "$program") $(cpu_ns "$xvfb")"
        if [[ "$now" == "$last" ]]; then
            quiet=$((quiet + 1))
            ((quiet >= 15)) && return 0
        else
            quiet=0
        fi
        last="$now"
        sleep 0.01
    done
}
# Prints "median worst" of the numbers on standard input, in milliseconds from nanoseconds.
summary() { sort -n | awk '{ v[NR] = $1 } END { printf "%7.1f %7.1f", v[int((NR + 1) / 2)] / 1e6, v[NR] / 1e6 }'; }

printf '%-60s | %-15s | %-15s | %-15s | %-15s\n' "" "resize program" "resize server" "expose program" \
    "expose server"
printf '%-60s | %-15s | %-15s | %-15s | %-15s\n' "ms per step, median worst" "" "" "" ""
for bin in "${bins[@]}"; do
    [[ -x "$bin" ]] || { echo "no program at $bin" >&2; exit 1; }
    start_display
    start_program "$bin" "$work/Night Drive (Extended Mix).wav" "$work/Short Loop.wav"
    sleep 2  # the songs are analysed and the page settles
    settle
    : >"$work/resize.p"
    : >"$work/resize.x"
    for i in $(seq "$steps"); do
        p0="$(cpu_ns "$program")" x0="$(cpu_ns "$xvfb")"
        xdotool windowsize "$window" $((3840 - 8 * i)) $((2160 - 6 * i))
        settle
        echo $(($(cpu_ns "$program") - p0)) >>"$work/resize.p"
        echo $(($(cpu_ns "$xvfb") - x0)) >>"$work/resize.x"
    done
    : >"$work/expose.p"
    : >"$work/expose.x"
    for _ in $(seq "$steps"); do
        p0="$(cpu_ns "$program")" x0="$(cpu_ns "$xvfb")"
        python3 - <<'PY'
import ctypes, ctypes.util
x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateWindow.restype = ctypes.c_ulong
x.XCreateWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_int, ctypes.c_uint, ctypes.c_void_p,
                            ctypes.c_ulong, ctypes.c_void_p]
for f in ("XMapRaised", "XUnmapWindow", "XDestroyWindow"):
    getattr(x, f).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
class Attributes(ctypes.Structure):
    _fields_ = [("background_pixmap", ctypes.c_ulong), ("background_pixel", ctypes.c_ulong),
                ("border_pixmap", ctypes.c_ulong), ("border_pixel", ctypes.c_ulong),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("cursor", ctypes.c_ulong)]
a = Attributes(override_redirect=1)
CWOverrideRedirect = 1 << 9
w = x.XCreateWindow(d, x.XDefaultRootWindow(d), 600, 400, 200, 150, 0, 0, 1, None, CWOverrideRedirect,
                    ctypes.byref(a))
x.XMapRaised(d, w); x.XSync(d, 0)
x.XUnmapWindow(d, w); x.XDestroyWindow(d, w); x.XSync(d, 0)
PY
        settle
        echo $(($(cpu_ns "$program") - p0)) >>"$work/expose.p"
        echo $(($(cpu_ns "$xvfb") - x0)) >>"$work/expose.x"
    done
    printf '%-60s | %s | %s | %s | %s\n' "$(printf %.60s "$bin")" "$(summary <"$work/resize.p")" \
        "$(summary <"$work/resize.x")" "$(summary <"$work/expose.p")" "$(summary <"$work/expose.x")"
    stop
done
