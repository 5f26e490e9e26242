#!/bin/bash
# A stand-in for the engine: records its arguments and environment, then plays the answer the test
# prepared in fake/ beside it: <command>.sh is run, else <command>.out is printed and
# <command>.exit gives the exit status. The engine's global option --cacert FILE, which test builds
# put before every command, is taken off first, as the engine would read it.
if [ "$1" = "--cacert" ]; then shift 2; fi
dir="$(cd "$(/usr/bin/dirname "$0")" && pwd)/fake"
n=0
[ -f "$dir/calls.log" ] && n=$(/usr/bin/wc -l < "$dir/calls.log")
printf '%s\n' "$*" >> "$dir/calls.log"
/usr/bin/env > "$dir/env.$n"
command="$1"
# turns.log shows when each run began and ended, to check that runs never overlap.
printf 'begin %s\n' "$command" >> "$dir/turns.log"
trap 'printf "end %s\n" "$command" >> "$dir/turns.log"' EXIT
child=""
trap '[ -n "$child" ] && /bin/kill -TERM "$child" 2>/dev/null; exit 143' TERM
if [ -f "$dir/$command.sh" ]; then
    /bin/bash "$dir/$command.sh" "$@" &
    child=$!
    wait "$child"
    exit $?
fi
[ -f "$dir/$command.out" ] && /bin/cat "$dir/$command.out"
exit "$(/bin/cat "$dir/$command.exit" 2>/dev/null || echo 0)"
