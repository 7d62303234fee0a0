#!/bin/bash
# korvex on a real terminal (tmux) as a sysop uses it: a call held open keeps
# the clock going and shows the handshake's texts, Alt-H ends it; the keyword
# prompt applies nothing on Esc, reports an unknown keyword and survives a
# resize; F1 and Alt-F1 show the key tables; the node lookup window; Alt-'
# switches the port status line, which lights RI and CD for an incoming call;
# Alt-O clears the screen for the shell; Alt-X leaves a clean normal screen;
# SIGHUP and SIGSEGV give the terminal and its title back.
# usage: tmux_console.sh BIN_DIR SOURCE_DIR
bin=$1
src=$2
. "$src/screen/tests/tmux_lib.sh"
command -v python3 >/dev/null 2>&1 || { echo "FAIL: python3 is needed for the test peers"; exit 1; }

sys="$work/sys"
mkdir -p "$sys/out" "$sys/packets" "$sys/flags" "$sys/in"
cp "$bin/KORVEX.LNG" "$sys"/
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
line=$(free_port)

# A remote that answers the call and says nothing for up to 30 s; it notes
# when the line was dropped.
cat > "$work/holder.py" <<'PY'
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
c, _ = s.accept()
open(sys.argv[1] + ".connected", "w").write("")
c.settimeout(0.1)
t0 = time.time()
while time.time() - t0 < 30:
    try:
        if not c.recv(4096):
            break
    except socket.timeout:
        pass
open(sys.argv[1] + ".dropped", "w").write("%.1f" % (time.time() - t0))
PY
python3 "$work/holder.py" "$work/holder" &
holder_pid=$!
trap 'kill "$holder_pid" 2>/dev/null; cleanup' EXIT
for _ in $(seq 50); do [ -s "$work/holder" ] && break; sleep 0.1; done
[ -s "$work/holder" ] || { echo "FAIL: the holding peer did not start"; exit 1; }

cat > "$sys/KORVEX.CTL" <<CTL
address 2:5020/1
bbsname Test Station
PACKETS $sys/packets
FILES $sys/in
Flag_Dir $sys/flags
Bink_Outbound $sys/out
SUBSTLIST $sys/subst.lst
PORT tcp:127.0.0.1:$line
CIRCLE 2
ANSWER 0:00-23:59
Answer_Ring 3
Key <F5> Log user key five
CTL
echo "2:5020/103 PHONE 127.0.0.1:$(cat "$work/holder") CM" > "$sys/subst.lst"
head -c 3000 /dev/zero > "$sys/out/139c0067.out"
waiting=$(awk -F'\t' '$1 == 231 { print $4 }' "$src/lang/english.txt")
log="$sys/KORVEX.LOG"

run_korvex() {
  start_pane "$1" "sh -c 'echo \$\$ > \"$work/pid\"; exec env LANG=C.UTF-8 LC_ALL= KORVEX=\"$sys/\" \"$bin/korvex\" $2'"
}
# The clock of the right column (row 15 at 80x25).
clock_now() { pane | sed -n 15p | grep -o '[0-9][0-9]:[0-9][0-9]:[0-9][0-9]'; }
status_line() { pane | sed -n 13p; }
# lit NAME: the port status indicator is drawn lit (bright white).
lit() { tm capture-pane -p -e -t "$session" | grep -q $'\e\\[97m'"$1"; }

# ---- a call held open: the screen lives, Alt-H ends it
run_korvex console ""
wait_for "2:5020/1 " 30 || finish
wait_for "Test Station" 5
for _ in $(seq 300); do [ -f "$work/holder.connected" ] && break; sleep 0.1; done
[ -f "$work/holder.connected" ] || { fail "korvex never called the holding peer"; finish; }
first=$(clock_now)
sleep 3
status_line | grep -q "CONNECT" && fail "the status line still shows the modem's CONNECT: $(status_line)"
status_line | grep -qE "remote mailer|Handshake|EMSI" || fail "no handshake text on the status line: $(status_line)"
pane | sed -n 18p | grep -qE '[0-9]{2}:[0-9]{2}  ' && fail "the countdown of the wait is still shown during the call"
sleep 9
second=$(clock_now)
[ -n "$first" ] && [ "$first" != "$second" ] || fail "the clock stood still during the call ($first, $second)"
sleep 3
third=$(clock_now)
[ "$third" != "$second" ] || fail "the clock stood still after 15 s of the call"
[ -f "$work/holder.dropped" ] && fail "the call ended before Alt-H"
tm send-keys -t console M-h
for _ in $(seq 20); do [ -f "$work/holder.dropped" ] && break; sleep 0.1; done
[ -f "$work/holder.dropped" ] || fail "Alt-H did not end the call within 2 s"
wait_for "Operator hang-up (Alt-H)" 5
# Nothing more to call: the rest of the run is quiet.
rm -f "$sys/out/"*
tm send-keys -t console M-y
gone=0
for _ in $(seq 200); do pane | grep -qE "^│ .?2:5020/103" || { gone=1; break; }; sleep 0.1; done
[ $gone = 1 ] || fail "the node stayed in the queue after its outbound went"
wait_for "$waiting" 10

# ---- the keyword prompt: Esc at each step, an unknown keyword, a resize
tm send-keys -t console M-=
wait_for "Keyword:" 5
tm send-keys -t console Escape
wait_gone "Keyword:" 5
tm send-keys -t console M-=
wait_for "Keyword:" 5
tm send-keys -t console C I R C L E Enter 5
sleep 0.5
tm send-keys -t console Escape
wait_gone "Value:" 5
sleep 0.5
grep -q "Keyboard setting" "$log" && fail "Esc at the value still applied the keyword"
tm send-keys -t console M-=
wait_for "Keyword:" 5
tm send-keys -t console N O S U C H Enter 1 Enter
wait_for "Unknown keyword or bad value: NOSUCH" 5
grep -q "Keyboard setting 'NOSUCH'" "$log" && fail "an unknown keyword was logged as applied"
tm send-keys -t console M-=
wait_for "Keyword:" 5
tm send-keys -t console C I
sleep 0.5
tm resize-window -t console -x 132 -y 43
sleep 1
pane | grep -q "Keyword:" || fail "the resize dropped the open prompt"
[ "$(pane | head -1 | wc -m)" -ge 130 ] || fail "the screen was not redrawn at 132 columns"
tm resize-window -t console -x 100 -y 30
sleep 1
pane | grep -q "Keyword:" || fail "the second resize dropped the open prompt"
# The keys after the resizes still go into the prompt, none to the main screen.
tm send-keys -t console R C L E Enter 7 Enter
wait_gone "Keyword:" 5
sleep 0.5
grep -q "Keyboard setting 'CIRCLE'='7'" "$log" || fail "the keyword typed across the resizes was not applied"
tm resize-window -t console -x 80 -y 25
sleep 1

# ---- F1: the key table
tm send-keys -t console F1
wait_for "What it does" 5
pane | grep -E "^.*Alt-P .*not yet" >/dev/null || fail "the key table does not mark Alt-P as not there yet"
pane | grep -q "Alt-X, Alt-Q" || fail "the key table lacks the exit keys"
# The end of the table: the configuration's Key definitions.
tm send-keys -t console End
wait_for "user key five" 5
tm send-keys -t console Escape
wait_gone "user key five" 5
# Alt-F1: the user keys, shown and written to USERKEYS.TMP.
tm send-keys -t console M-F1
wait_for "Log user key five" 5
pane | grep -q "User keys" || fail "the user key window has no title"
grep -q "<F5>.*Log user key five" "$sys/USERKEYS.TMP" 2>/dev/null || fail "USERKEYS.TMP lacks the key"
tm send-keys -t console Escape
wait_gone "Log user key five" 5

# ---- Alt-': the port status line off and on again
wait_for "TR OH RD SD RI CD" 5
tm send-keys -t console "M-'"
wait_gone "TR OH RD SD RI CD" 5
tm send-keys -t console "M-'"
wait_for "TR OH RD SD RI CD" 5

# ---- node lookup: the node's dialling data from the substitution list
tm send-keys -t console "?"
wait_for "Address:" 5
tm send-keys -t console 2 : 5 0 2 0 / 1 0 3 Enter
wait_for "Sysop" 5
pane | grep -q "Line 1 *127.0.0.1:$(cat "$work/holder")" || fail "the lookup window lacks the node's line"
tm send-keys -t console Escape
wait_gone "Sysop" 5

# ---- an incoming call: RI while it rings, CD once answered
lit RI && fail "RI lit before any call"
python3 - "$line" <<'PY' &
import socket, sys, time
c = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
c.settimeout(0.2)
t0 = time.time()
while time.time() - t0 < 12:
    try:
        if not c.recv(4096):
            break
    except socket.timeout:
        pass
PY
caller=$!
ri=0
for _ in $(seq 80); do lit RI && { ri=1; break; }; sleep 0.1; done
[ $ri = 1 ] || fail "RI never lit while the call rang"
cd_lit=0
for _ in $(seq 150); do lit CD && { cd_lit=1; break; }; sleep 0.1; done
[ $cd_lit = 1 ] || fail "CD never lit once the call was answered"
lit RI && fail "RI still lit after answering"
wait "$caller"
wait_for "$waiting" 60
# The session's end work (and its dropped type-ahead) is over.
sleep 3

# ---- Alt-X: the farewell line on a clean normal screen
tm send-keys -t console M-x
wait_exit 10
check_restored "Alt-X"
tm capture-pane -p -e -t console | grep -q $'\e\\[46m' && fail "the normal screen carries the mailer's colours"
farewell=$(pane | grep -n "Have a nice Windows(32)! Errorlevel 10." | cut -d: -f1)
banner=$(pane | grep -n "Reading the events map" | cut -d: -f1)
[ -n "$farewell" ] && [ -n "$banner" ] && [ "$farewell" -gt "$banner" ] ||
  fail "the farewell line is not below the start-up text"
cursor=$(tm display -p -t console '#{cursor_x} #{cursor_y}')
[ "${cursor%% *}" = 0 ] && [ "${cursor##* }" -ge "$farewell" ] ||
  fail "the next prompt would not start on a clean line below the farewell ($cursor)"
tm kill-session -t console

# ---- Alt-O, then SIGHUP: terminal and title back
start_pane hup "printf '\\033]2;shell-title\\033\\\\'; sh -c 'echo \$\$ > \"$work/pid\"; exec env LANG=C.UTF-8 LC_ALL= KORVEX=\"$sys/\" \"$bin/korvex\"'"
wait_for "$waiting" 30 || finish
[ "$(tm display -p -t hup '#{pane_title}')" != "shell-title" ] || fail "korvex never set its title"
# Alt-O: the shell on a cleared screen, then the mailer and its title.
tm send-keys -t hup M-o
wait_for "Type EXIT to return to Korvex." 10
pane | grep -q "═" && fail "the shell shares the screen with the mailer's frame"
tm send-keys -t hup "exit" Enter
wait_for "$waiting" 10
title=$(tm display -p -t hup '#{pane_title}')
[ "$title" = "Waiting" ] || fail "after Alt-O the title is '$title', want the mailer's 'Waiting'"

kill -HUP "$(cat "$work/pid")"
wait_exit 129
check_restored "SIGHUP"
title=$(tm display -p -t hup '#{pane_title}')
[ "$title" = "shell-title" ] || fail "after SIGHUP the title is '$title', want 'shell-title'"
tm kill-session -t hup

# ---- SIGSEGV: echo and line editing back before the process dies
run_korvex segv ""
wait_for "$waiting" 30 || finish
kill -SEGV "$(cat "$work/pid")"
wait_exit 139
check_restored "SIGSEGV"
tm kill-session -t segv

kill "$holder_pid" 2>/dev/null
finish
