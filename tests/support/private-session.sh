#!/bin/sh
# Runs one test in a D-Bus session of its own, with a Secret Service (gnome-keyring, unlocked) that
# keeps its keyring in a temporary folder, and a runtime folder of its own. Tests that use the
# credential store, the session bus or the instance socket therefore run side by side without
# taking turns.
#   private-session.sh COMMAND [ARGUMENTS...]
set -eu
work="$(mktemp -d -t stowvane-session.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime"
export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
status=0
dbus-run-session -- sh -c '
    eval "$(printf stowvane-test | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    exec "$@"' private-session "$@" || status=$?
exit "$status"
