#!/usr/bin/env bash
# taviod started 3 s before PipeWire waits for it, and processes again after
# PipeWire (and WirePlumber) restarted under it, without a hand restart.
# Usage: live_lifecycle.sh TAVIOD
set -euo pipefail
taviod=$1
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/tavio"
chmod 700 "$XDG_RUNTIME_DIR"
echo 'vendor = 0x1234' > "$XDG_CONFIG_HOME/tavio/taviod.conf"
pids=() pw=() 
cleanup() {
  local code=$?
  for p in "${pw[@]}" "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pw[@]}" "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  [ $code -ne 0 ] && { echo "--- taviod log"; tail -30 "$work/taviod.log" || true; }
  rm -rf "$work"
  exit $code
}
trap cleanup EXIT
wait_for() {
  local tries=$(( $1 * 10 )); shift
  for _ in $(seq "$tries"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "timed out waiting for: $*" >&2
  return 1
}
has_client() { pw-cli ls Client | grep -qi "$1"; }
has_node() { pw-cli ls Node | grep -q "node.name = \"$1\""; }
start_pipewire() {
  pw=()
  pipewire > "$work/pipewire.log" 2>&1 & pw+=($!)
  wait_for 10 test -S "$XDG_RUNTIME_DIR/pipewire-0"
  wireplumber > "$work/wireplumber.log" 2>&1 & pw+=($!)
  wait_for 10 has_client wireplumber
}
headset() {
  pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=spk-a media.class=Audio/Sink
    object.linger=true device.vendor.id=0x1234 audio.channels=2 audio.position=[FL FR] }' > /dev/null
}

"$taviod" > "$work/taviod.log" 2>&1 & pids+=($!)
sleep 3
kill -0 "${pids[0]}"
grep -q "waiting for PipeWire" "$work/taviod.log"
start_pipewire
headset
wait_for 10 has_node tavio.processed.spk-a
linked() { [ "$(grep -c 'spk-a: linked' "$work/taviod.log")" -ge "$1" ]; }
wait_for 10 linked 1

# PipeWire goes away and comes back.
for p in "${pw[@]}"; do kill "$p"; wait "$p" 2>/dev/null || true; done
sleep 1
kill -0 "${pids[0]}"
start_pipewire
headset
wait_for 15 has_node tavio.processed.spk-a
wait_for 10 linked 2
grep -q "reconnecting" "$work/taviod.log"
kill -TERM "${pids[0]}"
wait "${pids[0]}"
echo "lifecycle passed"
