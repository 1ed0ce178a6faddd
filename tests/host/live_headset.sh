#!/usr/bin/env bash
# The live headset as a user gets it, on a private PipeWire + WirePlumber (run
# inside dbus-run-session). Headsets are pw-play streams with the supported
# vendor; each run of pw-play is one plug. Checked:
# - pw-record with no target records the processed audio of a stereo or a
#   mono microphone, equal sample for sample to `tavio process` of the same
#   file, also after 20 re-plugs and a restart of taviod, and while a second
#   headset comes and goes;
# - a pw-record that chose the processed node by name stays on it across a
#   re-plug and records processed audio only;
# - the pane's settings file (written here) reaches the device when it changes
#   and after a restart: Lumora off in the registry and in the audio;
# - a mono microphone and stereo speakers of one device each equal their
#   offline versions;
# - the speakers' live levels reach `tavio monitor`;
# - the filter's declared latency (pw-dump) equals the delay `tavio process`
#   measures by cross-correlation, for three paths.
# Usage: live_headset.sh TAVIOD TAVIO
set -euo pipefail
taviod=$1 tavio=$2
here=$(cd "$(dirname "$0")" && pwd)

. "$here/live_common.sh"
printf 'vendor = 0x1234\nmodel.*.speakerBoost = 50\n' > "$XDG_CONFIG_HOME/tavio/taviod.conf"

start_pipewire

# A voice-like test file, its offline outputs with the defaults and with Lumora off.
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/in.wav" synth 6 pinknoise vol 0.3 tremolo 2 90
sox "$work/in.wav" "$work/in1.wav" remix 1
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/short.wav" synth 0.5 pinknoise vol 0.1
sox -n -r 48000 -c 2 -b 32 -e floating-point "$work/zero.wav" trim 0 10
"$tavio" process -q --raw "$work/in.wav" "$work/off.wav"
"$tavio" process -q --raw --set Lumora=false "$work/in.wav" "$work/off-nr.wav"
"$tavio" process -q --raw "$work/in1.wav" "$work/off1.wav"

start_taviod
wait_for 10 "$tavio" list

# NAME INPUT CHANNELS OFFLINE: a stereo and a mono microphone, the second
# plugged while the first one's processed node still waits for a re-plug (it
# takes over the default at once, well within that grace time of 3 s).
for row in "hs-a in 2 off" "mono-a in1 1 off1"; do
  read -r name input channels offline <<< "$row"
  echo "== default source is the processed microphone ($name, $channels channels), sample for sample"
  plug "$name" "$work/$input.wav" "$channels"; a=$plug_pid
  wait_for 2 routed "$name"
  record_default 2.5 "$work/live.wav" "$channels"
  unplug $a
  check_live "$work/live.wav" "$work/$offline.wav" "$channels"
done
wait_for 10 no_node tavio.processed.mono-a

echo "== 20 re-plugs, then a restart of taviod"
for i in $(seq 20); do
  linked=$(logged "hs-a: linked") removed=$(logged "hs-a removed")
  plug hs-a "$work/short.wav" 2; p=$plug_pid
  wait_for 10 logged_at_least "hs-a: linked" $(( linked + 1 ))
  unplug $p
  wait_for 10 logged_at_least "hs-a removed" $(( removed + 1 ))
done
stop_taviod
start_taviod
wait_for 10 "$tavio" list
plug hs-a "$work/in.wav" 2; a=$plug_pid
wait_for 10 routed hs-a
# A second headset comes and goes while A is recorded.
record_default 3 "$work/live.wav" 2 &
rec=$!
sleep 0.5
plug hs-b "$work/short.wav" 2; b=$plug_pid
wait_for 10 has_node tavio.processed.hs-b
unplug $b
wait $rec || true
unplug $a
check_live "$work/live.wav" "$work/off.wav" 2
[ "$(grep -c 'worker for source hs-a started' "$work/taviod.log")" -ge 22 ]

echo "== an app on the processed node stays there across a re-plug"
# The first plug plays silence: what the app records after the re-plug must
# be the processed audio from its first sample on (never the raw microphone).
n=$(logged "hs-a: linked")
plug hs-a "$work/zero.wav" 2; a=$plug_pid
wait_for 10 logged_at_least "hs-a: linked" $(( n + 1 ))
timeout -s INT 5 pw-record --target tavio.processed.hs-a --rate 48000 --channels 2 --format f32 "$work/kept.wav" &
rec=$!
sleep 1
unplug $a
sleep 1
plug hs-a "$work/in.wav" 2; a=$plug_pid
wait $rec || true
unplug $a
check_live "$work/kept.wav" "$work/off.wav" 2

echo "== the settings file: Lumora off reaches the device, survives re-plug and restart"
plug hs-a "$work/in.wav" 2; a=$plug_pid
wait_for 10 routed hs-a
python3 -c "import struct,sys; open(sys.argv[1]+'.tmp','wb').write(struct.pack('<28i', *([0]*28)))" \
  "$XDG_CONFIG_HOME/tavio/TavioUSBAudioPlugin.dat"
mv "$XDG_CONFIG_HOME/tavio/TavioUSBAudioPlugin.dat.tmp" "$XDG_CONFIG_HOME/tavio/TavioUSBAudioPlugin.dat"
lumora_off() { [ "$("$tavio" get Lumora)" = "false" ]; }
wait_for 10 lumora_off
unplug $a
wait_for 10 no_node tavio.processed.hs-a
stop_taviod
start_taviod
plug hs-a "$work/in.wav" 2; a=$plug_pid
wait_for 10 routed hs-a
wait_for 10 lumora_off
record_default 2.5 "$work/live.wav" 2
unplug $a
check_live "$work/live.wav" "$work/off-nr.wav" 2
rm "$XDG_CONFIG_HOME/tavio/TavioUSBAudioPlugin.dat"
stop_taviod
start_taviod

echo "== one device: a mono microphone and stereo speakers"
pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=spk-a media.class=Audio/Sink
  object.linger=true device.vendor.id=0x1234 device.product.id=0x0a01 device.id=4242 audio.channels=2
  audio.position=[FL FR] }' > /dev/null
plug mic-a "$work/in1.wav" 1 4242; m=$plug_pid
wait_for 10 has_node tavio.processed.mic-a
wait_for 10 has_node tavio.processed.spk-a
[ "$("$tavio" list | grep -c '^device ')" -eq 1 ]
sleep 0.3
timeout -s INT 2.5 pw-record --target tavio.processed.mic-a --rate 48000 --channels 1 --format f32 "$work/live1.wav" || true
pw-play --target tavio.processed.spk-a "$work/in.wav" &
play=$!
sleep 0.5
# The live levels of the speakers' worker reach `tavio monitor` through the supervisor.
timeout -s INT 1.5 "$tavio" monitor > "$work/monitor.txt" &
monitor=$!
timeout -s INT 2 pw-record --target spk-a -P '{ stream.capture.sink=true }' --rate 48000 --channels 2 \
  --format f32 "$work/speaker.wav" || true
wait $monitor || [ $? -eq 124 ]
grep -q '^device 0  speakers ' "$work/monitor.txt" || { echo "no speakers levels:"; cat "$work/monitor.txt"; exit 1; }
unplug $play
unplug $m
check_live "$work/live1.wav" "$work/off1.wav" 1
"$tavio" process -q --raw --render --config speakerBoost=50 "$work/in.wav" "$work/off-spk.wav"
check_live "$work/speaker.wav" "$work/off-spk.wav" 2

echo "== declared latency equals the measured delay"
# latency_of NODE: the filter's declared ProcessLatency (frames).
latency_of() {
  pw-dump | python3 -c "
import json, sys
for o in json.load(sys.stdin):
    p = o.get('info', {}).get('props', {})
    if p.get('node.name') == 'tavio.filter.$1':
        for l in o['info'].get('params', {}).get('ProcessLatency', []): print(l.get('rate', 0))"
}
offline_delay() { "$tavio" process "$@" "$work/in.wav" "$work/delay.wav" 2>&1 | awk '/delay of the processing/ {print $5}'; }
plug hs-a "$work/in.wav" 2; a=$plug_pid
wait_for 10 routed hs-a
for path in "Lumora=true" "Lumora=false" "Vextor3=true"; do
  "$tavio" set "$path"
  want=$(offline_delay $( [ "$path" = "Vextor3=true" ] && echo --set Lumora=false ) --set "$path")
  declared() { [ "$(latency_of hs-a)" = "$want" ]; }
  wait_for 10 declared
  echo "$path: declared $(latency_of hs-a) frames, measured $want frames"
done
unplug $a
echo "live headset passed"
