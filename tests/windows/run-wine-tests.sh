#!/usr/bin/env bash
# Runs the cross-compiled unit and gui tests of a Windows build tree under Wine: makes one Wine
# prefix for the whole run, points Wine at the DLLs of the toolchain, and runs ctest, which starts
# each test through wine-test.sh.
#   run-wine-tests.sh WINDOWS_BUILD_DIR TOOLCHAIN_DIR [ctest arguments]
set -euo pipefail
BUILD="$(realpath "$1")"
TOOLS="$(realpath "$2")"
shift 2
WORK="$(mktemp -d -t stowvane-wine.XXXXXX)"
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
# The stand-ins that tests start are Linux programs outside Wine's reach: whatever a crashed test left
# running is ended with the prefix.
# Each step may fail without failing the run: under errexit a failing command in the trap would
# become the script's exit status (pkill fails whenever nothing was left running).
cleanup() {
    pkill -f "devcloud --data $WORK" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    rm -rf "$WORK" || true
}
trap cleanup EXIT
wineboot -i >/dev/null 2>&1
# The client needs Windows 10 or later (its engine is a Go 1.24 program); Wine says 7 by default.
winecfg -v win10 >/dev/null 2>&1
# Temporary folders on drive Z:, the Unix root, so that the Linux stand-in and the Windows tests name
# the same files (tests/support/devcloudprocess.h).
mkdir -p "$WORK/temp"
for variable in TEMP TMP; do
    wine reg add 'HKCU\Environment' /v "$variable" /t REG_SZ /d "$(winepath -w "$WORK/temp")" /f >/dev/null 2>&1
done
# The engine's runtime needs ProcessPrng, which Wine 8.0 lacks: a stand-in DLL, built here and put into
# this prefix only (never shipped or installed; tests/windows/processprng-standin.c).
x86_64-w64-mingw32-gcc -O2 -shared -Wl,--kill-at -o "$WINEPREFIX/drive_c/windows/system32/bcryptprimitives.dll" \
    "$(dirname "${BASH_SOURCE[0]}")/processprng-standin.c"
wineserver -w

QT="$TOOLS/qt-6.4.2-mingw-w64"
WINEPATH="$(winepath -w "$QT/bin");$(winepath -w "$TOOLS/qtkeychain/bin")"
WINEPATH+=";$(winepath -w /usr/lib/gcc/x86_64-w64-mingw32/12-posix);$(winepath -w /usr/x86_64-w64-mingw32/lib)"
export WINEPATH
export QT_PLUGIN_PATH="$(winepath -w "$QT/plugins")"
export QT_QPA_PLATFORM=offscreen
# The offscreen platform takes its fonts from a folder (Wine has none of its own).
export QT_QPA_FONTDIR="$(winepath -w /usr/share/fonts/truetype/dejavu)"
ctest --test-dir "$BUILD" --output-on-failure --no-tests=error "$@"
