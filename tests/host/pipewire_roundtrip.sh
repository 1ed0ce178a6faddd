#!/usr/bin/env bash
# Live round trip on PipeWire, run inside dbus-run-session:
# pipewire + wireplumber in a private runtime folder, a fake headset source and
# a fake speaker sink of the supported vendor, taviod creating their processed
# source and sink. Checked by recordings: the microphone gain from the
# configuration file with noise reduction switched off over D-Bus (capture);
# the speaker gain on a tone played into the processed sink (render); the
# capture again after the graph changed its rate (format handoff); the
# headset's object leaving the registry when its node goes away.
# Usage: pipewire_roundtrip.sh TAVIOD TAVIO
set -euo pipefail
taviod=$1 tavio=$2

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" "$XDG_CONFIG_HOME/tavio"
chmod 700 "$XDG_RUNTIME_DIR"
echo 'context.spa-libs = { audiotestsrc = audiotestsrc/libspa-audiotestsrc }' \
  > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/audiotestsrc.conf"
cat > "$XDG_CONFIG_HOME/tavio/taviod.conf" <<'CONF'
vendor = 0x1234
model.*.micBoost = 150
model.*.speakerBoost = 50
lowLatency = true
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
pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=fake-speaker media.class=Audio/Sink
  object.linger=true device.vendor.id=0x1234 audio.channels=2 audio.position=[FL FR] }' > /dev/null
wait_for 10 has_node fake-speaker

"$taviod" > "$work/taviod.log" 2>&1 & pids+=($!)
wait_for 10 has_node tavio.processed.fake-headset
wait_for 10 has_node tavio.processed.fake-speaker
linked_both() { [ "$(grep -c linked "$work/taviod.log")" -ge 2 ]; }
wait_for 10 linked_both
# The capture filter declares the low-latency delay of stereo noise reduction (47 + 741 frames).
declared() { pw-dump 2>/dev/null | grep -A4 '"ProcessLatency"' | grep -q '"rate": 788'; }
wait_for 10 declared
wait_for 10 "$tavio" get Lumora
"$tavio" set Lumora=false
[ "$("$tavio" get Lumora)" = "device 0: false
device 1: false" ]

rms() { sox "$1" -n trim 1 1 stat 2>&1 | awk '/RMS +amplitude/ {print $3}'; }
# ratio_within NAME REFERENCE MEASURED LOW HIGH
ratio_within() {
  echo "$1: reference RMS $2, measured RMS $3"
  awk -v r="$2" -v p="$3" -v lo="$4" -v hi="$5" 'BEGIN { if (r < 0.01 || p / r < lo || p / r > hi) exit 1 }'
}
# Records the processed and the raw source at RATE for 3 s, then compares them.
check_capture() {
  timeout -s INT 3 pw-record --target tavio.processed.fake-headset --rate "$1" --channels 2 --format f32 "$work/processed.wav" &
  local rec1=$!
  timeout -s INT 3 pw-record --target fake-headset --rate "$1" --channels 2 --format f32 "$work/raw.wav" &
  local rec2=$!
  wait $rec1 || true
  wait $rec2 || true
  # Microphone gain 1.5, high-pass at a 440 Hz tone negligible: ratio 1.5 within 5 %.
  ratio_within "capture at $1 Hz" "$(rms "$work/raw.wav")" "$(rms "$work/processed.wav")" 1.425 1.575
}
check_capture 48000

# Render: a tone at 0.4 into the processed sink, the speaker's monitor recorded.
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/tone.wav" synth 4 sine 440 vol 0.4
pw-play --target tavio.processed.fake-speaker "$work/tone.wav" &
play=$!
sleep 0.5
timeout -s INT 2.5 pw-record --target fake-speaker -P '{ stream.capture.sink=true }' --rate 48000 --channels 2 \
  --format f32 "$work/speaker.wav" || true
wait $play || true
# Render with every switch off is the speaker gain 0.5 alone.
ratio_within "render" "$(rms "$work/tone.wav")" "$(rms "$work/speaker.wav")" 0.475 0.525

# The graph changes its rate: the host reformats the device and processing goes on.
pw-metadata -n settings 0 clock.force-rate 44100 > /dev/null
reformatted() { [ "$(grep -c "format 44100 Hz" "$work/taviod.log")" -ge 2 ]; }
wait_for 10 reformatted
check_capture 44100

# The headset goes away: its plug-in object leaves the registry, the speaker's stays.
pw-cli destroy "$fake_id" > /dev/null
one_device() { [ "$("$tavio" list | grep -c '^device ')" -eq 1 ]; }
wait_for 10 one_device
# A clean shutdown on SIGTERM (a sanitizer finding would make the exit code non-zero).
kill -TERM "${pids[2]}"
wait "${pids[2]}"
echo "round trip passed"
