# Shared by the live scripts (sourced, inside dbus-run-session): a private
# runtime folder, PipeWire + WirePlumber started and stopped by PID, headsets
# that are pw-play streams with the supported vendor (each run of pw-play is
# one plug), and the sample-for-sample comparison with `tavio process`.
# Before sourcing: set -euo pipefail; taviod=...; here=... (the script folder).

work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
export PIPEWIRE_RUNTIME_DIR=$XDG_RUNTIME_DIR
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/tavio"
chmod 700 "$XDG_RUNTIME_DIR"

pids=()        # helpers: pw-play, pw-record, ...
pw=()          # pipewire and wireplumber
taviod_pid=
stop_pids() {
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
}
cleanup() {
  local code=$?
  stop_pids "${pids[@]}" $taviod_pid
  stop_pids "${pw[@]}"
  if [ $code -ne 0 ]; then
    pw-metadata 0 2>/dev/null | grep default || true
    for f in wireplumber taviod; do echo "--- $f log"; tail -40 "$work/$f.log" 2>/dev/null || true; done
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
no_node() { ! has_node "$1"; }
# logged TEXT: how often taviod logged "taviod: TEXT" ("hs-a: linked", "hs-a removed").
logged() { grep -c "taviod: $1" "$work/taviod.log" || true; }
# logged_at_least TEXT N
logged_at_least() { [ "$(logged "$1")" -ge "$2" ]; }
# routed NODE [source|sink]: the default is NODE's processed node.
routed() { pw-metadata 0 "default.audio.${2:-source}" | grep -q "tavio.processed.$1\""; }

start_pipewire() {
  pipewire > "$work/pipewire.log" 2>&1 &
  pw=($!)
  wait_for 10 test -S "$XDG_RUNTIME_DIR/pipewire-0"
  wireplumber >> "$work/wireplumber.log" 2>&1 &
  pw+=($!)
  wait_for 10 has_client wireplumber
}
# WirePlumber leaves by itself when PipeWire goes.
stop_pipewire() { stop_pids "${pw[@]}"; pw=(); }

start_taviod() {
  "$taviod" >> "$work/taviod.log" 2>&1 &
  taviod_pid=$!
}
stop_taviod() {
  kill -TERM "$taviod_pid"
  wait "$taviod_pid"
  taviod_pid=
}
# plug NAME FILE CHANNELS [DEVICE_ID]: a headset microphone playing FILE; sets $plug_pid.
plug() {
  local pos='[FL,FR]'; [ "$3" = 1 ] && pos='[MONO]'
  pw-play --target 0 -P "{ media.class=Audio/Source node.name=$1 node.description=\"Headset $1\"
    device.vendor.id=0x1234 device.product.id=0x0a01 audio.channels=$3 audio.position=$pos ${4:+device.id=$4} }" "$2" &
  plug_pid=$!
}
unplug() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
f32() { sox "$1" -t f32 "$1.f32" 2>/dev/null; }
# check_live LIVE.wav OFFLINE.wav CHANNELS: sample for sample after the first quantum.
check_live() { f32 "$1"; f32 "$2"; python3 "$here/compare_live.py" "$1.f32" "$2.f32" "$3" 1024; }
# record_default SECONDS OUT CHANNELS: pw-record with no target.
record_default() { timeout -s INT "$1" pw-record --rate 48000 --channels "$3" --format f32 "$2" || true; }
# rss_kib PID: resident set size.
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
