#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it with the given arguments. The program
# starts in the caller's folder, so relative paths mean what they meant where they were typed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
(
    cd "$root"
    scripts/install-deps.sh
    cmake --preset release >/dev/null
    cmake --build --preset release --target kestrune
)
exec "$root/build/release/src/platform/kestrune" "$@"
