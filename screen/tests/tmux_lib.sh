# Helpers for the terminal tests: a private tmux server, a pane running one
# program, waits on what the pane shows, and checks that the terminal was
# given back in a usable state. Sourced by the tmux_*.sh tests.

command -v tmux >/dev/null 2>&1 || { echo "FAIL: tmux is not installed (Debian package tmux; make test installs it)"; exit 1; }

work=$(mktemp -d /tmp/korvex-tmux.XXXXXX)
sock="$work/tmux.sock"
failures=0

tm() { tmux -S "$sock" "$@"; }

cleanup() {
  if [ -f "$work/pid" ]; then kill -KILL "$(cat "$work/pid")" 2>/dev/null; fi
  tm kill-server 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "---- pane ----"
  tm capture-pane -p -t "$session" 2>/dev/null
  echo "--------------"
  failures=$((failures + 1))
}

# start_pane NAME COMMAND...: runs the command in a new 80x25 pane; when it
# ends, its exit status goes to $work/rc and the terminal modes to $work/stty.
start_pane() {
  session=$1
  shift
  rm -f "$work/rc" "$work/stty" "$work/pid"
  tm -f /dev/null new-session -d -s "$session" -x 80 -y 25 \
    "cd '$work' && $*; echo \"EXIT=\$?\" > '$work/rc'; stty -a > '$work/stty'; exec sleep 600"
}

pane() { tm capture-pane -p -t "$session"; }

# wait_for TEXT [SECONDS]: until the pane shows TEXT.
wait_for() {
  local i=0 limit=$(( ${2:-20} * 10 ))
  while [ $i -lt $limit ]; do
    pane | grep -qF -- "$1" && return 0
    sleep 0.1
    i=$((i + 1))
  done
  fail "the pane never showed '$1'"
  return 1
}

# wait_gone TEXT [SECONDS]: until the pane no longer shows TEXT.
wait_gone() {
  local i=0 limit=$(( ${2:-20} * 10 ))
  while [ $i -lt $limit ]; do
    pane | grep -qF -- "$1" || return 0
    sleep 0.1
    i=$((i + 1))
  done
  fail "the pane still shows '$1'"
  return 1
}

# wait_exit CODE: until the program ended, then checks its exit status.
wait_exit() {
  local i=0
  while [ ! -s "$work/stty" ] && [ $i -lt 300 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  if [ ! -s "$work/rc" ]; then
    fail "the program did not end"
    return 1
  fi
  local got
  got=$(cat "$work/rc")
  [ "$got" = "EXIT=$1" ] || fail "exit status: want EXIT=$1, got $got"
}

# check_restored WHAT: cursor shown, main screen, line wrap on, and the
# input modes back to line editing with echo.
check_restored() {
  local flags
  flags=$(tm display -p -t "$session" '#{cursor_flag} #{alternate_on} #{wrap_flag}')
  [ "$flags" = "1 0 1" ] || fail "$1: cursor/alternate screen/wrap are '$flags', want '1 0 1'"
  grep -qw -- "-icanon" "$work/stty" && fail "$1: line editing left off"
  grep -qw -- "-echo" "$work/stty" && fail "$1: echo left off"
  grep -qw -- "-isig" "$work/stty" && fail "$1: signal keys left off"
  grep -qw -- "-icrnl" "$work/stty" && fail "$1: CR translation left off"
  true
}

# The pane with the changing parts (clock, date, countdown) masked.
masked_pane() {
  pane | sed -E -e 's/[0-9]{2}:[0-9]{2}:[0-9]{2}/hh:mm:ss/g' \
    -e 's/(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [0-9]{2} [A-Z][a-z]{2} [0-9]{4}/Ddd dd Mmm yyyy/' \
    -e 's/│ [0-9]{2}:[0-9]{2}  /│ mm:ss  /' -e 's/ +$//'
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
