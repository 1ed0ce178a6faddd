#!/usr/bin/env bash
# taviod started 3 s before PipeWire waits for it; a worker killed is
# restarted under the same processed node; after PipeWire (and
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
"$tavio" process -q --raw "$work/in.wav" "$work/off.wav"
# Child processes of taviod's main thread (the workers, zombies included).
workers() { wc -w < "/proc/$taviod_pid/task/$taviod_pid/children"; }

start_taviod
sleep 3
kill -0 "$taviod_pid"
grep -q "waiting for PipeWire" "$work/taviod.log"
start_pipewire

echo "== a killed worker is restarted; the processed node and the default stay"
# node_id NAME: the graph id of the node named NAME.
node_id() { pw-cli ls Node | awk -v want="node.name = \"$1\"" '$1 == "id" {id = $2} index($0, want) {print id}'; }
plug hs-a "$work/in.wav" 2; a=$plug_pid
wait_for 15 routed hs-a
before=$(node_id tavio.processed.hs-a) linked=$(logged "hs-a: linked")
kill -KILL "$(cat "/proc/$taviod_pid/task/$taviod_pid/children")"
wait_for 5 logged_at_least "worker for hs-a ended (signal 9); restarting" 1
wait_for 5 logged_at_least "hs-a: linked" $(( linked + 1 ))
[ "$(node_id tavio.processed.hs-a)" = "$before" ]
routed hs-a
record_default 1 "$work/after.wav" 2
sox "$work/after.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {exit !($3 > 0.01)}'
unplug $a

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
