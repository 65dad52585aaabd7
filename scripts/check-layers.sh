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
exit $status
