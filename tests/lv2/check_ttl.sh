#!/usr/bin/env bash
# Validates the bundle's Turtle files against the LV2 schemas and checks that
# lv2info lists every plug-in with every port and the render presets.
#   check_ttl.sh LV2_PATH_DIR SCHEMA_DIR
set -euo pipefail
path=$1 schemas=$2
bundle=$path/tavio.lv2

sord_validate "$schemas"/*.lv2/*.ttl "$bundle"/*.ttl > "${TMPDIR:-/tmp}/tavio-sord.$$" 2>&1 || { cat "${TMPDIR:-/tmp}/tavio-sord.$$"; rm -f "${TMPDIR:-/tmp}/tavio-sord.$$"; exit 1; }
grep -q "Found 0 errors" "${TMPDIR:-/tmp}/tavio-sord.$$" || { cat "${TMPDIR:-/tmp}/tavio-sord.$$"; rm -f "${TMPDIR:-/tmp}/tavio-sord.$$"; exit 1; }
rm -f "${TMPDIR:-/tmp}/tavio-sord.$$"

export LV2_PATH=$path
listed=$(lv2ls)
fail=0
check() { # URI AUDIO_PORTS CONTROL_SYMBOLS... 
  local uri=$1 audio=$2; shift 2
  if ! grep -qx "$uri" <<<"$listed"; then echo "not listed: $uri"; fail=1; return; fi
  local info; info=$(lv2info "$uri")
  local ports; ports=$(grep -c "^	Port [0-9]*:" <<<"$info")
  if [ "$ports" -ne $((audio + $#)) ]; then echo "$uri: $ports ports, expected $((audio + $#))"; fail=1; fi
  for sym in "$@"; do
    grep -q "Symbol: *$sym\$" <<<"$info" || { echo "$uri: no port $sym"; fail=1; }
  done
  grep -q "Has latency: *yes" <<<"$info" || { echo "$uri: no latency port"; fail=1; }
  echo "$info"
}
capture=(nr nr_aggressive fft_beamformer multiband_beamformer anc mic_gain low_latency constant_latency latency)
render=(speaker_gain nr nr_aggressive eq eq_31hz eq_62hz eq_125hz eq_250hz eq_500hz eq_1khz eq_2khz eq_4khz eq_8khz eq_16khz latency)
base=http://tavio.invalid/lv2
check $base/capture-mono 2 "${capture[@]}" > /dev/null
check $base/capture-stereo 4 "${capture[@]}" > /dev/null
check $base/render-mono 2 "${render[@]}" > /dev/null
info=$(check $base/render-stereo 4 "${render[@]}")
# lv2info lists the preset labels, one a line, below "Presets:".
presets=$(awk '/Presets:/{p=1; next} p&&/^$/{exit} p' <<<"$info" | grep -c . || true)
[ "$presets" -eq 22 ] || { echo "render-stereo: $presets presets, expected 22"; fail=1; }
[ $fail -eq 0 ] && echo "tavio.lv2: Turtle valid, 4 plug-ins and their ports listed, 22 presets"
exit $fail
