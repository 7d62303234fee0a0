#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a few seconds each, starting
# from the seed corpus kept beside its source (<name>_corpus/). A crashing
# input is written to BUILD_DIR/fuzz-artifacts/<name>/, never into the source
# tree. Exits non-zero when a target fails or when there is no target at all.
# usage: run_fuzz.sh BUILD_DIR SECONDS
set -e
build=${1:-build-fuzz}
secs=${2:-10}
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" 2>/dev/null && pwd) || { echo "fuzz: no build directory ${1:-build-fuzz}" >&2; exit 1; }
status=0
ran=0
for f in "$build"/fuzz/*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus=$(find "$top" -path "$top/build*" -prune -o -type d -name "${name}_corpus" -print | head -n 1)
  work=$(mktemp -d)
  artifacts="$build/fuzz-artifacts/$name"
  mkdir -p "$artifacts"
  [ -n "$corpus" ] && cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${secs}s"
  ran=$((ran + 1))
  if ! "$f" -max_total_time="$secs" -print_final_stats=0 -artifact_prefix="$artifacts/" \
       "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED (inputs kept in $artifacts)"; tail -n 40 "$work.log"; status=1
  fi
  rm -rf "$work" "$work.log"
done
if [ "$ran" -eq 0 ]; then
  echo "fuzz: no fuzz target in $build/fuzz (configure with the fuzz preset)" >&2
  exit 1
fi
echo "fuzz: $ran targets run"
exit $status
