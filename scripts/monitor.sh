#!/usr/bin/env bash
# Sets everything up, builds quenlo and monitors a bus: by default the built-in simulated
# adapter, for 20 messages. Arguments replace the default monitor options, e.g.
#   ./scripts/monitor.sh --device /dev/ttyUSB0 --baud 921600
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
build_dir=${QUENLO_BUILD_DIR:-build}
if [ $# -eq 0 ]; then set -- --simulate --count 20; fi
exec "$build_dir/tools/quenlo/quenlo" monitor "$@"
