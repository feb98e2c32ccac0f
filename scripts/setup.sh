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
          ser2net  # the rfc2217:// tests and bench/remote_rate.py serve a simulated adapter with it
          pybind11-dev python3-dev python3-pytest  # the Python module and its tests
          python3-venv python3-pip python3-setuptools  # and its installs (pip install ., venv)
          mypy)  # the Python module's type stubs checked as a user's type checker reads them
# The Windows module: the cross compilers (posix threads), widl, and Wine to test it under, with
# its IDL files and stdole2.tlb for the type library. Without their recommendations, which would
# bring a desktop's worth of packages.
windows_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine wine64 libwine-dev)

# Installs those of the packages given (after the apt-get options) that are missing.
install_missing() {
  local options=() missing=() p
  while [ $# -gt 0 ] && [ "${1#-}" != "$1" ]; do
    options+=("$1")
    shift
  done
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "setup: installing ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ -z "${updated:-}" ]; then
    $sudo apt-get update -qq
    updated=1
  fi
  # Through env: sudo drops the caller's environment, and tshark asks a question otherwise.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${options[@]}" "${missing[@]}" \
    >/dev/null
}

install_missing "${packages[@]}"
install_missing --no-install-recommends "${windows_packages[@]}"
