#!/usr/bin/env bash
# kavrix-update-cli.exe under wine, as scripts use it: exit codes, the
# results on stdout, the JSON lines, simulated receivers, a file name
# outside the ANSI code page, and wine's real (empty) device list.
# Usage: cli_contract.sh WINE_RUN CLI_EXE MAKE_IMAGE_EXE WORK_DIR
set -uo pipefail
wine_run=$1 cli=$2 make_image=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
failures=0

"$wine_run" "$make_image" "$work/fw.dat" >/dev/null 2>&1 || { echo "cannot make the sample image" >&2; exit 1; }
cp "$work/fw.dat" "$work/固件 样本.dat"

# check NAME EXIT STDOUT_PATTERN STDIN -- ARGS...
# STDOUT_PATTERN is an extended regular expression stdout must match ("" for
# none); STDIN is typed into the program ("-" for an empty, closed input).
check() {
  local name=$1 want=$2 pattern=$3 input=$4
  shift 5
  local out err code
  if [ "$input" = - ]; then
    "$wine_run" "$cli" "$@" </dev/null >"$work/out" 2>"$work/err"
  else
    printf '%s\n' "$input" | "$wine_run" "$cli" "$@" >"$work/out" 2>"$work/err"
  fi
  code=$?
  if [ "$code" != "$want" ]; then
    echo "FAIL $name: exit $code, expected $want" >&2
    sed 's/^/  stderr: /' "$work/err" >&2
    failures=$((failures + 1))
    return
  fi
  if [ -n "$pattern" ] && ! grep -Eq -- "$pattern" "$work/out"; then
    echo "FAIL $name: stdout does not match /$pattern/" >&2
    sed 's/^/  stdout: /' "$work/out" >&2
    failures=$((failures + 1))
    return
  fi
  echo "ok   $name (exit $code)"
}

# check_json NAME EXIT OUTCOME -- ARGS...: every stdout line is JSON and the
# last one is the result with that exit code and outcome.
check_json() {
  local name=$1 want=$2 outcome=$3
  shift 4
  "$wine_run" "$cli" --json "$@" </dev/null >"$work/out" 2>"$work/err"
  local code=$?
  if ! python3 - "$work/out" "$want" "$outcome" "$code" <<'PY'
import json, sys
path, want, outcome, code = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
lines = open(path, encoding="utf-8").read().splitlines()
events = [json.loads(l) for l in lines]
last = events[-1]
assert code == want, f"exit {code}, expected {want}"
assert last["event"] == "result" and last["exit"] == want, f"last line {last}"
if outcome != "-":
    assert last.get("outcome") == outcome, f"outcome {last.get('outcome')}, expected {outcome}"
PY
  then
    echo "FAIL $name" >&2
    sed 's/^/  stdout: /' "$work/out" >&2
    failures=$((failures + 1))
    return
  fi
  echo "ok   $name (JSON, exit $code)"
}

fw="$work/fw.dat"
zh="$work/固件 样本.dat"
check "the real device list finds no receiver" 3 "" - -- list
check "no receiver for the version either" 3 "" - -- version
check "a device path that is no HID interface" 3 "" - -- version --device 'C:\nope'
check "simulated receiver listed" 0 "." - -- --simulate list
check "simulated receiver absent" 3 "" - -- --simulate=absent list
check "update confirmed by --yes" 0 "Updated to V2\.20" - -- --simulate update "$fw" --yes
check "update over a 1 ms USB frame" 0 "Updated to V2\.20" - -- --simulate=usb-frame update "$fw" --yes
check "update confirmed on stdin" 0 "Updated to V2\.20" y -- --simulate update "$fw"
check "update declined on stdin" 4 "" n -- --simulate update "$fw"
check "update with stdin at its end" 4 "" - -- --simulate update "$fw"
check "receiver fails the update" 1 "" - -- --simulate=fail-at=5 update "$fw" --yes
check "receiver rejects the update" 1 "" - -- --simulate=reject update "$fw" --yes
check "receiver falls silent" 1 "" - -- --simulate=silent-from=3 --timeout=1 update "$fw" --yes
check "receiver unplugged midway" 1 "" - -- --simulate=unplug-at=4 update "$fw" --yes
check "copy to the update drive" 0 "update drive" - -- --simulate=drive update "$fw" --yes
check "an image that is not there (refused as inspect refuses it)" 2 "" - -- --simulate update "$work/missing.dat" --yes
check "a Chinese file name opens" 0 "Updated to V2\.20" - -- --simulate update "$zh" --yes
check "a Chinese file name is shown intact" 0 "固件 样本\.dat" - -- inspect "$zh"
check "no image given" 2 "" - -- update
check "waiting for a receiver that never comes" 3 "" - -- --wait=1 list
check "an unknown option" 2 "" - -- --frobnicate list
# A Chinese interface language (GetUserDefaultUILanguage 0x0804, which wine
# takes from the locale): the texts are Chinese. Wine needs the locale
# itself; it is generated when the system has none.
locale_dir="$work/locale"
if mkdir -p "$locale_dir" && localedef -i zh_CN -f UTF-8 "$locale_dir/zh_CN.UTF-8" >/dev/null 2>&1; then
  LOCPATH="$locale_dir" LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 \
    "$wine_run" "$cli" --simulate update "$fw" --yes </dev/null >"$work/out" 2>"$work/err"
  if grep -q "升级成功" "$work/err"; then
    echo "ok   Chinese texts under a Chinese interface language"
  else
    echo "FAIL Chinese texts under a Chinese interface language" >&2
    sed 's/^/  stderr: /' "$work/err" >&2
    failures=$((failures + 1))
  fi
else
  echo "skip Chinese texts: the zh_CN locale cannot be generated (Debian: locales)"
fi
check_json "JSON update" 0 success -- --simulate update "$fw" --yes
check_json "JSON list without receiver" 3 no-receiver -- list
# The receiver's return judges the update: the image's version, the old
# one, or none within the wait.
check "the receiver confirms the new version" 0 "now reports V2\.20" - -- --simulate update "$fw" --yes
check "the receiver comes back with the old version" 1 "did not take" - -- --simulate=restart-old update "$fw" --yes
check "the receiver does not come back" 0 "Updated to V2\.20\.$" - -- --simulate=no-restart update "$fw" --yes --verify-timeout 1
check_json "JSON not taken" 1 not-taken -- --simulate=restart-old update "$fw" --yes
check_json "JSON older image refused with --yes" 2 refused -- --simulate=version=300 update "$fw" --yes
check_json "JSON update --all" 1 not-taken -- --simulate=receivers=2,restart-old@2 update "$fw" --yes --all
# A program is no firmware image: an MZ stub whose word at 0x3C points to
# the PE header, in a file the image rules alone would take.
cp "$fw" "$work/program.dat"
python3 - "$work/program.dat" <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    f.write(b"MZ"); f.seek(0x3C); f.write(struct.pack("<I", 0x80)); f.seek(0x80); f.write(b"PE\0\0")
PY
check "a Windows program is refused by name" 1 "" - -- --simulate update "$work/program.dat" --yes
grep -q "a Windows program (PE), not a firmware image" "$work/err" \
  || { echo "FAIL the refusal names the Windows program" >&2; failures=$((failures + 1)); }
check_json "JSON usage error" 2 usage -- update

# expect NAME CONDITION...: a check of the last run's files, told like check's.
expect() {
  local name=$1
  shift
  if "$@"; then
    echo "ok   $name"
  else
    echo "FAIL $name" >&2
    sed 's/^/  stderr: /' "$work/err" >&2
    failures=$((failures + 1))
  fi
}

# The trace never replaces the image, and nothing that is not a file.
cp "$fw" "$work/fw-copy.dat"
check "the trace path is the image" 2 "" - -- --simulate --record "$fw" update "$fw" --yes
expect "the image is unchanged" cmp -s "$fw" "$work/fw-copy.dat"
expect "the refusal says why" grep -q "which this run reads" "$work/err"
check "the trace path is a device" 2 "" - -- --simulate --record NUL list
expect "the device refusal says why" grep -q "is not a regular file" "$work/err"
check "the trace path is a folder" 2 "" - -- --simulate --record "$work" list

# A closed stdout: the trace holds trace lines only. (Wine itself hands
# the program a stdout handle that fails with EBADF rather than none, so
# the exit status, 5 for the lost results, is not the one Windows gives.)
"$wine_run" "$cli" --simulate --json --record "$work/closed.trace" update "$fw" --yes \
  </dev/null >&- 2>"$work/err"
expect "stdout closed: the trace holds only trace lines" python3 - "$work/closed.trace" <<'PY'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8").read().splitlines()]
assert lines[0]["trace"] == "kavrix-update-trace"
assert all("ev" in l and "event" not in l for l in lines[1:]), lines
assert lines[-1]["outcome"] == "success"
PY

# Results that cannot be written: exit 5, told on stderr.
for args in "--simulate list" "--simulate --json update $fw --yes" "--json --version"; do
  # shellcheck disable=SC2086
  "$wine_run" "$cli" $args </dev/null >/dev/full 2>"$work/err"
  code=$?
  expect "stdout on a full disk: $args (exit $code)" test "$code" = 5
done

# --json answers --help and --version in JSON.
"$wine_run" "$cli" --json --help </dev/null >"$work/out" 2>"$work/err"
expect "--json --help is one JSON result" python3 -c '
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert len(lines) == 1 and json.loads(lines[0])["outcome"] == "help", lines' "$work/out"

# A name with a control character reaches the terminal escaped.
"$wine_run" "$cli" --simulate update "$work/gone$(printf '\033')[2K.dat" --yes </dev/null >"$work/out" 2>"$work/err"
expect "control characters of a name are escaped" sh -c '! grep -q "$(printf "\033")" "$1" "$2" && grep -q "gone\\\\033\[2K" "$2"' sh "$work/out" "$work/err"

# A version query that cannot be written has its own reason.
check "the version query cannot be written" 1 "" - -- --simulate=version-write-fail version
expect "it says so" grep -q "Could not send the version query" "$work/err"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "all checks passed"
