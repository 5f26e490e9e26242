#!/usr/bin/env bash
# Builds the Debian package from a finished build tree, unpacks it into a temporary root and checks
# the unpacked client: its layout, its dependencies, that it refuses an unknown argument, and (with
# the resource probe copied next to it) that it finds its resources from its own location.
#   check-package.sh BUILD_DIR RESOURCE_PROBE
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
PROBE="$2"
WORK="$(mktemp -d -t stowvane-package.XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
unset STOWVANE_RESOURCES

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$WORK" && cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" >"$WORK/cpack.log" 2>&1) ||
    { cat "$WORK/cpack.log" >&2; fail "cpack"; }
DEB="$(ls "$WORK"/out/*.deb)"
echo "built $(basename "$DEB")"
dpkg-deb -x "$DEB" "$WORK/root"
ROOT="$WORK/root/usr"

# The layout
for path in bin/stowvane share/stowvane/img/logo.png share/stowvane/translations/MainWindow.en.json \
            share/stowvane/misc share/applications/stowvane.desktop \
            share/icons/hicolor/256x256/apps/stowvane.png; do
    [ -e "$ROOT/$path" ] || fail "missing $path"
done
# The engine is shipped, as restic 0.18.0; the libraries are dependencies, not bundled.
ENGINE="$ROOT/share/stowvane/bin/stowvane.exe"
[ -f "$ENGINE" ] && [ ! -L "$ENGINE" ] && [ -x "$ENGINE" ] || fail "the engine is not shipped as a program"
"$ENGINE" version | grep -q '^restic 0\.18\.0 ' || fail "the shipped engine is not restic 0.18.0: $("$ENGINE" version)"
if find "$WORK/root" -name 'libQt6*' | grep -q .; then fail "Qt libraries are bundled"; fi
DEPENDS="$(dpkg-deb -f "$DEB" Depends)"
for dependency in libqt6widgets6 libqt6keychain1; do
    grep -q "$dependency" <<<"$DEPENDS" || fail "Depends lacks $dependency: $DEPENDS"
done
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$ROOT/share/applications/stowvane.desktop"
fi

# The unpacked client refuses an unknown argument.
set +e
HOME="$WORK/home" "$ROOT/bin/stowvane" --bogus >"$WORK/bogus.txt" 2>&1
status=$?
set -e
[ "$status" -eq 2 ] || { cat "$WORK/bogus.txt" >&2; fail "--bogus exited with $status, not 2"; }

# It finds its resources from where it is installed.
cp "$PROBE" "$ROOT/bin/"
HOME="$WORK/home" "$ROOT/bin/$(basename "$PROBE")" "$ROOT/share/stowvane"

# Its dependencies resolve on this machine (a simulation: nothing is installed).
if command -v apt-get >/dev/null; then
    apt-get install -s --no-install-recommends "$DEB" >"$WORK/apt.txt" 2>&1 || { cat "$WORK/apt.txt" >&2; fail "apt-get cannot install it"; }
    grep -q "^Inst stowvane" "$WORK/apt.txt" || { cat "$WORK/apt.txt" >&2; fail "apt-get would not install it"; }
fi
echo "package ok"
