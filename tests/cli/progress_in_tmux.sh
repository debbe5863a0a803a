#!/usr/bin/env bash
# The CLI's progress bar in a real terminal (a tmux pane): it stays on one
# line that fits the pane, keeps the bytes only where they fit, and follows
# a resize of the pane.
# Usage: progress_in_tmux.sh CLI MAKE_IMAGE COLUMNS [RESIZE_TO]
set -euo pipefail
cli=$1 make_image=$2 columns=$3 resize_to=${4:-}

command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }

dir=$(mktemp -d)
socket="kavrix-cli-test-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$make_image" "$dir/fw.dat" >/dev/null
# The run ends by signalling "done"; the pane stays for the capture.
cat >"$dir/run.sh" <<RUN
"$cli" --simulate=usb-frame update "$dir/fw.dat" --yes
echo "EXIT=\$?"
tmux -L "$socket" wait-for -S done
sleep 60
RUN
TERM=xterm-256color LANG=C tmux -L "$socket" -f /dev/null new-session -d -x "$columns" -y 30 \
  "bash --norc --noprofile $dir/run.sh"

capture() { tmux -L "$socket" capture-pane -p -J -S - -E -; }

final=$columns
if [ -n "$resize_to" ]; then
  # Resized while the bar is drawn.
  for _ in $(seq 200); do
    capture | grep -q ' %' && break
    sleep 0.05
  done
  tmux -L "$socket" resize-window -x "$resize_to"
  final=$resize_to
fi
timeout 60 tmux -L "$socket" wait-for done
pane=$(capture)
printf '%s\n' "$pane" | sed 's/^/    | /'

fail() { echo "FAIL: $*"; exit 1; }
printf '%s\n' "$pane" | grep -qx 'EXIT=0' || fail "the update did not succeed"
printf '%s\n' "$pane" | grep -q 'Progress:' && fail "progress lines instead of a bar"
# The bar as it was last drawn: the last line that shows a percentage.
bar=$(printf '%s\n' "$pane" | grep ' %' | tail -n 1)
[ -n "$bar" ] || fail "no progress shown"
[ "$bar" = "${bar#*Update firmware}" ] || fail "the bar shares a line with a message"
[ "${#bar}" -lt "$final" ] || fail "the bar is ${#bar} columns wide in a pane of $final"
case "$bar" in *'100 %'*) ;; *) fail "the last bar drawn is not at 100 %: $bar" ;; esac
if [ "$final" -ge 80 ]; then
  case "$bar" in *'65,536 / 65,536 bytes') ;; *) fail "the bytes are missing at $final columns" ;; esac
fi
if [ -z "$resize_to" ]; then
  # Redrawn in place: one line of progress, not a screenful.
  n=$(printf '%s\n' "$pane" | grep -c ' %')
  [ "$n" -eq 1 ] || fail "$n lines of progress"
fi
echo "ok: the bar fits $final columns: $bar"
