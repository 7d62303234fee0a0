#!/bin/sh
# make demo: two korvex nodes exchange mail over loopback TCP.
#
# Both nodes are korvex processes on virtual modems. Node 2:5020/2 answers;
# node 2:5020/1 finds mail for 2:5020/2 in its outbound, puts it in its call
# queue and calls by itself (its substitution list gives the number). Each
# node has a mail packet (one netmail message) and a kill-sent file attach
# waiting for the other in its Binkley-style outbound. Each node runs its
# empty-queue commands once its mail is gone; then both are ended, both logs
# are shown, every received file is compared byte for byte with what was
# sent, and each netmail message is looked for in the receiver's netmail
# folder, where its import put it.
# Usage: tools/demo.sh [BUILD_DIR]  (default: build)
# DEMO_KEEP=1 keeps the work directory.
set -eu
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) bin=$build/bin ;; *) bin=$top/$build/bin ;; esac

for f in korvex KORVEX.LNG; do
  if [ ! -e "$bin/$f" ]; then
    echo "demo: $bin/$f is missing; build first (make build)" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/korvex-demo.XXXXXX)
pids=""
cleanup() {
  for pid in $pids; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ "${DEMO_KEEP:-0}" = 1 ]; then
    echo "demo: work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# make_node DIR NODE PEER PORT [PEER_PHONE]: a korvex system directory for
# 2:5020/NODE with the session password for 2:5020/PEER, a packet and a file
# waiting for it, and with PEER_PHONE the number at which the peer is called.
make_node() {
  dir=$1 node=$2 peer=$3 line=$4 phone=${5:-}
  mkdir -p "$dir/packets" "$dir/inbound" "$dir/flags" "$dir/outbound" "$dir/files"
  cp "$bin/KORVEX.LNG" "$dir/"
  cat >"$dir/KORVEX.CTL" <<EOF
address 2:5020/$node
sysop Sysop of 2:5020/$node
PACKETS $dir/packets
FILES $dir/inbound
Flag_Dir $dir/flags
Bink_Outbound $dir/outbound
Security $dir/security.lst
SUBSTLIST $dir/subst.lst
ANSWER 0:00-23:59
Answer_Ring 1
BAUD 38400
CIRCLE 3
PORT $line
PROCESS Empty_queue touch $dir/queue.empty
EOF
  echo "2:5020/$peer DemoPass" >"$dir/security.lst"
  if [ -n "$phone" ]; then
    echo "2:5020/$peer PHONE $phone CM" >"$dir/subst.lst"
  else
    : >"$dir/subst.lst"
  fi
  # A type 2+ packet from NODE to PEER with one netmail message (INTL and
  # MSGID kludges, lines of random text), then the terminating zero word.
  # The receiver imports it into its netmail folder (MAIL/).
  base=$(printf '139c%04x' "$peer")
  mkdir -p "$work/netmail$node"
  python3 - "$dir/outbound/$base.out" "$node" "$peer" "$work/netmail$node/body.txt" <<'EOF'
import base64, os, struct, sys
path, node, peer, body_path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
h = bytearray(58)
struct.pack_into('<HHH', h, 0, node, peer, 2026)
struct.pack_into('<HHH', h, 18, 2, 5020, 5020)
struct.pack_into('<HH', h, 34, 2, 2)
struct.pack_into('<HH', h, 40, 0x0100, 0)
struct.pack_into('<H', h, 44, 1)
struct.pack_into('<HH', h, 46, 2, 2)
words = base64.b64encode(os.urandom(3000 + 500 * node)).decode()
body = '\r'.join(words[i:i + 76] for i in range(0, len(words), 76)) + '\r'
text = ('\x01INTL 2:5020/%d 2:5020/%d\r\x01MSGID: 2:5020/%d %08x\r' %
        (peer, node, node, 0x1234 + node)) + body
m = struct.pack('<HHHHHHH', 2, node, peer, 5020, 5020, 1, 0)
m += b'01 Jan 26  12:00:00\0'
m += ('Sysop of 2:5020/%d\0Sysop of 2:5020/%d\0Demo netmail from 2:5020/%d\0' %
      (peer, node, node)).encode() + text.encode() + b'\0'
with open(path, 'wb') as f:
    f.write(bytes(h) + m + b'\0\0')
with open(body_path, 'w', newline='') as f:
    f.write(body)
EOF
  head -c $((100000 + 37 * node)) /dev/urandom >"$dir/files/from$node.bin"
  printf '^%s\r\n' "$dir/files/from$node.bin" >"$dir/outbound/$base.flo"
  # What was sent, to compare with what arrives (the ^ file goes once sent).
  mkdir -p "$work/sent$node"
  cp "$dir/files/from$node.bin" "$work/sent$node/"
}

n1=$work/node1
n2=$work/node2
make_node "$n1" 1 2 "tcp:127.0.0.1:0" "127.0.0.1:$port"
make_node "$n2" 2 1 "tcp:127.0.0.1:$port"

# wait_for FILE TEXT SECONDS
wait_for() {
  i=0
  while [ $i -lt $(($3 * 10)) ]; do
    if [ -f "$1" ] && grep -q "$2" "$1"; then return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

echo "demo: node 2:5020/2 answers on 127.0.0.1:$port (korvex, virtual modem)"
KORVEX="$n2/" TZ=UTC "$bin/korvex" -DM </dev/null >"$n2/console.out" 2>&1 &
pids="$pids $!"
if ! wait_for "$n2/KORVEX.LOG" "Modem: OK" 20; then
  echo "demo: node 2 did not start" >&2
  cat "$n2/console.out" >&2
  exit 1
fi

echo "demo: node 2:5020/1 starts with mail for 2:5020/2 and calls it from its queue"
KORVEX="$n1/" TZ=UTC "$bin/korvex" -DM </dev/null >"$n1/console.out" 2>&1 &
pids="$pids $!"

# Each node runs its empty-queue commands once its mail has gone.
result=0
for n in 1 2; do
  i=0
  while [ ! -f "$work/node$n/queue.empty" ] && [ $i -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  if [ -f "$work/node$n/queue.empty" ]; then
    echo "demo: the call queue of 2:5020/$n is empty"
  else
    echo "demo: the call queue of 2:5020/$n did not empty within 60 seconds"
    result=1
  fi
done

# Both are told to end as the operator's Alt-X would (errorlevel 10).
for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in $pids; do
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
  set +e
  wait "$pid"
  code=$?
  set -e
  echo "demo: korvex process $pid ended with errorlevel $code"
done
pids=""

for n in 1 2; do
  echo
  echo "==== KORVEX.LOG of 2:5020/$n ===="
  grep -v '^$' "$work/node$n/KORVEX.LOG" || true
done

# compare SENT_DIR RECEIVING_NODE_DIR: every sent file must have arrived
# unchanged in the receiver's inbound (files) or work directory (packets,
# where they wait for the netmail import).
failures=0
compared=0
compare() {
  for sent in "$1"/*; do
    name=$(basename "$sent")
    found=""
    for got in "$2"/inbound/* "$2"/packets/K-\$\$-1/*.PKT; do
      [ -f "$got" ] || continue
      if cmp -s "$sent" "$got"; then found=$got; break; fi
    done
    compared=$((compared + 1))
    if [ -n "$found" ]; then
      echo "  identical  $name ($(wc -c <"$sent") bytes) -> ${found#$work/}"
    else
      echo "  MISSING    $name: no identical file at ${2#$work/}"
      failures=$((failures + 1))
    fi
  done
}
# netmail FROM RECEIVING_NODE_DIR: the message of FROM's packet must be in
# the receiver's netmail folder (MAIL/) with its text unchanged.
netmail() {
  compared=$((compared + 1))
  if got=$(python3 - "$work/netmail$1/body.txt" "$2/MAIL" "$1" <<'EOF'
import glob, sys
body = open(sys.argv[1], 'rb').read()
for path in sorted(glob.glob(sys.argv[2] + '/*.MSG')):
    data = open(path, 'rb').read()
    subject = data[72:144].split(b'\0')[0]
    if subject == b'Demo netmail from 2:5020/' + sys.argv[3].encode() and body in data[190:]:
        print(path)
        sys.exit(0)
sys.exit(1)
EOF
  ); then
    echo "  imported   netmail of 2:5020/$1 ($(wc -c <"$work/netmail$1/body.txt") bytes of text) -> ${got#$work/}"
  else
    echo "  MISSING    netmail of 2:5020/$1 in ${2#$work/}/MAIL"
    failures=$((failures + 1))
  fi
}
echo
echo "==== received files ===="
echo "at 2:5020/2 from 2:5020/1:"
compare "$work/sent1" "$n2"
netmail 1 "$n2"
echo "at 2:5020/1 from 2:5020/2:"
compare "$work/sent2" "$n1"
netmail 2 "$n1"
for n in 1 2; do
  left=$(find "$work/node$n/outbound" -type f | wc -l)
  echo "outbound of 2:5020/$n: $left file(s) left"
done
echo
if [ "$failures" -eq 0 ] && [ "$result" -eq 0 ]; then
  echo "demo: $compared of $compared files and netmail messages arrived unchanged; both call queues are empty"
else
  echo "demo: FAILED: $failures of $compared files missing or changed, or a queue not empty"
  exit 1
fi
