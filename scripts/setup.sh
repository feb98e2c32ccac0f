#!/usr/bin/env bash
# Installs what building and testing quenlo needs, when it is missing (Debian).
set -euo pipefail

packages=(cmake ninja-build g++ clang clang-format libclang-rt-14-dev
          libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev
          util-linux  # setpriv: the port tests run as another user too
          libpng-dev  # the bitmaps as PNG files
          libx11-6 xvfb  # the about box and property page; their tests on a virtual display
          pkg-config  # the install test builds a program with it, as the README shows
          libpcap-dev  # monitor --format pcap and replay write and read captures with it
          tshark  # the capture tests read the captures as Wireshark does
          pybind11-dev python3-dev python3-pytest)  # the Python module and its tests
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  # Through env: sudo drops the caller's environment, and tshark asks a question otherwise.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
