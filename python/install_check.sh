#!/usr/bin/env bash
# The module as a user installs it: pip install . and cmake --install, each into a fresh
# virtual environment that sees the system's packages (pybind11, setuptools), then imported
# and used from there, with nothing on PYTHONPATH. install_check.sh BUILD SOURCE PYTHON
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
python=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset PYTHONPATH
export PIP_NO_INDEX=1 PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1

check() {
  (cd "$work" && "$1/bin/python" - "$1" <<'PY'
import inspect
import pathlib
import sys

import quenlo

venv = pathlib.Path(sys.argv[1]).resolve()
module = pathlib.Path(quenlo.__file__).resolve()
assert venv in module.parents, f"{module} is not in {venv}"
assert (module.parent / "quenlo.pyi").is_file(), "the stubs are beside the module"
assert (module.parent / "quenlo-stubs" / "__init__.pyi").is_file(), "and a stub package"
assert str(inspect.signature(quenlo.Control.read)) == \
    "(self, /, addr7, n, register=None, *, timeout=None)"
with quenlo.Simulator(traffic=False) as sim, quenlo.Control(device=sim.path) as control:
    control.open(timeout=30)
    assert control.read(0x48, 2, register=0x07) == b"\x5a\x17"
PY
  )
  # mypy finds the stubs the install put there, from a folder with nothing of the module.
  if command -v mypy >/dev/null; then
    (cd "$work" && mypy --python-executable "$1/bin/python" --strict --no-incremental \
      --cache-dir=/dev/null "$source_dir/python/typed/sample.py")
  fi
}

"$python" -m venv --system-site-packages "$work/pip"
# The build folder of this build: pip builds nothing again, it packs what CMake made.
QUENLO_CMAKE_BUILD_DIR="$build" "$work/pip/bin/python" -m pip install --quiet \
  --no-build-isolation --no-deps "$source_dir"
check "$work/pip"

"$python" -m venv --system-site-packages "$work/cmake"
cmake --install "$build" --component python --prefix "$work/cmake" >/dev/null
check "$work/cmake"
echo "installed with pip and with cmake --install, and imported from each"
