#!/usr/bin/env bash
# Configures and builds quenlo into build/ (or $QUENLO_BUILD_DIR), saying what it does as it goes.
# Builds the targets given in $QUENLO_BUILD_TARGETS (scripts/monitor.sh: the command alone), or
# everything: the library, the command, the tests, the benchmarks and the Python module.
# $QUENLO_JOBS caps the jobs ninja runs at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${QUENLO_BUILD_DIR:-build}
targets=${QUENLO_BUILD_TARGETS:-}
echo "build: configuring $build_dir/" >&2
# The default configuration (CMakePresets.json), in build_dir.
cmake --preset default -B "$build_dir" -DCMAKE_BUILD_TYPE="${QUENLO_BUILD_TYPE:-RelWithDebInfo}" \
  -DQUENLO_WERROR="${QUENLO_WERROR:-OFF}" "$@" >/dev/null
if [ -n "$targets" ]; then
  echo "build: compiling $targets in $build_dir/ (a little over two minutes on 2 cores the first time)" >&2
else
  echo "build: compiling everything in $build_dir/ (about ten minutes on 2 cores the first time)" >&2
fi
# On a terminal ninja keeps one line that counts the steps; into a log it writes one per step.
# shellcheck disable=SC2086  # the targets are words
NINJA_STATUS=${NINJA_STATUS:-"[%f/%t] "} ninja -C "$build_dir" ${QUENLO_JOBS:+-j "$QUENLO_JOBS"} $targets
echo "build: done; the command is $build_dir/tools/quenlo/quenlo" >&2
