#!/usr/bin/env bash
# The supervisor's memory over re-plugs: a headset is plugged and unplugged
# CYCLES times (each time its worker starts, is linked and goes, its device
# entry is created and withdrawn; the processed node stays, as re-plugs come
# within its grace time); taviod's resident set size is printed at
# start, after a warm-up of 20 cycles and at the end, and must not grow by
# more than 1 MiB after the warm-up.
# Usage: live_replug_memory.sh TAVIOD TAVIO [CYCLES]
set -euo pipefail
taviod=$1 tavio=$2 cycles=${3:-200}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/live_common.sh"
echo 'vendor = 0x1234' > "$XDG_CONFIG_HOME/tavio/taviod.conf"
# In a sanitizer build freed blocks would sit in the quarantine and count as
# resident; without it the figure is the program's own (leaks are still
# reported when taviod exits).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0"

start_pipewire
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/short.wav" synth 30 pinknoise vol 0.1
start_taviod
wait_for 10 "$tavio" list
start=$(rss_kib "$taviod_pid")
for i in $(seq "$cycles"); do
  plug hs-a "$work/short.wav" 2; p=$plug_pid
  wait_for 10 logged_at_least "hs-a: linked" "$i"
  wait_for 10 routed hs-a
  unplug $p
  wait_for 10 logged_at_least "hs-a removed" "$i"
  [ "$i" -eq 20 ] && warm=$(rss_kib "$taviod_pid")
done
end=$(rss_kib "$taviod_pid")
kill -0 "$taviod_pid"
echo "taviod RSS: start $start KiB, after 20 re-plugs $warm KiB, after $cycles re-plugs $end KiB" \
     "(growth after warm-up $(( end - warm )) KiB)"
[ $(( end - warm )) -le 1024 ]
stop_taviod
echo "re-plug memory passed"
