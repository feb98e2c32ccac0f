#!/usr/bin/env bash
# Configures and builds quenlo into build/ (or $QUENLO_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QUENLO_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${QUENLO_BUILD_TYPE:-RelWithDebInfo} \
  -DQUENLO_WERROR=${QUENLO_WERROR:-OFF} "$@" >/dev/null
ninja -C "$build_dir" >/dev/null || ninja -C "$build_dir"
