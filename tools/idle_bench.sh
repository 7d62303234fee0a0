#!/bin/sh
# idle_bench: what an idle headless korvex costs. One node waits for calls on
# a virtual modem (TCP), another on a pseudo-terminal with a Hayes modem
# played by the line simulator; after a settling time each is watched for a
# window and the CPU seconds, the wake-ups (voluntary and involuntary context
# switches of all its threads, from /proc) and the resident memory are
# printed. Figures only; nothing is asserted.
# Usage: tools/idle_bench.sh [BUILD_DIR] [SECONDS]  (default: build 20)
set -eu
build=${1:-build}
window=${2:-20}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) bin=$build/bin ;; *) bin=$top/$build/bin ;; esac
for f in korvex KORVEX.LNG; do
  if [ ! -e "$bin/$f" ]; then
    echo "idle_bench: $bin/$f is missing; build first" >&2
    exit 1
  fi
done
if ! command -v python3 >/dev/null; then
  echo "idle_bench: python3 (the line simulator) is missing" >&2
  exit 1
fi

work=$(mktemp -d /tmp/korvex-idle.XXXXXX)
pids=""
cleanup() {
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

hz=$(getconf CLK_TCK)

make_node() {
  dir=$1 line=$2
  mkdir -p "$dir/packets" "$dir/inbound" "$dir/flags" "$dir/outbound"
  cp "$bin/KORVEX.LNG" "$dir/"
  cat >"$dir/KORVEX.CTL" <<EOF
address 2:5020/1
sysop Idle Sysop
PACKETS $dir/packets
FILES $dir/inbound
Flag_Dir $dir/flags
Bink_Outbound $dir/outbound
ANSWER 0:00-23:59
BAUD 38400
PORT $line
EOF
}

# ticks PID: utime + stime of the process (all threads), in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# switches PID: context switches of all its threads.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

# measure NAME PID
measure() {
  sleep 3  # start-up and the modem initialisation are not idling
  t0=$(ticks "$2") s0=$(switches "$2") w0=$(date +%s.%N)
  sleep "$window"
  t1=$(ticks "$2") s1=$(switches "$2") w1=$(date +%s.%N)
  rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$2/status")
  threads=$(ls "/proc/$2/task" | wc -l)
  awk -v n="$1" -v t="$((t1 - t0))" -v s="$((s1 - s0))" -v a="$w0" -v b="$w1" \
      -v hz="$hz" -v rss="$rss" -v th="$threads" 'BEGIN {
    wall = b - a; cpu = t / hz
    printf "%-28s %6.1f s  CPU %.3f s (%.3f%% of a core)  %.2f wake-ups/s  RSS %.1f MB  %d threads\n",
           n, wall, cpu, 100 * cpu / wall, s / wall, rss / 1024, th }'
}

echo "idle korvex, headless, watched for $window s after 3 s of start-up"

make_node "$work/vm" "tcp:127.0.0.1:0"
KORVEX="$work/vm/" TZ=UTC "$bin/korvex" -DM </dev/null >"$work/vm/console.out" 2>&1 &
vm=$!
pids="$pids $vm"

python3 "$top/tools/linesim/linesim.py" --a "pty:$work/tty" --b tcp-listen:127.0.0.1:0 \
  --modem a --ready "$work/sim.json" >"$work/sim.out" 2>&1 &
pids="$pids $!"
i=0
while [ ! -f "$work/sim.json" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
make_node "$work/pty" "$work/tty"
KORVEX="$work/pty/" TZ=UTC "$bin/korvex" -DM </dev/null >"$work/pty/console.out" 2>&1 &
pty=$!
pids="$pids $pty"

measure "virtual modem port" "$vm" &
m1=$!
measure "pty port (Hayes modem)" "$pty" &
m2=$!
wait $m1 $m2
for n in vm pty; do
  if ! grep -q . "$work/$n/KORVEX.LOG" 2>/dev/null; then
    echo "($n: no log written; console:)"
    cat "$work/$n/console.out"
  fi
done
