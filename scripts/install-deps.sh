#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking need.
# Runs as root (CI) or through sudo; does nothing when every package is present.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-aarch64-linux-gnu qemu-user googletest
  libsndfile1-dev libcli11-dev libpng-dev zlib1g-dev
  libspeexdsp-dev libwebrtc-audio-processing-dev
  sox python3
  lv2-dev lilv-utils sordi
  libsdbus-c++-dev dbus libpipewire-0.3-dev pipewire pipewire-bin wireplumber
  qt6-base-dev fonts-dejavu-core
  desktop-file-utils appstream systemd dpkg-dev file man-db
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
