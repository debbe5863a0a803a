#!/usr/bin/env bash
# Text laid out for a narrow terminal (a tmux pane of COLUMNS): --help and
# the guidance after a failed update break their lines between words, so
# the pane never has to wrap one itself; only the command to paste back
# may run past the pane's edge, whole and on a line of its own.
# Usage: wrap_in_tmux.sh CLI MAKE_IMAGE COLUMNS
set -euo pipefail
cli=$1 make_image=$2 columns=$3

command -v tmux >/dev/null || { echo "tmux is not installed"; exit 77; }

dir=$(mktemp -d)
socket="kavrix-cli-wrap-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

"$make_image" "$dir/fw.dat" --section-size 4096 >/dev/null
cat >"$dir/run.sh" <<RUN
"$cli" --help
"$cli" --simulate=fail-at=3 update "$dir/fw.dat" --yes
echo "EXIT=\$?"
tmux -L "$socket" wait-for -S done
sleep 60
RUN
TERM=xterm-256color LANG=C tmux -L "$socket" -f /dev/null new-session -d -x "$columns" -y 400 \
  "bash --norc --noprofile $dir/run.sh"
timeout 60 tmux -L "$socket" wait-for done
# -J joins what the pane wrapped itself: each line is one the tool wrote.
pane=$(tmux -L "$socket" capture-pane -p -J -S - -E -)
printf '%s\n' "$pane" | sed 's/^/    | /'

fail() { echo "FAIL: $*"; exit 1; }
printf '%s\n' "$pane" | grep -qx 'EXIT=1' || fail "the update did not fail as planned"
printf '%s\n' "$pane" | grep -q 'Exit codes:' || fail "no help shown"
printf '%s\n' "$pane" | grep -q 'The update did not finish' || fail "no guidance after the failure"
command="kavrix-update-cli --simulate=fail-at=3 update $dir/fw.dat"
printf '%s\n' "$pane" | grep -qx "   $command" || fail "the command to paste back is not whole on a line of its own"
long=$(printf '%s\n' "$pane" | grep -vxF "   $command" | awk -v max="$columns" 'length($0) >= max' || true)
[ -z "$long" ] || fail "lines the pane had to wrap:"$'\n'"$long"
echo "ok: help and guidance fit $columns columns"
