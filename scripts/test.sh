#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the release build, the sanitizer build
# and the fuzzers. Each phase says when it starts; the last lines give each build's counts (passed,
# skipped and why, failed), the fuzz targets run, the time taken and the disk the builds use. A
# failed test run does not stop the other builds' tests (their verdict is worth having too), but the
# script ends non-zero when anything failed.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS
failed=()
verdicts=()

phase() {
  local elapsed=$((SECONDS - started))
  printf '\n==> [%d:%02d:%02d] %s\n' $((elapsed / 3600)) $((elapsed / 60 % 60)) $((elapsed % 60)) "$*"
}

# run_tests PRESET: ctest's own output as it is (its closing lines included), its results kept as
# JUnit beside its log for the verdict.
run_tests() {
  local preset=$1 junit="$PWD/build/$1/Testing/results.xml" status=0
  mkdir -p "build/$preset/Testing"
  rm -f "$junit"
  ctest --preset "$preset" -j "$jobs" --output-junit "$junit" || status=$?
  [ "$status" -eq 0 ] || failed+=("$preset tests")
  python3 scripts/ctest_verdict.py "$preset" "$junit" >"build/$preset/Testing/verdict.txt" || true
  verdicts+=("build/$preset/Testing/verdict.txt")
}

phase "Installing the packages the build and the tests need"
scripts/install-deps.sh
phase "Checking the layers' includes"
scripts/check-layers.sh

phase "Building the release build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
phase "Running the release build's tests"
run_tests release

phase "Building the sanitizer build"
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$jobs"
phase "Running the sanitizer build's tests"
run_tests sanitize

fuzz_line="fuzz: not run (no targets)"
if [ -x scripts/fuzz.sh ]; then
  phase "Building and running the fuzz targets"
  mkdir -p build
  status=0
  scripts/fuzz.sh 2>&1 | tee build/fuzz.log || status=$?
  ran=$(grep -c '^fuzzing ' build/fuzz.log || true)
  if [ "$status" -eq 0 ]; then
    fuzz_line="fuzz: $ran targets run, none broke"
  else
    failed+=("fuzz")
    fuzz_line="fuzz: $ran targets run, the last one broke (see above)"
  fi
fi

phase "Verdict"
summary=()
for v in "${verdicts[@]}"; do
  cat "$v"
  summary+=("$(head -n 1 "$v")")
done
echo "$fuzz_line"
elapsed=$((SECONDS - started))
took=$(printf '%d:%02d:%02d' $((elapsed / 3600)) $((elapsed / 60 % 60)) $((elapsed % 60)))
disk=$(du -sh build 2>/dev/null | cut -f1)
# The last line: the verdict and each build's counts in one.
line="$(IFS=';'; echo "${summary[*]}" | sed 's/;/; /g'); $fuzz_line; took $took, build/ holds $disk"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED (${failed[*]}): $line"
  exit 1
fi
echo "PASSED: $line"
