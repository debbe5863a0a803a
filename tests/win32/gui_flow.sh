#!/usr/bin/env bash
# The Windows window's whole flow under wine, driven as a user would with
# xdotool: on Xvfb, in wine's virtual desktop, against the simulated
# receiver. An English run: Escape, Enter, Tab, an arrow and F1 do nothing
# to the window; a broken image gets the one-button failure prompt; a good
# one the version question (placed by the window), progress, a close
# request that asks first (answered Cancel, the update goes on) and the
# success box; the receiver is unplugged ("no receiver" in the version's
# place) and plugged in again; Alt+F4 closes the window. A logoff is refused
# while the receiver is written and allowed before and after; a close
# question left open while an update ends is gone before the success box. Without
# --simulate (wine has no receiver): the "no receiver" line, no button. A Chinese run (zh_CN locale): the Chinese
# texts, the question answered with Enter, an update that fails part-way,
# the failure prompt ended with Escape. After each update the simulated
# receiver's own record is read back (what it got, byte for byte, against
# the image), and every text each window shows is measured against its
# control (window-probe fits). The screen's DPI is $KAVRIX_WINE_DPI (96
# unless set): the prompt's face and its place grow with it.
#
# Usage: gui_flow.sh APP_EXE PROBE_EXE MAKE_IMAGE_EXE WORK_DIR
# Environment: KAVRIX_WINE64 (default /usr/lib/wine/wine64 or wine64);
# KAVRIX_SCREENSHOTS_DIR, if set, receives the pictures of the README.
# WORK_DIR keeps the wine prefix and the locale between runs.
set -euo pipefail

app=$1 probe_exe=$2 make_image=$3 work=$4
shots=${KAVRIX_SCREENSHOTS_DIR:-}
name=gui_flow
# shellcheck source=wine_gui_env.sh
source "$(dirname "$0")/wine_gui_env.sh"

main="Kavrix Update V1.0"
# The prompt's face, 300x127 pixels at 96 dpi, grown with the DPI (rounded
# half up, as MulDiv does).
scaled() { echo $((($1 * dpi + 48) / 96)); }
face="$(scaled 300)x$(scaled 127)"
status_line=117  # the status line's control; the version label is 116
# The console hands the output over with CRLF line ends.
probe() { "$wine" "$probe_exe" "$@" | tr -d '\r'; }
# The geometry "WxH+X+Y" and the centre of a control, from probe output.
geometry() { sed -n '1s/^window \([^ ]*\).*/\1/p' <<<"$1"; }
title_of() { sed -n '1s/^window [^ ]* \{0,1\}//p' <<<"$1"; }
centre() { awk -v id="$2" '$1 == "control" && $2 == id { print int($5 + $7 / 2), int($6 + $8 / 2); exit }' <<<"$1"; }
has_control() { awk -v id="$2" '$1 == "control" && $2 == id { found = 1 } END { exit !found }' <<<"$1"; }
expect_text() { grep -qF -- "$2" <<<"$1" || fail "$3: '$2' not shown; saw:"$'\n'"$1"; }
click_at() { xdotool mousemove --sync $1 $2 click 1; }
# The main window's title ends with the --simulate option it runs with.
x_window() {
  local pattern="^$1\$"
  [ "$1" != "$main" ] || pattern="^$1(  \[--simulate[^]]*\])?\$"
  xdotool search --name "$pattern" 2>/dev/null | head -1 || true
}
keys_to() { local w; w=$(x_window "$1"); [ -n "$w" ] || fail "no X window '$1'"; xdotool windowfocus --sync "$w"; shift; xdotool key --delay 50 "$@"; }
# Pictures at another DPI than 96 carry it in their names (main-en-144dpi).
shot_suffix=""
[ "$dpi" = 96 ] || shot_suffix="-${dpi}dpi"
shot() {
  [ -n "$shots" ] || return 0
  mkdir -p "$shots"
  import -window root -crop "$2" +repage "$shots/$1$shot_suffix.png"
}
# Every text of the window (title, size) fits its control.
fits() { local cut; cut=$(probe fits "$1" ${2:-}) || fail "$3: a text is cut:"$'\n'"$cut"; }

# What the simulated receiver got, judged against the image: the header it
# was announced (the first four words big-endian, the rest as in the file)
# and the section's bytes, all of them (full) or a leading part (part), and
# whether the update was ended with CMD_END. The image is kavrix-make-image's:
# a 512-byte lead block, the 28-byte header, then the section.
hex_of() { od -An -v -tx1 | tr -d ' \n'; }
expect_receiver_got() {
  local image=$1 how=$2 what=$3 record="$work/record"
  rm -f "$record" "$record.start" "$record.section"
  probe record "$(printf 'Z:%s' "$record" | tr / '\\')" || fail "$what: the window gave no simulation record"
  field() { tr -d '\r' <"$record" | awk -v k="$1" '$1 == k { print $2 }'; }
  local header want length got
  header=$(dd if="$image" bs=1 skip=512 count=28 2>/dev/null | hex_of)
  want=""
  for w in 0 1 2 3; do
    local word=${header:$((w * 8)):8}
    want+=${word:6:2}${word:4:2}${word:2:2}${word:0:2}
  done
  want+=${header:32}
  got=$(hex_of <"$record.start")
  [ "$got" = "$want" ] || fail "$what: the receiver was announced $got, the image's header is $want"
  [ "$(field invalidReports)" = 0 ] || fail "$what: the receiver got $(field invalidReports) broken reports"
  [ "$(field startCommands)" = 1 ] || fail "$what: $(field startCommands) CMD_START, not one"
  length=$((16#${header:22:2}${header:20:2}${header:18:2}${header:16:2}))
  got=$(stat -c %s "$record.section")
  if [ "$how" = full ]; then
    [ "$got" = "$length" ] || fail "$what: the receiver got $got of the section's $length bytes"
    [ "$(field endCommands)" = 1 ] || fail "$what: the update was not ended with CMD_END"
  else
    [ "$got" -gt 0 ] && [ "$got" -lt "$length" ] || fail "$what: the receiver got $got of $length bytes, not a part"
    [ "$(field endCommands)" = 0 ] || fail "$what: a failed update was ended with CMD_END"
  fi
  dd if="$image" bs=1 skip=540 count="$got" 2>/dev/null | cmp -s - "$record.section" \
    || fail "$what: the bytes the receiver got are not the image's section"
}

start_app() {
  local lang=$1 plan=$2
  env LANG="$lang" LC_ALL="$lang" LOCPATH="$zh_locales" "$wine" "$app" "--simulate=$plan" &
  app_pid=$!
  out=$(probe wait "$main") || fail "the main window did not open"
  [ "$(title_of "$out")" = "$main  [--simulate=$plan]" ] \
    || fail "the title does not say the receiver is simulated: '$(title_of "$out")'"
}
stop_app() {
  keys_to "$main" alt+F4
  probe gone "$main" 5000 || fail "Alt+F4 did not close the window"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=
  [ "$status" -eq 0 ] || fail "the program exited with $status"
}
choose_file() {
  local button dialog title
  button=$(centre "$(probe wait "$main")" 123)
  click_at $button
  dialog=$(probe wait @owned 10000) || fail "no file dialog"
  title=$(title_of "$dialog")
  keys_to "$title" ctrl+a
  xdotool type --delay 15 "$1"
  xdotool key Return
}

mkdir -p "$WINEPREFIX/drive_c/kavrix"
# 4096 data frames: with the simulated receiver's 1 ms per answer the update
# runs for seconds, long enough to ask to close in the middle of it.
"$wine" "$make_image" --image-version 2.20 --section-size 131072 'C:\kavrix\fw.dat' >/dev/null
printf 'not an image' >"$WINEPREFIX/drive_c/kavrix/broken.dat"

# ---------------------------------------------------------------- English
step "English: start-up, version, keys"
start_app en_US.UTF-8 usb-frame
out=$(probe until "$main" 116 V2.10) || fail "the receiver's version was not shown"
[ "$(awk '$2 == 123 { print $4 }' <<<"$out")" = 1 ] || fail "the update button is not enabled"
keys_to "$main" Escape Return Tab Up F1
probe wait @owned 300 >/dev/null 2>&1 && fail "a key opened something"
out=$(probe wait "$main") || fail "a key closed the window"
fits "$main" "" "English main window"
shot main-en "$(geometry "$out")"

step "English: a broken image"
choose_file 'C:\kavrix\broken.dat'
out=$(probe wait "" "$face" 10000) || fail "no prompt for the broken image"
expect_text "$out" "Firmware update failure" "broken image"
has_control "$out" 127 && fail "the notice has a Cancel button"
fits "" "$face" "broken image notice"
shot prompt-ok-en "$(geometry "$out")"
click_at $(centre "$out" 124)
probe gone "" "$face" 5000 || fail "OK did not end the notice"

step "English: an update"
out=$(probe until "$main" 123 @enabled 10000) || fail "the button did not come back"
choose_file 'C:\kavrix\fw.dat'
out=$(probe wait "" "$face" 10000) || fail "no version question"
expect_text "$out" "Update firmware version: V2.20" "version question"
# Placed at the main window's corner plus (60, 125).
main_at=$(geometry "$(probe wait "$main")")
IFS='x+' read -r _ _ mx my <<<"$main_at"
[ "$(geometry "$out")" = "$face+$((mx + 60))+$((my + 125))" ] \
  || fail "the prompt is at $(geometry "$out"), the window at $main_at"
has_control "$out" 127 || fail "the question has no Cancel button"
fits "" "$face" "version question"
shot prompt-okcancel-en "$(geometry "$out")"
click_at $(centre "$out" 124)
out=$(probe until "$main" 119 10 10000) || fail "no progress"
[ "$(awk '$2 == 123 { print $4 }' <<<"$out")" = 0 ] || fail "the button is enabled during the update"
fits "$main" "" "main window during the update"
[ "$(probe endsession)" = refused ] || fail "a logoff was not refused while the receiver was written"
shot update-en "$(geometry "$out")"
keys_to "$main" alt+F4
out=$(probe wait "" "$face" 5000) || fail "closing during the update did not ask"
expect_text "$out" "An update is running." "close question"
expect_text "$out" "Close anyway?" "close question"
fits "" "$face" "close question"
shot prompt-close-en "$(geometry "$out")"
click_at $(centre "$out" 127)
probe gone "" "$face" 5000 || fail "Cancel did not end the close question"
out=$(probe wait "Kavrix Update" 30000) || fail "no success message"
expect_text "$out" "Firmware upgraded successful!" "success"
keys_to "Kavrix Update" Return
probe gone "Kavrix Update" 5000 || fail "Enter did not end the message box"
probe until "$main" 123 @enabled 10000 >/dev/null || fail "the button did not come back after the update"
expect_receiver_got "$WINEPREFIX/drive_c/kavrix/fw.dat" full "English update"
[ "$(probe endsession)" = allowed ] || fail "a logoff is still refused after the update"

step "English: a close question left open while the update ends"
choose_file 'C:\kavrix\fw.dat'
out=$(probe wait "" $face 10000) || fail "no version question"
click_at $(centre "$out" 124)
probe until "$main" 119 10 10000 >/dev/null || fail "no progress"
keys_to "$main" alt+F4
out=$(probe wait "" $face 5000) || fail "closing during the update did not ask"
expect_text "$out" "An update is running." "close question"
# Not answered: the update ends beneath it.
out=$(probe wait "Kavrix Update" 30000) || fail "no success message"
probe gone "" $face 1000 || fail "the close question was still open over the success box"
keys_to "Kavrix Update" Return
probe gone "Kavrix Update" 5000 || fail "Enter did not end the message box"
probe wait "$main" >/dev/null || fail "the window closed although its question was withdrawn"
probe until "$main" 123 @enabled 10000 >/dev/null || fail "the button did not come back after the update"

step "English: unplug and plug in again"
out=$(probe wait "$main")
version=$(awk '$1 == "control" && $2 == 116 { print $9 }' <<<"$out")
[ -n "$version" ] || fail "no version shown before the unplug"
probe plug 0 || fail "could not unplug the simulated receiver"
probe until "$main" 123 @disabled 5000 >/dev/null || fail "the button stayed enabled without a receiver"
probe until "$main" $status_line "No receiver found — plug it in" 5000 >/dev/null \
  || fail "no 'no receiver' line in the version's place"
out=$(probe wait "$main")
fits "$main" "" "main window without a receiver"
shot absent-en "$(geometry "$out")"
probe plug 1 || fail "could not plug the simulated receiver in"
# The last known version comes back at once, before the receiver says it.
probe until "$main" 116 "$version" 5000 >/dev/null || fail "the version $version did not come back"
probe until "$main" 123 @enabled 5000 >/dev/null || fail "the button did not come back"
stop_app

step "English: the real device layer, no receiver attached"
env LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 "$wine" "$app" &
app_pid=$!
out=$(probe until "$main" $status_line "No receiver found — plug it in" 10000) || fail "no 'no receiver' line without a receiver"
[ "$(awk '$2 == 123 { print $4 }' <<<"$out")" = 0 ] || fail "the update button is enabled without a receiver"
stop_app

# ---------------------------------------------------------------- Chinese
step "Chinese: texts, question by Enter, a failure part-way"
start_app zh_CN.UTF-8 usb-frame,fail-at=3000
expect_text "$out" "将接收器连接到电脑的 USB 端口" "Chinese guide"
out=$(probe until "$main" 116 V2.10) || fail "the receiver's version was not shown"
fits "$main" "" "Chinese main window"
shot main-zh "$(geometry "$out")"
choose_file 'C:\kavrix\fw.dat'
out=$(probe wait "" "$face" 10000) || fail "no version question"
expect_text "$out" "升级固件版本: V2.20" "Chinese version question"
fits "" "$face" "Chinese version question"
shot prompt-okcancel-zh "$(geometry "$out")"
keys_to "" Return
out=$(probe until "$main" 119 30 10000) || fail "no progress"
shot update-zh "$(geometry "$out")"
out=$(probe wait "" "$face" 30000) || fail "no failure prompt"
expect_text "$out" "固件更新失败" "failure prompt"
has_control "$out" 127 && fail "the failure notice has a Cancel button"
fits "" "$face" "Chinese failure prompt"
shot prompt-ok-zh "$(geometry "$out")"
keys_to "" Escape
probe gone "" "$face" 5000 || fail "Escape did not end the failure prompt"
expect_receiver_got "$WINEPREFIX/drive_c/kavrix/fw.dat" part "Chinese update that failed part-way"
stop_app
echo "gui_flow: all steps passed" >&2
