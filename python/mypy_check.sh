#!/usr/bin/env bash
# The module's type stubs as mypy reads them: python/typed/sample.py, a program that uses the
# module, type-checks under --strict, and python/typed/mistakes.py has an error on each line
# marked "# E:" and on no other. mypy_check.sh BUILD SOURCE. Exit 77 (skipped) without mypy.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
if ! command -v mypy >/dev/null; then
  echo "mypy is not installed (Debian: apt-get install mypy; scripts/setup.sh installs it):" \
    "the stubs were not checked by it"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# From a folder of its own: mypy looks for modules in the current folder first.
cd "$work"
export MYPYPATH="$build/python"
mypy --strict --no-incremental --cache-dir=/dev/null "$source_dir/python/typed/sample.py"

expected=$(grep -n '# E:' "$source_dir/python/typed/mistakes.py" | cut -d: -f1 | sort -n)
set +e
mypy --no-incremental --cache-dir=/dev/null --no-error-summary \
  "$source_dir/python/typed/mistakes.py" >"$work/out" 2>&1
code=$?
set -e
got=$(grep -o 'mistakes.py:[0-9]*: error' "$work/out" | cut -d: -f2 | sort -nu)
if [[ $code -ne 1 || "$got" != "$expected" ]]; then
  echo "mypy did not find the mistakes where they are (exit $code)"
  echo "expected errors on lines:" $expected
  echo "found them on lines:" $got
  cat "$work/out"
  exit 1
fi
echo "the stubs type-check the sample and catch the $(wc -w <<<"$expected") mistakes"
