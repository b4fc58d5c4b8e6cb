#!/usr/bin/env bash
# Installs everything Vornex needs to build and test on Debian 12.
# Safe to run again: it only acts on what is missing.
set -euo pipefail

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

debian_packages=(cmake g++ make libopenmpi-dev openmpi-bin libboost-program-options-dev libboost-dev
                 libthrust-dev libcub-dev libgtest-dev libbenchmark-dev libnanoflann-dev binutils)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
need_kokkos=0
dpkg-query -W -f='${Status}' libkokkos-dev 2>/dev/null | grep -q "install ok installed" || need_kokkos=1

# The mirror of the machine's own main Debian suite (deb822 sources first, then the classic list).
debian_mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ {u=$2} /^Suites:/ && u != "" && $0 !~ /security/ {print u; exit}' "$f")
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; ++i) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f")
    [ -n "$uri" ] && { echo "$uri"; return; }
  done
}

if [ "${#missing[@]}" -gt 0 ] || [ "$need_kokkos" -eq 1 ]; then
  if [ "$need_kokkos" -eq 1 ] && [ ! -f /etc/apt/sources.list.d/vornex-unstable.sources ]; then
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || { echo "setup: no Debian mirror found in the apt sources" >&2; exit 1; }
    # Kokkos 5 only exists in unstable; pin it low so that nothing else moves there.
    as_root tee /etc/apt/sources.list.d/vornex-unstable.sources >/dev/null <<SRC
Types: deb
URIs: $mirror
Suites: unstable
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    as_root tee /etc/apt/preferences.d/vornex-unstable >/dev/null <<PIN
Package: *
Pin: release a=unstable
Pin-Priority: 100
PIN
  fi
  as_root apt-get update -qq
  [ "${#missing[@]}" -gt 0 ] && as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ "$need_kokkos" -eq 1 ] && as_root apt-get install -y -qq --no-install-recommends -t unstable libkokkos-dev
fi

# Debian's Kokkos CMake export names two static archives that the package does not ship;
# empty archives let find_package(Kokkos) configure.
libdir=$(dirname "$(dpkg -L libkokkos-dev | grep -m1 'libkokkoscore\.so$' || true)")
if [ -n "$libdir" ] && [ "$libdir" != "." ]; then
  for a in libkokkosalgorithms.a libkokkossimd.a; do
    [ -e "$libdir/$a" ] || as_root ar rc "$libdir/$a"
  done
fi
echo "setup: dependencies are in place"
