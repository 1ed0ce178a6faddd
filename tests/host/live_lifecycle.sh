#!/usr/bin/env bash
# taviod started 3 s before PipeWire waits for it; after PipeWire (and
# WirePlumber) restarted under it while a worker runs, it processes again
# without a hand restart: the default source records audio equal sample for
# sample to `tavio process`, before and after, and a worker that PipeWire's
# loss ended is not left behind.
# Usage: live_lifecycle.sh TAVIOD TAVIO
set -euo pipefail
taviod=$1 tavio=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/live_common.sh"
echo 'vendor = 0x1234' > "$XDG_CONFIG_HOME/tavio/taviod.conf"

sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/in.wav" synth 6 pinknoise vol 0.3 tremolo 2 90
"$tavio" process -q "$work/in.wav" "$work/off.wav"
# Child processes of taviod's main thread (the workers, zombies included).
workers() { wc -w < "/proc/$taviod_pid/task/$taviod_pid/children"; }

start_taviod
sleep 3
kill -0 "$taviod_pid"
grep -q "waiting for PipeWire" "$work/taviod.log"
start_pipewire

for round in 1 2 3; do
  echo "== PipeWire run $round"
  plug hs-a "$work/in.wav" 2; a=$plug_pid
  wait_for 15 routed hs-a
  record_default 2.5 "$work/live.wav" 2
  check_live "$work/live.wav" "$work/off.wav" 2
  [ "$(workers)" -eq 1 ]
  # PipeWire goes away under the running worker, and comes back.
  stop_pipewire
  unplug $a
  wait_for 5 grep -q "reconnecting" "$work/taviod.log"
  no_workers() { [ "$(workers)" -eq 0 ]; }
  wait_for 5 no_workers
  kill -0 "$taviod_pid"
  start_pipewire
done
reconnected() { [ "$(grep -c 'connected to PipeWire' "$work/taviod.log")" -eq 4 ]; }
wait_for 10 reconnected
stop_taviod
echo "lifecycle passed"
