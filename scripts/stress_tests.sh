#!/usr/bin/env bash
# Runs the tests that start real programs (the program itself, Xvfb, sway, a sound server) N times
# each, several side by side, with busy loops beside them that keep every processor at work, and
# prints each test's pass count. A test that passes alone but not here fails on a loaded CI machine.
#
#   scripts/stress_tests.sh [N]      N runs of each test (5)
#   LOAD=L      busy loops beside the tests (the machine's processors)
#   JOBS=J      test runs side by side (N)
#   BUILD=DIR   the build whose tests run (build/release, built already)
#   FILTER=RE   only the tests whose name matches the extended regular expression
# Each run's output is kept in BUILD/Testing/stress/; what a failed run's program saw is kept under
# BUILD/Testing/kept/ (its failure names the folder). Ends non-zero unless every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-5}
load=${LOAD:-$(nproc)}
jobs=${JOBS:-$n}
build=${BUILD:-build/release}
out=$build/Testing/stress
[ -f "$build/CTestTestfile.cmake" ] || { echo "no tests in $build: build it first" >&2; exit 2; }
rm -rf "$out" && mkdir -p "$out"

# The tests whose bodies start one of those programs, with the command ctest runs each with.
python3 - "$build" "${FILTER:-}" >"$out/tests.tsv" <<'PY'
import json, pathlib, re, subprocess, sys
build, wanted = sys.argv[1], sys.argv[2]
markers = re.compile(r'KESTRUNE_PROGRAM|PulseRig|KESTRUNE_TEST_KEY_PROGRAM|VirtualDisplay|"Xvfb"|"sway"|"pulseaudio"')
heads = re.compile(r'^TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\)', re.M)
# A fixture that starts one counts for every test of it (its class, up to the next test).
fixtures = re.compile(r'^(?:class|struct)\s+(\w+)\s*:\s*public\s+::testing::Test\b', re.M)
names = set()
for source in pathlib.Path("tests").rglob("*.cpp"):
    text = source.read_text(errors="replace")
    found = list(heads.finditer(text))
    starting = set()
    for f in fixtures.finditer(text):
        following = [m.start() for m in found if m.start() > f.end()]
        if markers.search(text[f.end():following[0] if following else len(text)]):
            starting.add(f.group(1))
    for i, m in enumerate(found):
        body = text[m.end():found[i + 1].start() if i + 1 < len(found) else len(text)]
        if markers.search(body) or m.group(1) in starting:
            names.add(f"{m.group(1)}.{m.group(2)}")
listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                    check=True, capture_output=True, text=True).stdout)
for test in listing["tests"]:
    if test["name"] in names and (not wanted or re.search(wanted, test["name"])):
        folder = next((p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
        print("\t".join([test["name"], folder] + test["command"]))
PY
count=$(wc -l <"$out/tests.tsv")
[ "$count" -gt 0 ] || { echo "no real-program tests found in $build" >&2; exit 2; }

busy=()
stop_load() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${busy[@]}" 2>/dev/null || true
}
trap stop_load EXIT
for _ in $(seq "$load"); do
  bash -c 'while :; do :; done' &
  busy+=($!)
done

echo "$count tests, $n runs each, $jobs side by side, $load busy loops beside them (load now: $(cut -d' ' -f1-3 /proc/loadavg))"
# One line per run: the round, then the test's line; each run writes NAME.ROUND.log and NAME.ROUND.rc.
for round in $(seq "$n"); do sed "s/^/$round\t/" "$out/tests.tsv"; done |
  xargs -d '\n' -P "$jobs" -I{} bash -c '
    IFS=$'"'"'\t'"'"' read -r -a f <<<"$1"
    round=${f[0]} name=${f[1]} folder=${f[2]}
    status=0
    (cd "$folder" && timeout 900 "${f[@]:3}") >"$2/$name.$round.log" 2>&1 || status=$?
    if [ "$status" -eq 0 ] && grep -q "^\[  SKIPPED \]" "$2/$name.$round.log"; then status=skipped; fi
    echo "$status" >"$2/$name.$round.rc"
    printf "%s run %s: %s\n" "$name" "$round" "$([ "$status" = 0 ] && echo passed || echo "$status")"
  ' _ {} "$out" | tee "$out/progress.log"

echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
all=0
while IFS=$'\t' read -r name _; do
  passed=0 skipped=0
  for round in $(seq "$n"); do
    case $(cat "$out/$name.$round.rc") in
      0) passed=$((passed + 1)) ;;
      skipped) skipped=$((skipped + 1)) ;;
    esac
  done
  mark=""
  [ "$skipped" -gt 0 ] && mark=" ($skipped skipped)"
  if [ $((passed + skipped)) -ne "$n" ]; then
    mark="$mark  FAILED: see $out/$name.*.log"
    all=1
  fi
  printf '%3d/%d  %s%s\n' "$passed" "$n" "$name" "$mark"
done <"$out/tests.tsv"
exit "$all"
