#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a few seconds each, starting
# from the seed corpus kept beside its source (<name>_corpus/).
# usage: run_fuzz.sh BUILD_DIR SECONDS
set -e
build=${1:-build-fuzz}
secs=${2:-10}
top=$(cd "$(dirname "$0")/.." && pwd)
status=0
for f in "$build"/fuzz/*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=$(find "$top" -path "$top/build*" -prune -o -type d -name "${name}_corpus" -print | head -n 1)
  work=$(mktemp -d)
  [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${secs}s"
  if ! "$f" -max_total_time="$secs" -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
exit $status
