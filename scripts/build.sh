#!/usr/bin/env bash
# Configures and builds quenlo into build/ (or $QUENLO_BUILD_DIR), saying what it does as it goes.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QUENLO_BUILD_DIR:-build}
echo "build: configuring $build_dir/" >&2
# The default configuration (CMakePresets.json), in build_dir.
cmake --preset default -B "$build_dir" -DCMAKE_BUILD_TYPE=${QUENLO_BUILD_TYPE:-RelWithDebInfo} \
  -DQUENLO_WERROR=${QUENLO_WERROR:-OFF} "$@" >/dev/null
echo "build: compiling in $build_dir/ (a minute or so the first time)" >&2
# On a terminal ninja keeps one line that counts the steps; into a log it writes one per step.
NINJA_STATUS=${NINJA_STATUS:-"[%f/%t] "} ninja -C "$build_dir"
echo "build: done; the command is $build_dir/tools/quenlo/quenlo" >&2
