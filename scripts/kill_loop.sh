#!/usr/bin/env bash
# Kills the program with SIGKILL at random moments, KILLS times (200 by default), while it analyses
# a folder and saves its list, each run in the same private home. Afterwards the program still
# starts, settings.json and library.json are whole JSON, library.json names the folder's files, and
# the next start leaves no temporary file of a killed writer behind (data folder and cache).
# Needs Xvfb and python3; uses build/release/src/platform/kestrune (build it first).
set -euo pipefail
cd "$(dirname "$0")/.."
program=${KESTRUNE:-build/release/src/platform/kestrune}
kills=${KILLS:-200}
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "Xvfb is needed: scripts/install-deps.sh" >&2; exit 2; }

work=$(mktemp -d /tmp/kestrune-kill-loop.XXXXXX)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home" "$work/data/Kestrune" "$work/runtime" "$work/music"
chmod 700 "$work/runtime"
echo '{"automaticallyChecks": false}' > "$work/data/Kestrune/settings.json"

python3 - "$work/music" <<'EOF'
import math, struct, sys, wave
for i in range(12):
    with wave.open(f"{sys.argv[1]}/tone-{i:02d}.wav", "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(22050)
        hz = 220 * 2 ** (i / 12)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hz * n / 22050)))
                               for n in range(22050 * 2)))
EOF

exec 3< <(Xvfb -noreset -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display_number <&3
export DISPLAY=":$display_number" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
export KESTRUNE_NO_INSTALL=1 KESTRUNE_UPDATE_BASE=http://127.0.0.1:9 SDL_AUDIODRIVER=dummy

for ((i = 1; i <= kills; i++)); do
  "$program" "$work/music" >/dev/null 2>&1 &
  pid=$!
  # 0 to 3 s: during the start, the scan, the analysis and the saves.
  sleep "$(python3 -c 'import random; print(random.uniform(0, 3))')"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  (( i % 20 == 0 )) && echo "killed $i times"
done

# A clean run: it starts, saves and ends on SIGTERM as a close would.
"$program" "$work/music" >"$work/last.log" 2>&1 &
pid=$!
sleep 8
kill -TERM "$pid"
wait "$pid" || { echo "FAIL: the last run did not end cleanly"; cat "$work/last.log"; exit 1; }

status=0
for f in settings.json library.json; do
  python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/data/Kestrune/$f" \
    || { echo "FAIL: $f is not whole JSON"; status=1; }
done
python3 - "$work/data/Kestrune/library.json" "$work/music" <<'EOF' || status=1
import json, os, sys
paths = {f["path"] for f in json.load(open(sys.argv[1]))["files"]}
want = {os.path.join(sys.argv[2], n) for n in os.listdir(sys.argv[2])}
missing = want - paths
if missing:
    print("FAIL: the list lost", sorted(missing)); sys.exit(1)
EOF
leftovers=$(find "$work/data" -name '*.tmp[0-9]*' | wc -l)
[ "$leftovers" -eq 0 ] || { echo "FAIL: $leftovers temporary files left:"; find "$work/data" -name '*.tmp[0-9]*'; status=1; }
[ $status -eq 0 ] && echo "kill loop: $kills kills, files whole, nothing lost, no leftovers"
exit $status
