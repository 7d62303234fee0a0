#!/bin/bash
# korvex on a real terminal (tmux) with mail for a node nobody answers: the
# queue window lists the node with its mail; after two failed dials it is
# marked undialable (U in its flags) and no longer dialled; the operator's
# U key on the queue cursor clears the mark and the node is dialled again.
# usage: tmux_queue.sh BIN_DIR SOURCE_DIR
bin=$1
src=$2
. "$src/screen/tests/tmux_lib.sh"

sys="$work/sys"
mkdir -p "$sys/out" "$sys/packets" "$sys/flags" "$sys/in"
cp "$bin/KORVEX.LNG" "$sys"/
closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$sys/KORVEX.CTL" <<CTL
address 2:5020/1
PACKETS $sys/packets
FILES $sys/in
Flag_Dir $sys/flags
Bink_Outbound $sys/out
SUBSTLIST $sys/subst.lst
PORT tcp:127.0.0.1:0
CIRCLE 1
AttemptOn NO CARRIER
Undial_On_CallTries 2
CTL
echo "2:5020/103 PHONE 127.0.0.1:$closed CM" > "$sys/subst.lst"
head -c 3000 /dev/zero > "$sys/out/139c0067.out"

start_pane queue "sh -c 'echo \$\$ > \"$work/pid\"; exec env LANG=C.UTF-8 LC_ALL= KORVEX=\"$sys/\" \"$bin/korvex\" -DM'"
wait_for "2:5020/103" 30 || finish
wait_for "---U-" 60 || finish
grep -q "2 call attempts reached, 2:5020/103 marked undialable" "$sys/KORVEX.LOG" ||
  fail "no undialable line in the log"
dials=$(grep -c "Calling 2:5020/103" "$sys/KORVEX.LOG")
sleep 4
[ "$(grep -c "Calling 2:5020/103" "$sys/KORVEX.LOG")" = "$dials" ] ||
  fail "an undialable node was dialled"
# The cursor is on the node: U clears its mark, and it is called again.
tm send-keys -t queue u
wait_gone "---U-" 10
i=0
while [ "$(grep -c "Calling 2:5020/103" "$sys/KORVEX.LOG")" = "$dials" ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
[ "$(grep -c "Calling 2:5020/103" "$sys/KORVEX.LOG")" != "$dials" ] ||
  fail "the node was not dialled again after U"
# A key typed as a dial starts is thrown away with the type-ahead: the exit key
# waits until the two new attempts have marked the node again.
wait_for "---U-" 60 || finish
tm send-keys -t queue M-x
wait_exit 10
finish
