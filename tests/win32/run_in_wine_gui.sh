#!/usr/bin/env bash
# Runs one Windows program under wine with a display of its own (see
# wine_gui_env.sh) and exits with its status.
# Usage: run_in_wine_gui.sh WORK_DIR PROGRAM [ARGUMENTS...]
set -euo pipefail
work=$1
shift
name=$(basename "$1")
# shellcheck source=wine_gui_env.sh
source "$(dirname "$0")/wine_gui_env.sh"
"$wine" "$@"
