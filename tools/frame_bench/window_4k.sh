# Sourced by the window benches: a 3840 x 2160 virtual display at 192 dpi (1920 x 1080 DIPs at 2)
# and the program in a private home on it, its window found and sized to the screen. The caller
# sets `bench` (its name, for messages) first. `work` is a scratch folder; the program and the
# display are stopped and it is removed when the bench ends.

work="$(mktemp -d)"
xvfb="" program=""
# Stops the program and the display, if they run.
stop() {
    [[ -n "$program" ]] && kill "$program" 2>/dev/null && wait "$program" 2>/dev/null
    [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    program="" xvfb=""
}
trap 'stop; rm -rf "$work"' EXIT

# Ends the bench unless every tool named is installed.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$bench: $tool is not installed" >&2; exit 1; }
    done
}

# Starts the display; sets `xvfb` and exports DISPLAY.
start_display() {
    Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp -noreset 3>"$work/display" 2>/dev/null &
    xvfb=$!
    for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
    [[ -s "$work/display" ]] || { echo "$bench: Xvfb did not start" >&2; exit 1; }
    export DISPLAY=":$(head -n1 "$work/display")"
    rm -f "$work/display"
    xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	192"
}

# start_program KESTRUNE [FILE...]: the program in a fresh private home, its window placed over
# the whole screen, with no update check and no tour; sets `program` and `window` (the window
# sized to the screen).
start_program() {
    local bin=$1
    shift
    rm -rf "$work/home" "$work/data" "$work/runtime"
    mkdir -p "$work/home" "$work/data/Kestrune" "$work/runtime"
    chmod 700 "$work/runtime"
    cat >"$work/data/Kestrune/settings.json" <<'JSON'
{"automaticallyChecks": false, "toured": true,
 "window": {"x": 0, "y": 0, "width": 3840, "height": 2160, "maximised": false}}
JSON
    env -i PATH=/usr/bin:/bin DISPLAY="$DISPLAY" HOME="$work/home" XDG_DATA_HOME="$work/data" \
        XDG_RUNTIME_DIR="$work/runtime" KESTRUNE_NO_INSTALL=1 KESTRUNE_UPDATE_BASE=http://127.0.0.1:9 \
        SDL_AUDIODRIVER=dummy "$bin" "$@" >"$work/log" 2>&1 &
    program=$!
    window=""
    for _ in $(seq 300); do
        window="$(xdotool search --onlyvisible --name '^Kestrune$' 2>/dev/null | head -n1)" || true
        [[ -n "$window" ]] && break
        sleep 0.1
    done
    [[ -n "$window" ]] || { echo "$bench: no window" >&2; cat "$work/log" >&2; exit 1; }
    xdotool windowsize "$window" 3840 2160 2>/dev/null || true
}
