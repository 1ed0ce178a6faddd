#!/usr/bin/env bash
# Pictures of the settings window with live meters: taviod plays a speech-like
# recording (tone bursts over noise) in real time as a simulated headset, the
# window follows it under Xvfb and takes two pictures 0.5 s apart.
# Usage (from a build folder's parent): bash scripts/screenshot-meters.sh BUILD OUT_A.png [OUT_B.png]
# Needs sox, xvfb-run, dbus-run-session.
set -euo pipefail
build=$1 a=$2 b=${3:-}
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${TAVIO_IN_SESSION:-}" ]; then
  export TAVIO_IN_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi
tmp=$(mktemp -d)
host=""
cleanup() { [ -n "$host" ] && kill "$host" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
sox -n -r 48000 -c 1 "$tmp/voice.wav" synth 20 sine 220 sine 330 remix 1,2 tremolo 0.7 95 vol 0.3
sox -n -r 48000 -c 1 "$tmp/noise.wav" synth 20 pinknoise vol 0.02
sox -m "$tmp/voice.wav" "$tmp/noise.wav" -c 2 "$tmp/speech.wav"
"$build/host/taviod" --config /dev/null --file "$tmp/speech.wav" --out "$tmp/out.wav" --realtime --hold \
  2>"$tmp/taviod.log" &
host=$!
for _ in $(seq 50); do grep -q "plug-in entry" "$tmp/taviod.log" && break; sleep 0.1; done
shots=(--screenshot "$a")
[ -n "$b" ] && shots+=(--screenshot "$b")
xvfb-run -a -s "-screen 0 1024x768x24" "$build/app/tavio-effects" --registry dbus \
  --settings-folder "$tmp/settings" --screenshot-delay 3000 "${shots[@]}"
