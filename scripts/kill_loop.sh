#!/usr/bin/env bash
# Kills the program with SIGKILL at random moments, KILLS times (200 by default), while it analyses
# a folder and saves its list, each run in the same private home. A first run saves the whole folder
# before the kills start. Afterwards the program still starts, settings.json and library.json are
# whole JSON, the list saved before the last kill still names every file of the folder, a last start
# given no files (so that nothing is added again) keeps every file of that list, and it leaves no
# temporary file of a killed writer behind (data folder and cache).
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

library="$work/data/Kestrune/library.json"
# lists_all FILE: whether the saved list FILE names every file of the music folder.
lists_all() {
  python3 - "$1" "$work/music" <<'EOF'
import json, os, sys
try:
    paths = {f["path"] for f in json.load(open(sys.argv[1]))["files"]}
except (OSError, ValueError, KeyError, TypeError):
    sys.exit(1)
want = {os.path.join(sys.argv[2], n) for n in os.listdir(sys.argv[2])}
missing = want - paths
if missing:
    print("missing", sorted(missing)); sys.exit(1)
EOF
}

# The folder's files saved once in full before the kills, so that a list that loses them is seen.
"$program" "$work/music" >"$work/first.log" 2>&1 &
pid=$!
for ((t = 0; t < 600; t++)); do
  lists_all "$library" >/dev/null && break
  sleep 0.1
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
lists_all "$library" >/dev/null || { echo "FAIL: the first run never saved the folder's files"; cat "$work/first.log"; exit 1; }

for ((i = 1; i <= kills; i++)); do
  "$program" "$work/music" >/dev/null 2>&1 &
  pid=$!
  # 0 to 3 s: during the start, the scan, the analysis and the saves.
  sleep "$(python3 -c 'import random; print(random.uniform(0, 3))')"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  (( i % 20 == 0 )) && echo "killed $i times"
done

# What the killed runs left: the list the last kill left on disk.
cp "$library" "$work/before-last-kill.json" 2>/dev/null || echo '{}' >"$work/before-last-kill.json"

# A clean run given no files, so that nothing is added again: it starts with the saved list, and
# ends on SIGTERM as a close would.
"$program" >"$work/last.log" 2>&1 &
pid=$!
if command -v xdotool >/dev/null; then
  for ((t = 0; t < 600; t++)); do
    xdotool search --onlyvisible --name '^Kestrune$' >/dev/null 2>&1 && break
    sleep 0.1
  done
fi
sleep 3
kill -TERM "$pid"
wait "$pid" || { echo "FAIL: the last run did not end cleanly"; cat "$work/last.log"; exit 1; }

status=0
for f in settings.json library.json; do
  python3 -c 'import json, sys; json.load(open(sys.argv[1]))' "$work/data/Kestrune/$f" \
    || { echo "FAIL: $f is not whole JSON"; status=1; }
done
lists_all "$work/before-last-kill.json" >"$work/lost.txt" \
  || { echo "FAIL: the list the kills left lost files: $(cat "$work/lost.txt")"; status=1; }
python3 - "$work/before-last-kill.json" "$library" <<'EOF' || status=1
import json, sys
def paths(name):
    try:
        return {f["path"] for f in json.load(open(name))["files"]}
    except (OSError, ValueError, KeyError, TypeError):
        return set()
missing = paths(sys.argv[1]) - paths(sys.argv[2])
if missing:
    print("FAIL: the start after the last kill lost", sorted(missing)); sys.exit(1)
EOF
leftovers=$(find "$work/data" -name '*.tmp[0-9]*' | wc -l)
[ "$leftovers" -eq 0 ] || { echo "FAIL: $leftovers temporary files left:"; find "$work/data" -name '*.tmp[0-9]*'; status=1; }
[ $status -eq 0 ] && echo "kill loop: $kills kills, files whole, nothing lost, no leftovers"
exit $status
