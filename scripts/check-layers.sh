#!/usr/bin/env bash
# Fails when a source file includes a layer it may not use. The build's include roots already make
# most such includes fail to compile; this also catches one that a wider root would let through.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A may_use=(
  [base]="base"
  [engine]="base engine"
  [model]="base engine model"
  [ui]="base ui"
  [views]="base engine model ui views"
  [app]="base engine model ui views app"
  [render]="base ui render"
  [platform]="base engine model ui views app render platform"
)
status=0
for layer in "${!may_use[@]}"; do
  [ -d "src/$layer" ] || continue
  while IFS=: read -r file line text; do
    used=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$text")
    if ! grep -qw -- "$used" <<<"${may_use[$layer]}"; then
      echo "$file:$line: the $layer layer may not include $used: $text" >&2
      status=1
    fi
  done < <(grep -rnE '^\s*#\s*include "[a-z_]+/' "src/$layer" || true)
done
for dir in src/*/; do
  layer=$(basename "$dir")
  if [ -z "${may_use[$layer]+x}" ]; then
    echo "src/$layer: a folder that is no known layer" >&2
    status=1
  fi
done
# ---- rooms of the platform layer (begin) ----
# src/platform holds no loose sources: each file lives in a room, and a room includes only the
# rooms listed for it (and "platform/x.hpp" without a room is refused).
declare -A room_may_use=(
  [start]="start window effects desktop install updates companions audio snapshot"
  [window]="window desktop audio updates"
  [effects]="effects window desktop install updates companions audio"
  [desktop]="desktop companions"
  [install]="install desktop window companions"
  [updates]="updates"
  [companions]="companions install desktop"
  [audio]="audio"
  [snapshot]="snapshot audio"
)
for file in src/platform/*; do
  [ -f "$file" ] && [ "$(basename "$file")" != CMakeLists.txt ] && { echo "$file: a platform file outside the rooms" >&2; status=1; }
done
for dir in src/platform/*/; do
  room=$(basename "$dir")
  if [ -z "${room_may_use[$room]+x}" ]; then
    echo "src/platform/$room: a folder that is no known room" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    if ! grep -qE '#\s*include "platform/[a-z_]+/' <<<"$text"; then
      echo "$file:$line: a platform include without its room: $text" >&2
      status=1
      continue
    fi
    used=$(sed -E 's/.*#\s*include "platform\/([a-z_]+)\/.*/\1/' <<<"$text")
    if ! grep -qw -- "$used" <<<"${room_may_use[$room]}"; then
      echo "$file:$line: the platform room $room may not include the room $used: $text" >&2
      status=1
    fi
  done < <(grep -rnE '^\s*#\s*include "platform/' "$dir" || true)
done
# ---- rooms of the platform layer (end) ----
exit $status
