# Helpers for the scenarios that run inside the test VM (bash).
E2E_FAILURES=0
now() { cut -d' ' -f1 /proc/uptime; }
elapsed() { awk "BEGIN{printf \"%.1f\", $(now)-$1}"; }
log() { echo "[$(now)] $*"; }

# check DESCRIPTION COMMAND...: runs the command, records ok/FAIL.
check() {
  local what="$1"; shift
  if "$@"; then
    echo "  ok   $what"
  else
    echo "  FAIL $what"
    E2E_FAILURES=$((E2E_FAILURES + 1))
  fi
}
cleanup_all() { :; }
