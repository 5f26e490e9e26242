#!/usr/bin/env bash
# Runs one cross-compiled Qt Test program under Wine, in the prefix that run-wine-tests.sh made
# (WINEPREFIX), and passes on its exit status; its report is printed as it is written.
#   wine-test.sh TEST.exe [arguments]
set -uo pipefail
: "${WINEPREFIX:?run the Windows tests through tests/windows/run-wine-tests.sh}"
export WINEDEBUG=-all
unset DISPLAY
# Wine keeps Unix QT_* variables from Windows programs; the same names with WINE in front reach them
# without it (QT_QPA_PLATFORM=offscreen, QT_PLUGIN_PATH).
while IFS='=' read -r name _; do
    case "$name" in QT_*) export "WINE$name=${!name}" ;; esac
done < <(env)
program="$1"
shift
report="$(mktemp -t wine-test.XXXXXX)"
trap 'rm -f "$report"' EXIT
# The report goes to a file, which is reliable under Wine; the environment (QT_QPA_PLATFORM and the
# test's own variables) reaches the program.
wine "$program" -o "$(winepath -w "$report"),txt" "$@" >/dev/null 2>&1 &
program_pid=$!
# The report is followed as it is written, so that a test that hangs shows how far it came.
tail -n +1 -f --pid="$program_pid" "$report" 2>/dev/null &
wait "$program_pid"
status=$?
wait
exit "$status"
