#!/usr/bin/env bash
# A headless PipeWire (inside dbus-run-session) loads docs/tavio-microphone.conf
# with the build's bundle: "Tavio microphone" appears in pw-dump, and a
# recording from it is the offline output of the same plug-in (lv2apply) on
# the file the fake headset plays, once aligned.
# Usage: pipewire_filter_chain.sh CONF LV2_PATH_DIR ALIGN_COMPARE
set -euo pipefail
conf=$1 lv2path=$2 compare=$3

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR LV2_PATH=$lv2path
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
chmod 700 "$XDG_RUNTIME_DIR"
# The shipped file with its switches, pointed at the fake headset.
sed -e 's/HEADSET-MICROPHONE-NODE-NAME/file-headset/' "$conf" > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/tavio-microphone.conf"

pids=()
cleanup() {
  local code=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  if [ $code -ne 0 ]; then
    for f in pipewire wireplumber; do echo "--- $f log"; tail -20 "$work/$f.log" 2>/dev/null || true; done
  fi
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

pipewire > "$work/pipewire.log" 2>&1 & pids+=($!)
wait_for 10 test -S "$XDG_RUNTIME_DIR/pipewire-0"
wireplumber > "$work/wireplumber.log" 2>&1 & pids+=($!)
wait_for 10 has_client wireplumber
wait_for 10 has_node tavio_microphone
pw-dump > "$work/dump.json"
grep -q '"node.description": "Tavio microphone"' "$work/dump.json" || { echo "no Tavio microphone in pw-dump"; exit 1; }

# A talker in front of both microphones (a voiced vowel sweep), played by a fake headset.
sox -n -r 48000 -c 1 -e floating-point -b 32 "$work/voice.wav" synth 8 sawtooth 140-190 gain -14 lowpass 3000 tremolo 3 90
sox "$work/voice.wav" -c 2 "$work/in.wav" remix 1 1v0.8
LV2_PATH=$lv2path lv2apply -i "$work/in.wav" -o "$work/offline.wav" http://tavio.invalid/lv2/capture-stereo

pw-play --target 0 -P '{ media.class=Audio/Source node.name=file-headset audio.channels=2 audio.position=[FL,FR] }' \
  "$work/in.wav" & pids+=($!)
wait_for 10 has_node file-headset
sleep 1
timeout -s INT 3 pw-record --target tavio_microphone --rate 48000 --channels 2 --format f32 "$work/live.wav" || true
result=$("$compare" "$work/offline.wav" "$work/live.wav")
echo "$result"
read -r _ lag _ corr _ residual _ differing <<<"$result"
# The filter-chain sees the file from its first frame, as lv2apply does: the
# aligned recording is the offline output sample for sample.
awk -v c="$corr" 'BEGIN { exit !(c > 0.99) }' || { echo "the recording from Tavio microphone is silent or unrelated"; exit 1; }
[ "$differing" -eq 0 ] || { echo "the recording from Tavio microphone differs from the offline output"; exit 1; }
echo "Tavio microphone: in pw-dump; the recording equals the offline output (lag $lag, correlation $corr)"
