#!/bin/bash
# korvex on a real terminal (tmux) with the sample configuration: the main
# screen with its frames, status line and a log line; Alt-K twice hides it
# (one marker line left) and shows it; Alt-X ends with errorlevel 10;
# SIGTERM and a failed start leave the terminal usable.
# usage: tmux_korvex.sh BIN_DIR SOURCE_DIR
bin=$1
src=$2
. "$(dirname "$0")/tmux_lib.sh"

sys="$work/sys"
make_system_dir() {
  rm -rf "$sys"
  mkdir -p "$sys"
  cp "$src"/examples/* "$sys"/ 2>/dev/null
  # The mailer looks for its configuration under the DOS name.
  [ -f "$sys/korvex.ctl" ] && mv "$sys/korvex.ctl" "$sys/KORVEX.CTL"
  cp "$bin/KORVEX.LNG" "$sys"/
  # An existing log file makes the start write its first line.
  : > "$sys/korvex.log"
}
# Runs korvex in the pane; its process id goes to $work/pid.
run_korvex() {
  start_pane "$1" "sh -c 'echo \$\$ > \"$work/pid\"; exec env LANG=C.UTF-8 LC_ALL= KORVEX=\"$sys/\" \"$bin/korvex\" $2'"
}
waiting=$(awk -F'\t' '$1 == 231 { print $4 }' "$src/lang/english.txt")
[ -n "$waiting" ] || waiting="Waiting for a call"

# ---- the main screen, Alt-K twice, Alt-X
make_system_dir
run_korvex main ""
wait_for "$waiting" 30 || finish
pane | head -1 | grep -q "^╔═.*╗$" || fail "log frame"
pane | grep -q "^┌─.*┐$" || fail "queue window frame"
pane | grep -q "^║ [0-9:]\{8\} Korvex 2604" || fail "the start log line"
tm send-keys -t main M-k
wait_gone "╔"
[ "$(pane | tr -d '\n' | sed 's/ *$//')" = "hidden, Alt-K to show" ] ||
  fail "hidden screen shows more than its one marker line"
tm send-keys -t main M-k
wait_for "╔"
wait_for "$waiting"
tm send-keys -t main M-x
wait_exit 10
check_restored "Alt-X"
pane | grep -qF "Errorlevel 10." || fail "the farewell line is not on the normal screen"
tm kill-session -t main

# ---- SIGTERM is the operator's Alt-X
make_system_dir
run_korvex term "-CONAGENT"
wait_for "$waiting" 30 || finish
kill -TERM "$(cat "$work/pid")"
wait_exit 10
check_restored "SIGTERM"
tm kill-session -t term

# ---- a start that fails (no language file)
make_system_dir
rm -f "$sys/KORVEX.LNG"
run_korvex failed ""
wait_exit 1
check_restored "failed start"
tm kill-session -t failed

finish
