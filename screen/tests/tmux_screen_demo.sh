#!/bin/bash
# The main screen on a real terminal (tmux): frames, status line, log lines,
# keys decoded from the terminal's sequences, Alt-K, Alt-M, a prompt, a key
# flood, resizing to a few columns, and the terminal given back after Alt-X,
# SIGTERM, SIGHUP and a failed start.
# usage: tmux_screen_demo.sh SCREEN_DEMO FIXTURE
demo=$1
fixture=$2
. "$(dirname "$0")/tmux_lib.sh"
run="env LANG=C.UTF-8 LC_ALL= LC_CTYPE= '$demo' --pid-file '$work/pid'"

# ---- the main screen and its keys
start_pane main "$run"
wait_for "Modem did not answer" || finish
wait_for "TR OH RD SD RI CD"
sleep 0.3
screen=$(masked_pane)
if [ -n "$UPDATE_FIXTURES" ]; then
  printf '%s\n' "$screen" > "$fixture"
fi
if [ "$screen" != "$(cat "$fixture")" ]; then
  fail "the screen differs from $fixture"
  diff <(printf '%s\n' "$screen") "$fixture"
fi
pane | head -1 | grep -q "^╔═.* Korvex 2604.NT demo ═.*╗$" || fail "log frame"
pane | grep -q "^ Waiting for a call or event  .* Com1 38400  TR OH RD SD RI CD$" || fail "status line"
pane | grep -q "^║ [0-9:]\{8\} Привет, мир  *║$" || fail "log line in code page 866"
pane | grep -q "^┌─*┬─*┐$" || fail "queue frame"
pane | grep -q "^│ 2:5020/1042  *normal    12k mail  *│ [0-9:]\{8\}  *│$" || fail "queue line"

tm send-keys -t main F1 M-a BTab C-t
tm send-keys -t main -H 1b 5b 39 39 7a   # ESC [ 9 9 z: not a key
tm send-keys -t main F2
wait_for "Key <F2>"
for k in "<F1>" "<Alt-A>" "<Shift-Tab>" "<Ctrl-T>"; do
  pane | grep -qF "Key $k" || fail "key $k not decoded"
done

# Alt-M: the full-screen log and back.
tm send-keys -t main M-m
wait_gone "┌"
pane | tail -1 | grep -q "^ Waiting for a call or event" || fail "status line at the bottom in the full log"
tm send-keys -t main M-m
wait_for "┌"

# Alt-K hides the screen and swallows other keys; Alt-K shows it again.
tm send-keys -t main M-k
wait_gone "╔"
[ "$(pane | tr -d '\n' | sed 's/ *$//')" = "hidden, Alt-K to show" ] ||
  fail "hidden screen shows more than its one marker line"
tm send-keys -t main z
sleep 0.3
tm send-keys -t main M-k
wait_for "╔"
wait_for "TR OH RD SD RI CD"
pane | grep -qF "Key <Z>" && fail "a key typed while hidden was not swallowed"

# A prompt in a pop-up window.
tm send-keys -t main M-p
wait_for "Address to poll:"
tm send-keys -t main "2:5020/1" Enter
wait_for "Poll for 2:5020/1"
wait_gone "Address to poll:"

# A flood of keys while the program is busy: the first 100 are kept.
tm send-keys -t main B
wait_for "Busy"
tm send-keys -t main "$(printf 'x%.0s' $(seq 150))"
wait_for "Drained 100 keys"

# A terminal of a few columns, then a normal one again.
tm resize-window -t main -x 12 -y 6
sleep 0.5
wait_for "Waiting fo"
[ "$(pane | head -1 | cut -c1-3)" = "╔" ] || fail "small screen: frame not at the top"
pane | tail -1 | grep -q "^ Waiting fo" || fail "small screen: status line not at the bottom"
tm resize-window -t main -x 3 -y 2
sleep 0.5
tm resize-window -t main -x 80 -y 25
wait_for "TR OH RD SD RI CD"
wait_for "┌"
kill -0 "$(cat "$work/pid")" 2>/dev/null || fail "the program died while resized"

tm send-keys -t main M-x
wait_exit 10
check_restored "Alt-X"
pane | grep -qF "screen_demo: errorlevel 10" || fail "end text not on the normal screen"
tm kill-session -t main

# ---- a terminal that is not UTF-8: frames in ASCII, no stray bytes
start_pane ascii "env LANG=C LC_ALL= LC_CTYPE= '$demo' --pid-file '$work/pid'"
wait_for "TR OH RD SD RI CD" || finish
# The double frame of the log and the single frame of the queue still differ.
pane | head -1 | grep -q "^+=* Korvex 2604.NT demo =*+$" || fail "ASCII double frame"
pane | grep -q "^+-*+-*+$" || fail "ASCII single frame"
pane | grep -q "^| [0-9:]\{8\} ??????, ??? *|$" || fail "Cyrillic shown as '?' on an ASCII terminal"
tm send-keys -t ascii M-x
wait_exit 10
check_restored "ASCII terminal"
tm kill-session -t ascii

# ---- SIGTERM with the screen update thread
start_pane term "$run --conagent"
wait_for "TR OH RD SD RI CD" || finish
wait_for "Modem did not answer"
kill -TERM "$(cat "$work/pid")"
wait_exit 10
check_restored "SIGTERM"
tm kill-session -t term

# ---- SIGHUP ends the process at once from the signal handler
start_pane hup "$run"
wait_for "TR OH RD SD RI CD" || finish
kill -HUP "$(cat "$work/pid")"
wait_exit 129
check_restored "SIGHUP"
tm kill-session -t hup

# ---- a start that fails after the screen came up (exit() without shutdown)
start_pane failed "$run --fail-start"
wait_exit 1
check_restored "failed start"
tm kill-session -t failed

finish
