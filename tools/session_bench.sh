#!/bin/sh
# session_bench: whole calls between real mailers over loopback TCP, the same
# mail each way in every pairing: ifcico calls ifcico, ifcico calls korvex,
# korvex calls ifcico, korvex calls korvex. Each call carries a packet and a
# file in both directions; the time of a call is the caller's run from start
# to exit (set-up, handshake, transfers, hang-up). The answering side is
# started and ready before the clock starts. Prints the median of the runs and
# the ratios; every received file is compared byte for byte. Figures only.
#
# Usage: tools/session_bench.sh [BUILD_DIR] [RUNS] [FILE_KB] [zedzap|hydra]
#        (default: build 3 1024 zedzap)
set -eu
build=${1:-build}
runs=${2:-3}
file_kb=${3:-1024}
protocol=${4:-zedzap}
top=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) bin=$build/bin ;; *) bin=$top/$build/bin ;; esac
ifcico=/usr/lib/ifmail/ifcico
for f in "$bin/korvex" "$bin/korvex_dial" "$bin/KORVEX.LNG"; do
  if [ ! -e "$f" ]; then
    echo "session_bench: $f is missing; build first (make demo builds it)" >&2
    exit 1
  fi
done
[ -x "$ifcico" ] || { echo "session_bench: ifcico is missing (Debian package ifcico)" >&2; exit 1; }
command -v socat >/dev/null || { echo "session_bench: socat is missing" >&2; exit 1; }
case $protocol in
  zedzap) korvex_order="ProtocolOrder Z1"; ifcico_options="options NoHydra NoJanus NoTcp" ;;
  hydra) korvex_order="ProtocolOrder HZ1"; ifcico_options="options NoJanus NoTcp" ;;
  *) echo "session_bench: protocol is zedzap or hydra" >&2; exit 1 ;;
esac

work=$(mktemp -d /tmp/korvex.sbench.XXXXXX)
pids=""
cleanup() {
  for pid in $pids; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept: $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hex4() { printf '%04x' "$1"; }
# The BSO base name of 2:5020/NODE.
bso() { printf '%s%s' "$(hex4 5020)" "$(hex4 "$1")"; }

# A type 2+ packet header from node $1 to node $2 of net 5020, then $3 bytes.
make_packet() {
  python3 - "$1" "$2" "$3" "$4" <<'EOF'
import os, struct, sys
src, dst, size, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
h = bytearray(58)
for at, v in ((0, src), (2, dst), (4, 2026), (18, 2), (20, 5020), (22, 5020), (34, 2), (36, 2),
              (46, 2), (48, 2)):
    struct.pack_into("<H", h, at, v)
open(out, "wb").write(bytes(h) + os.urandom(size) + b"\0\0")
EOF
}

# The mail of one direction: a packet and a kill-sent file; both kept as the
# originals the receiving side is compared with.
make_mail() {  # DIR FROM TO
  make_packet "$2" "$3" 4000 "$1/orig-$2-$3.pkt"
  head -c $((file_kb * 1024)) /dev/urandom >"$1/orig-$2-$3.bin"
}

korvex_node() {  # DIR NODE PEER PORT
  d=$1
  mkdir -p "$d/packets" "$d/inbound" "$d/flags" "$d/outbound" "$d/files"
  cp "$bin/KORVEX.LNG" "$d/"
  cat >"$d/KORVEX.CTL" <<EOF
address 2:5020/$2
sysop Bench Sysop $2
PACKETS $d/packets
FILES $d/inbound
Flag_Dir $d/flags
Bink_Outbound $d/outbound
Security $d/security.lst
ANSWER 0:00-23:59
Answer_Ring 1
BAUD 38400
PORT tcp:127.0.0.1:$4
$korvex_order
EOF
  echo "2:5020/$3 benchpw" >"$d/security.lst"
  cp "$d/../orig-$2-$3.pkt" "$d/outbound/$(bso "$3").out"
  cp "$d/../orig-$2-$3.bin" "$d/files/mail.bin"
  printf '^%s\r\n' "$d/files/mail.bin" >"$d/outbound/$(bso "$3").flo"
}

ifcico_node() {  # DIR NODE PEER
  d=$1
  mkdir -p "$d/inb" "$d/outb" "$d/nl" "$d/files"
  cat >"$d/config" <<EOF
logfile $d/iflog
debugfile $d/ifdebug
verbose 0
address 2:5020/$2
password 2:5020/$3 benchpw
inbound $d/inb
listinbound $d/inb
protinbound $d/inb
outbound $d/outb
nodelist $d/nl/nodelist
database $d/ifdbm
sequencer $d/seq
Name Bench Node $2
Location Nowhere
SysOp Ivan Bench
Phone -Unpublished-
Speed 33600
Flags XA
$ifcico_options
EOF
  cp "$d/../orig-$2-$3.pkt" "$d/outb/$(bso "$3").out"
  cp "$d/../orig-$2-$3.bin" "$d/files/mail.bin"
  printf '^%s\n' "$d/files/mail.bin" >"$d/outb/$(bso "$3").flo"
}

wait_port() {  # PORT: something listens there (looked up, not connected to:
  # socat serves one connection)
  hexport=$(printf ':%04X ' "$1")
  i=0
  while ! awk '$4 == "0A"' /proc/net/tcp | grep -q "$hexport"; do
    i=$((i + 1)); [ $i -lt 100 ] || return 1; sleep 0.1
  done
}
wait_log() {  # FILE TEXT
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 200 ] || return 1; sleep 0.1
  done
}

# The answering side of a pairing, ready for a call on PORT.
start_answer() {  # KIND DIR NODE PEER PORT
  case $1 in
    ifcico)
      ifcico_node "$2" "$3" "$4"
      socat "TCP-LISTEN:$5,bind=127.0.0.1,reuseaddr" "EXEC:$ifcico -I $2/config" \
        >"$2/console.out" 2>&1 &
      pids="$pids $!"; answer_pid=$!
      wait_port "$5"
      ;;
    korvex)
      korvex_node "$2" "$3" "$4" "$5"
      KORVEX=$2/ PATH=/usr/bin:/bin "$bin/korvex" -DM >"$2/console.out" 2>&1 </dev/null &
      pids="$pids $!"; answer_pid=$!
      wait_log "$2/KORVEX.LOG" "Modem: OK" || { echo "korvex did not get ready" >&2; exit 1; }
      ;;
  esac
}

# The calling side: runs the whole call; prints its seconds.
call() {  # KIND DIR NODE PEER PORT
  case $1 in
    ifcico)
      ifcico_node "$2" "$3" "$4"
      t0=$(now)
      timeout 120 "$ifcico" -I "$2/config" -a "127.0.0.1:$5" "f$4.n5020.z2" >"$2/console.out" 2>&1 || true
      ;;
    korvex)
      korvex_node "$2" "$3" "$4" 0
      t0=$(now)
      KORVEX=$2/ PATH=/usr/bin:/bin timeout 120 "$bin/korvex_dial" "2:5020/$4" "127.0.0.1:$5" \
        >"$2/console.out" 2>&1 || true
      ;;
  esac
  t1=$(now)
  echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }'
}

# Where a node keeps what it received: the inbound and the packets' work place.
received_dirs() {  # KIND DIR
  case $1 in ifcico) echo "$2/inb" ;; korvex) echo "$2/inbound $2/packets" ;; esac
}
holds() {  # ORIGINAL DIRS...: some file there equals the original
  o=$1; shift
  for f in $(find "$@" -type f 2>/dev/null); do cmp -s "$o" "$f" && return 0; done
  return 1
}

run_pair() {  # CALLER ANSWERER RUN; prints seconds or FAIL
  r=$work/$1-$2-$3
  mkdir -p "$r"
  a=101; b=102
  make_mail "$r" $a $b
  make_mail "$r" $b $a
  port=$(free_port)
  start_answer "$2" "$r/answer" $b $a "$port"
  secs=$(call "$1" "$r/call" $a $b "$port")
  sleep 1
  kill -TERM "$answer_pid" 2>/dev/null || true
  wait "$answer_pid" 2>/dev/null || true
  ok=yes
  for pair in "$a-$b answer $2" "$b-$a call $1"; do
    set -- $pair
    for ext in pkt bin; do
      holds "$r/orig-$1.$ext" $(received_dirs "$3" "$r/$2") || ok=no
    done
  done
  if [ $ok = yes ]; then echo "$secs"; else echo "FAIL($r)"; fi
}

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "-") }'; }

echo "session_bench: $runs run(s) per pairing, a 4000-byte packet and a ${file_kb} KB file each way, $protocol, loopback TCP"
results=""
for pairing in "ifcico ifcico" "ifcico korvex" "korvex ifcico" "korvex korvex"; do
  set -- $pairing
  times=""
  for n in $(seq 1 "$runs"); do
    t=$(run_pair "$1" "$2" "$n")
    case $t in FAIL*) echo "  $1 -> $2 run $n: files differ or missing, kept in $t" >&2; trap - EXIT; exit 1 ;; esac
    times="$times $t"
  done
  m=$(echo "$times" | median)
  printf '  %-6s calls %-6s  median %7.3f s   runs:%s\n' "$1" "$2" "$m" "$times"
  results="$results $1-$2=$m"
done
echo "$results" | tr ' ' '\n' | awk -F= 'NF == 2 { t[$1] = $2 }
  END {
    printf "  ratios: ifcico->korvex / ifcico->ifcico %.2f   korvex->ifcico / ifcico->ifcico %.2f\n",
           t["ifcico-korvex"] / t["ifcico-ifcico"], t["korvex-ifcico"] / t["ifcico-ifcico"]
    printf "          korvex->korvex / ifcico->ifcico %.2f   korvex->korvex / ifcico->korvex %.2f\n",
           t["korvex-korvex"] / t["ifcico-ifcico"], t["korvex-korvex"] / t["ifcico-korvex"]
  }'
