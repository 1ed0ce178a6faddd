#!/usr/bin/env bash
# Live round trip on PipeWire, run inside dbus-run-session:
# pipewire + wireplumber in a private runtime folder, a fake headset source of
# the supported vendor, taviod creating its processed source; the microphone
# gain from the configuration file and a switch set over D-Bus must show in a
# recording of the processed source against one of the raw source.
# Usage: pipewire_roundtrip.sh TAVIOD TAVIO
set -euo pipefail
taviod=$1 tavio=$2

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_CONFIG_HOME/tavio"
chmod 700 "$XDG_RUNTIME_DIR"
echo 'context.spa-libs = { audiotestsrc = audiotestsrc/libspa-audiotestsrc }' \
  > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/audiotestsrc.conf"
cat > "$XDG_CONFIG_HOME/tavio/taviod.conf" <<'CONF'
vendor = 0x1234
model.*.micBoost = 150
CONF

pids=()
cleanup() {
  local code=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
  done
  if [ $code -ne 0 ]; then
    for f in pipewire wireplumber taviod; do echo "--- $f log"; tail -20 "$work/$f.log" 2>/dev/null || true; done
  fi
  rm -rf "$work"
  exit $code
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls every 0.1 s.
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

pw-cli create-node adapter '{ factory.name=audiotestsrc node.name=fake-headset media.class=Audio/Source
  object.linger=true device.vendor.id=0x1234 audio.channels=2 audio.position=[FL FR] }' > /dev/null
wait_for 10 has_node fake-headset
fake_id=$(pw-cli ls Node | awk '$1 == "id" {id=$2} /node.name = "fake-headset"/ {sub(",", "", id); print id}')
# A quieter tone, so the gain does not clip.
pw-cli set-param "$fake_id" Props '{ volume = 0.5 }' > /dev/null

"$taviod" > "$work/taviod.log" 2>&1 & pids+=($!)
wait_for 10 has_node tavio.processed.fake-headset
wait_for 10 grep -q "linked" "$work/taviod.log"
wait_for 10 "$tavio" list
"$tavio" set Lumora=false
[ "$("$tavio" get Lumora)" = false ]

timeout -s INT 3 pw-record --target tavio.processed.fake-headset --rate 48000 --channels 2 --format f32 "$work/processed.wav" &
rec1=$!
timeout -s INT 3 pw-record --target fake-headset --rate 48000 --channels 2 --format f32 "$work/raw.wav" &
rec2=$!
wait $rec1 || true
wait $rec2 || true

rms() { sox "$1" -n trim 1 1 stat 2>&1 | awk '/RMS +amplitude/ {print $3}'; }
raw=$(rms "$work/raw.wav")
processed=$(rms "$work/processed.wav")
echo "raw RMS $raw, processed RMS $processed"
# Microphone gain 1.5, high-pass at a 440 Hz tone negligible: ratio 1.5 within 5 %.
awk -v r="$raw" -v p="$processed" 'BEGIN { if (r < 0.01 || p / r < 1.425 || p / r > 1.575) exit 1 }'
echo "round trip passed"
