#!/bin/bash
# A stand-in for the engine: records its arguments and environment, then plays the answer the test
# prepared in fake/ beside it: <command>.sh is run, else <command>.out is printed and
# <command>.exit gives the exit status.
dir="$(cd "$(/usr/bin/dirname "$0")" && pwd)/fake"
n=0
[ -f "$dir/calls.log" ] && n=$(/usr/bin/wc -l < "$dir/calls.log")
printf '%s\n' "$*" >> "$dir/calls.log"
/usr/bin/env > "$dir/env.$n"
command="$1"
if [ -f "$dir/$command.sh" ]; then
    exec /bin/bash "$dir/$command.sh" "$@"
fi
[ -f "$dir/$command.out" ] && /bin/cat "$dir/$command.out"
exit "$(/bin/cat "$dir/$command.exit" 2>/dev/null || echo 0)"
