#!/bin/sh
# Starts korvex with the sample configuration for a few seconds and shows its log.
set -e
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/korvex-demo.XXXXXX)
cp "$top"/examples/* "$work"/ 2>/dev/null || true
cp "$top/$build"/bin/KORVEX.LNG "$work"/ 2>/dev/null || true
cd "$work"
echo "demo: running korvex in $work"
KORVEX="$work/" timeout -s TERM 5 "$top/$build/bin/korvex" </dev/null >korvex.out 2>&1 || true
cat korvex.out
[ -f KORVEX.LOG ] && { echo "---- KORVEX.LOG ----"; cat KORVEX.LOG; }
