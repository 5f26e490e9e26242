#!/usr/bin/env bash
# Installs the Windows installer silently under Wine in a new prefix, starts the installed client
# with an unknown argument (it must answer with exit status 2), uninstalls it silently, and checks
# that nothing is left behind: no file, no folder, no registry value of ours.
#   check-installer.sh SETUP_EXE
set -euo pipefail
SETUP="$(realpath "$1")"
WORK="$(mktemp -d -t stowvane-installer.XXXXXX)"
export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
cleanup() {
    wineserver -k 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

wineboot -i >/dev/null 2>&1
# The client needs Windows 10 or later (its engine is a Go 1.24 program); Wine says 7 by default.
winecfg -v win10 >/dev/null 2>&1
wineserver -w
# A restart first, so that what the first start left pending is not taken for ours.
wineboot -r >/dev/null 2>&1
wineserver -w
snapshot() {
    (cd "$WINEPREFIX/drive_c" && find . | sort) >"$WORK/$1.files"
    wine reg export 'HKCU\Software' "$WORK/$1.reg" /y >/dev/null 2>&1
    iconv -f utf-16 -t utf-8 "$WORK/$1.reg" | tr -d '\r' | grep -i 'stowvane' >"$WORK/$1.ours" || true
}
snapshot before

wine "$SETUP" /S || fail "the silent install failed"
wineserver -w
USER_DIR="$(wine cmd /c echo %USERPROFILE% 2>/dev/null | tr -d '\r')"
INSTALLED="$(winepath -u "$USER_DIR\\AppData\\Local\\Programs\\Stowvane" 2>/dev/null)"
for file in stowvane.exe uninstall.exe Qt6Core.dll libqt6keychain.dll platforms/qwindows.dll \
            tls/qschannelbackend.dll resources/bin/stowvane.exe resources/bin/stowvane_restore.exe \
            resources/translations/MainWindow.en.json; do
    [ -f "$INSTALLED/$file" ] || fail "not installed: $file"
done
find "$WINEPREFIX/drive_c" -name Stowvane.lnk -path '*Start Menu*' | grep -q . || fail "no Start menu entry"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Stowvane' /v UninstallString \
    >/dev/null 2>&1 || fail "no uninstall entry"
if wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v Stowvane >/dev/null 2>&1; then
    fail "the installer set up autostart"
fi

set +e
wine "$INSTALLED/stowvane.exe" --bogus >"$WORK/bogus.out" 2>&1
status=$?
set -e
[ "$status" = 2 ] || { cat "$WORK/bogus.out" >&2; fail "stowvane.exe --bogus exited with $status, not 2"; }
echo "installed: stowvane.exe --bogus exited with 2"

# The client's password in the Credential Manager goes with the uninstall; another program's
# credential stays.
PROBE="${STOWVANE_CREDENTIAL_PROBE:-$(dirname "$SETUP")/client/bin/credential-probe.exe}"
if [ -f "$PROBE" ]; then
    wine "$PROBE" write 'Stowvane/account' 'secret-of-the-client' || fail "the probe could not write a credential"
    wine "$PROBE" write 'account' 'someone-elses' || fail "the probe could not write a credential"
fi

wine "$INSTALLED/uninstall.exe" /S || fail "the silent uninstall failed"
wineserver -w
# The uninstaller runs from a copy in the temporary folder, which Windows deletes at the next
# restart; Wine's restart deletes the copy but keeps its empty folder, which is NSIS's, not ours.
# The data directory in the profile (.stowvane), made when the client ran, is the user's: it stays,
# as on every platform.
wineboot -r >/dev/null 2>&1
wineserver -w
snapshot after
LEFT="$(diff "$WORK/before.files" "$WORK/after.files" | grep '^>' | grep -v -e '/Temp/~nsu[0-9]*\.tmp$' -e '^> \./users/[^/]*/\.stowvane' || true)"
[ -z "$LEFT" ] || fail "left behind: $LEFT"
diff "$WORK/before.ours" "$WORK/after.ours" >/dev/null || fail "registry left behind: $(cat "$WORK/after.ours")"
if [ -f "$PROBE" ]; then
    if wine "$PROBE" exists 'Stowvane/account'; then fail "the uninstall left the client's password"; fi
    wine "$PROBE" exists 'account' || fail "the uninstall removed a credential that is not the client's"
    echo "uninstalled: the client's password is gone, another program's is kept"
else
    fail "no credential probe at $PROBE"
fi
echo "uninstalled: nothing left behind"

# On Windows 7 the installer stops and installs nothing: the engine needs Windows 10.
winecfg -v win7 >/dev/null 2>&1
wineserver -w
if wine "$SETUP" /S; then fail "the installer ran on Windows 7"; fi
wineserver -w
[ ! -e "$INSTALLED/stowvane.exe" ] || fail "the installer put the client on Windows 7"
echo "refused: the installer stops on Windows 7"
