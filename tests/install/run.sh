#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs a program against it twice: with
# find_package and with pkg-config.
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/quenlo"
# Wireshark's extcap folder under the prefix holds the link that runs the command as its
# capture interface, with the extcap arguments alone.
extcap=$(ls -d "$work"/prefix/lib*/wireshark/extcap | head -n 1)
test -L "$extcap/quenlo-extcap"
"$extcap/quenlo-extcap" --extcap-interfaces | grep -q '^interface {value=quenlo_sim}'
cmake -S "$source_dir" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n 1)
flags=$(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs quenlo)
# shellcheck disable=SC2086
c++ "$source_dir/consumer.cpp" -o "$work/pkgconfig-consumer" $flags
"$work/pkgconfig-consumer" >/dev/null
echo "installed and consumed both ways"
