#!/bin/sh
# Stowvane updater. Run every hour by its launch agent. There is no update channel yet: it only
# records that it ran.
log_dir="$HOME/.stowvane/logs"
mkdir -p "$log_dir"
printf '%s INFO updater ran; no update channel configured\n' "$(date '+%Y-%m-%d %H:%M:%S')" >> "$log_dir/updater.txt"
exit 0
