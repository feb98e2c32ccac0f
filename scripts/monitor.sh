#!/usr/bin/env bash
# Sets everything up, builds quenlo and monitors a bus: by default the built-in simulated
# adapter, for 20 messages. Arguments replace the default monitor options, e.g.
#   ./scripts/monitor.sh --device /dev/ttyUSB0 --baud 921600
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# The command alone: the tests, benchmarks and Python module are the test command's.
QUENLO_BUILD_TARGETS=quenlo ./scripts/build.sh
build_dir=${QUENLO_BUILD_DIR:-build}
if [ $# -eq 0 ]; then set -- --simulate --count 20; fi
# The simulated adapter unless the options say where one is.
where=no
for arg in "$@"; do
  case $arg in
    --port | --port=* | --device | --device=* | --simulate | --settings | --settings=* | \
      -h | --help) where=yes ;;
  esac
done
if [ $where = no ]; then set -- --simulate "$@"; fi
exec "$build_dir/tools/quenlo/quenlo" monitor "$@"
