#!/usr/bin/env bash
# Checks the installation of a built tree (default: build, the optimised build of
# scripts/test.sh):
#  1. cmake --install into a temporary prefix puts every file in its place, nothing
#     installed names the build folder, and the installed programs run from there;
#  2. systemd, desktop-file and AppStream validators and man accept the data files;
#  3. the Debian package builds with the expected files, installs with dpkg, runs,
#     and apt-get remove / purge take every file away again.
# Step 3 installs a package into the system (as root, or through sudo): it is skipped
# when a tavio package is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
[ -f "$build/CMakeCache.txt" ] || { echo "check-install: $build is not a configured build folder" >&2; exit 1; }
build_abs=$(cd "$build" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "check-install: no project version in $build/CMakeCache.txt" >&2; exit 1; }

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
tmp=$(mktemp -d)
installed_pkg=0
cleanup() {
  if [ "$installed_pkg" -eq 1 ] && dpkg-query -W tavio >/dev/null 2>&1; then
    "${sudo_cmd[@]}" dpkg --purge tavio >/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

app_id=com.korvane.tavioeffects
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}
# Installed files relative to the prefix; ETC/ stands for the configuration folder
# (prefix/etc, or /etc for the /usr prefix).
files=(
  bin/tavio bin/taviod bin/tavio-effects
  share/man/man1/tavio.1.gz share/man/man1/taviod.1.gz share/man/man1/tavio-effects.1.gz
  share/doc/tavio/README.md share/doc/tavio/taviod.conf.example
  lib/systemd/user/taviod.service
  ETC/xdg/autostart/taviod.desktop
  share/applications/tavio-effects.desktop
  share/icons/hicolor/scalable/apps/$app_id.svg
  share/metainfo/$app_id.metainfo.xml
  $libdir/lv2/tavio.lv2/tavio.so $libdir/lv2/tavio.lv2/manifest.ttl $libdir/lv2/tavio.lv2/tavio.ttl
  $libdir/lv2/tavio.lv2/presets.ttl
)
for licence in LICENSE COPYING; do
  [ -f "$licence" ] && files+=("share/doc/tavio/$licence")
done
programs=(tavio taviod tavio-effects)

cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${programs[@]}" tavio_man_pages tavio_lv2 >/dev/null

# --- 1. cmake --install into a temporary prefix ---------------------------------------
prefix=$tmp/usr
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"
sorted_expected=$(for f in "${files[@]}"; do echo "$prefix/${f/#ETC\//etc/}"; done | sort)
sorted_installed=$(find "$prefix" -type f -o -type l | sort)
if [ "$sorted_expected" = "$sorted_installed" ]; then
  pass "cmake --install: the ${#files[@]} expected files and nothing else"
else
  fail "cmake --install: installed files differ from the expected list"
  diff <(echo "$sorted_expected") <(echo "$sorted_installed") | sed "s|$prefix/||" >&2 || true
fi
for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || fail "$p is not installed as an executable"
done

if grep -rlF "$build_abs" "$prefix" >"$tmp/refs"; then
  fail "installed files name the build folder: $(tr '\n' ' ' <"$tmp/refs")"
else
  pass "no installed file names the build folder"
fi
before=$failures
for p in "${programs[@]}"; do
  libs=$(ldd "$prefix/bin/$p")
  if grep -qF "$build_abs" <<<"$libs" || grep -q 'not found' <<<"$libs"; then
    fail "ldd $p: $(grep -F -e "$build_abs" -e 'not found' <<<"$libs" | tr '\n' ' ')"
  fi
  if readelf -d "$prefix/bin/$p" | grep -qE 'RPATH|RUNPATH'; then
    fail "$p carries a run path: $(readelf -d "$prefix/bin/$p" | grep -E 'RPATH|RUNPATH')"
  fi
done
[ "$failures" -eq "$before" ] && pass "ldd and readelf: every library found, no run path, no build folder"

# The unit and the desktop entries name the programs in this prefix.
grep -qxF "ExecStart=$prefix/bin/taviod" "$prefix/lib/systemd/user/taviod.service" ||
  fail "taviod.service does not start $prefix/bin/taviod"
grep -qxF "Exec=$prefix/bin/tavio-effects" "$prefix/share/applications/tavio-effects.desktop" ||
  fail "tavio-effects.desktop does not start $prefix/bin/tavio-effects"
grep -qF "exec $prefix/bin/taviod\"" "$prefix/etc/xdg/autostart/taviod.desktop" ||
  fail "the autostart entry does not start $prefix/bin/taviod"

# The installed programs run from a scratch folder.
mkdir "$tmp/scratch"
if (cd "$tmp/scratch" && "$prefix/bin/tavio" demo --seconds 2 -o out >"$tmp/demo.log" 2>&1) &&
   [ -s "$tmp/scratch/out/spectrogram.png" ] && [ -s "$tmp/scratch/out/capture-nr.wav" ]; then
  pass "installed tavio demo ran ($(find "$tmp/scratch/out" -type f | wc -l) files written)"
else
  fail "installed tavio demo: $(tail -5 "$tmp/demo.log")"
fi
(cd "$tmp/scratch" && "$prefix/bin/taviod" --help >/dev/null) || fail "installed taviod --help"
(cd "$tmp/scratch" && QT_QPA_PLATFORM=offscreen "$prefix/bin/tavio-effects" --help >/dev/null 2>&1) ||
  fail "installed tavio-effects --help"

# --- 2. validators -------------------------------------------------------------------
# MANPATH lets systemd-analyze resolve Documentation=man:taviod(1) to the installed page.
if out=$(MANPATH="$prefix/share/man" systemd-analyze verify "$prefix/lib/systemd/user/taviod.service" 2>&1); then
  [ -z "$out" ] && pass "systemd-analyze verify taviod.service" || fail "systemd-analyze verify: $out"
else
  fail "systemd-analyze verify: $out"
fi
for entry in "$prefix/etc/xdg/autostart/taviod.desktop" "$prefix/share/applications/tavio-effects.desktop"; do
  # Hints are advice; errors and warnings fail (some errors do not yet set the exit status).
  if out=$(desktop-file-validate "$entry" 2>&1) && ! grep -qE ': (error|warning):' <<<"$out"; then
    pass "desktop-file-validate ${entry#"$prefix"/}"
  else
    fail "desktop-file-validate: $out"
  fi
done
if out=$(appstreamcli validate --no-net "$prefix/share/metainfo/$app_id.metainfo.xml" 2>&1); then
  pass "appstreamcli validate --no-net $app_id.metainfo.xml"
else
  fail "appstreamcli validate: $out"
fi
before=$failures
for page in "$prefix"/share/man/man1/*.1.gz; do
  out=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$out" ] || fail "man ${page##*/}: $out"
done
[ "$failures" -eq "$before" ] && pass "man renders the manual pages without warnings"

# --- 3. the Debian package -----------------------------------------------------------
rm -f "$build"/tavio_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; exit 1; }
debs=("$build"/tavio_"$version"_*.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "FAIL: cpack wrote no tavio_${version}_*.deb" >&2; exit 1; }
pass "package built: ${deb##*/} ($(stat -c %s "$deb") bytes)"

before=$failures
for field in Package:tavio Version:"$version" Section:sound; do
  [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] || fail "package field ${field%%:*} is not ${field#*:}"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libpipewire-0.3-0 libqt6widgets6 libsndfile1; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib (shlibdeps): $depends"
done
[ "$failures" -eq "$before" ] && pass "package fields: tavio $version, section sound, Depends from shlibdeps"
pkg_files=(); for f in "${files[@]}"; do
  case $f in ETC/*) pkg_files+=("/etc/${f#ETC/}") ;; *) pkg_files+=("/usr/$f") ;; esac
done
listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort)
if [ "$listed" = "$(printf '%s\n' "${pkg_files[@]}" | sort)" ]; then
  pass "dpkg-deb -c lists the ${#pkg_files[@]} expected files"
else
  fail "dpkg-deb -c differs from the expected files"
  diff <(printf '%s\n' "${pkg_files[@]}" | sort) <(echo "$listed") >&2 || true
fi
mkdir "$tmp/deb"
dpkg-deb -x "$deb" "$tmp/deb"
grep -rlF "$build_abs" "$tmp/deb" >/dev/null && fail "packaged files name the build folder"
grep -qxF "ExecStart=/usr/bin/taviod" "$tmp/deb/usr/lib/systemd/user/taviod.service" ||
  fail "packaged taviod.service does not start /usr/bin/taviod"

if dpkg-query -W -f='${Status}' tavio 2>/dev/null | grep -q 'ok installed'; then
  echo "SKIPPED: dpkg -i / apt-get remove (a tavio package is installed already on this machine)"
else
  installed_pkg=1
  "${sudo_cmd[@]}" dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; exit 1; }
  pass "dpkg -i ${deb##*/}"
  for f in "${pkg_files[@]}"; do [ -f "$f" ] || fail "not installed by the package: $f"; done
  if command -v lv2ls >/dev/null; then
    # Hosts find the bundle on their default LV2 path, without LV2_PATH.
    (unset LV2_PATH; lv2ls) | grep -qxF http://tavio.invalid/lv2/capture-stereo &&
      pass "installed package: lv2ls lists the tavio.lv2 plug-ins" || fail "lv2ls does not list the installed tavio.lv2"
  fi

  out=$(/usr/bin/tavio --version 2>&1) || fail "/usr/bin/tavio --version: $out"
  grep -qF "$version" <<<"$out" && pass "/usr/bin/tavio --version: $out" ||
    fail "/usr/bin/tavio --version prints \"$out\", not $version"
  before=$failures
  out=$(QT_QPA_PLATFORM=offscreen /usr/bin/tavio-effects --version 2>/dev/null) || true
  grep -qF "$version" <<<"$out" || fail "/usr/bin/tavio-effects --version prints \"$out\", not $version"
  [ "$(systemctl --global is-enabled taviod.service 2>&1)" = enabled ] ||
    fail "the package did not enable taviod.service for new logins"
  man -w taviod >/dev/null 2>&1 || fail "man -w taviod finds no page"
  [ "$failures" -eq "$before" ] &&
    pass "installed package: tavio-effects --version $version, taviod.service enabled for new logins, man taviod"

  before=$failures
  owned=$(dpkg-query -L tavio | while read -r f; do [ -d "$f" ] || echo "$f"; done)
  conffiles=$(dpkg-query -W -f='${Conffiles}\n' tavio | awk 'NF { print $1 }')
  "${sudo_cmd[@]}" apt-get remove -y -q tavio >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log" >&2; exit 1; }
  left=$(while read -r f; do [ -e "$f" ] && ! grep -qxF "$f" <<<"$conffiles" && echo "$f"; done <<<"$owned" || true)
  [ -z "$left" ] || fail "apt-get remove left: $left"
  [ -e /etc/systemd/user/default.target.wants/taviod.service ] ||
    [ -L /etc/systemd/user/default.target.wants/taviod.service ] && fail "apt-get remove left the unit enabled"
  "${sudo_cmd[@]}" apt-get purge -y -q tavio >>"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log" >&2; exit 1; }
  left=$(while read -r f; do [ -e "$f" ] && echo "$f"; done <<<"$owned" || true)
  [ -z "$left" ] || fail "apt-get purge left: $left"
  [ -d /usr/share/doc/tavio ] && fail "apt-get purge left /usr/share/doc/tavio"
  dpkg-query -W -f='${Status}' tavio 2>/dev/null | grep -q 'ok installed' && fail "tavio is still installed"
  installed_pkg=0
  [ "$failures" -eq "$before" ] && pass "apt-get remove took the $(wc -l <<<"$owned") installed files but the conffile, purge that one too"
fi

if [ "$failures" -ne 0 ]; then
  echo "check-install: $failures check(s) failed" >&2
  exit 1
fi
echo "check-install: all checks passed"
