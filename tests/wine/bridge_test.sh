#!/usr/bin/env bash
# The object a Windows host gets for the control, under Wine, in a fresh WINEPREFIX of its own:
#   - bridge_check.exe, a C++ host, creates it through CoCreateInstance by CLSID and ProgID and
#     drives it by hand (tests/wine/bridge_check.cpp)
#   - bridge.js and bridge.vbs drive it from JScript and VBScript through scripthost.exe
#   - bridge_events.js and bridge_events.vbs get its events; without an adapter the control
#     raises none, so bridge_events.dll (tests/wine/bridge_events.cpp) raises them through the
#     control's own Fire functions inside the same object
# Each prints one line per case and exits with the number of failures; this script prints
# their lines and fails when one of them does.
#
# Both modules are registered by `wine regsvr32 /s` and unregistered by `regsvr32 /u /s` at the
# end, which must leave HKEY_CLASSES_ROOT as it was, key for key. COM7 is listed as a serial
# port (mapped to /dev/null, which nothing opens) so that ComPortList has a port to find.
#
#   tests/wine/bridge_test.sh BUILD_DIR
#
# BUILD_DIR is a Windows build (cmake/windows.cmake): Quenlo.ocx, bridge_check.exe and
# bridge_events.dll in it, scripthost.exe in its tests/wine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: bridge_test.sh BUILD_DIR}" && pwd)
for file in Quenlo.ocx bridge_check.exe bridge_events.dll tests/wine/scripthost.exe; do
  if [[ ! -f $build/$file ]]; then
    echo "bridge_test: no $build/$file: build $build first" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bridge-test.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
cleanup() {
  # Only this prefix's server, which this run started.
  if [[ -d $WINEPREFIX ]]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "bridge_test: $*" >&2
  exit 1
}

# Z: is the root of the Linux file system in a new prefix.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed in $WINEPREFIX"
wine reg add 'HKLM\Software\Wine\Ports' /v COM7 /d /dev/null /f >/dev/null 2>&1 ||
  fail "cannot map COM7 in $WINEPREFIX"
# The ports are listed when the server starts again.
wineserver -k 2>/dev/null || true
modules=("$(windows_path "$build/Quenlo.ocx")" "$(windows_path "$build/bridge_events.dll")")
wine reg export HKCR "$work/classes-before.reg" /y >/dev/null || fail "cannot export HKCR"
for module in "${modules[@]}"; do
  wine regsvr32 /s "$module" || fail "regsvr32 /s $module failed in $WINEPREFIX"
done

failed=()
run() {
  local name=$1
  shift
  if ! wine "$@"; then failed+=("$name"); fi
}
run bridge_check "$build/bridge_check.exe"
for script in bridge.js bridge.vbs bridge_events.js bridge_events.vbs; do
  run "$script" "$build/tests/wine/scripthost.exe" "$(windows_path "$here/$script")"
done
for module in "${modules[@]}"; do
  wine regsvr32 /u /s "$module" || failed+=("regsvr32 /u $module")
done
wine reg export HKCR "$work/classes-after.reg" /y >/dev/null || fail "cannot export HKCR"
if ! cmp -s "$work/classes-before.reg" "$work/classes-after.reg"; then
  diff <(iconv -f UTF-16 -t UTF-8 "$work/classes-before.reg") \
    <(iconv -f UTF-16 -t UTF-8 "$work/classes-after.reg") | head -40 || true
  failed+=("regsvr32 /u left HKEY_CLASSES_ROOT changed (the diff above)")
fi
((${#failed[@]} == 0)) || fail "failed: ${failed[*]} (the lines above)"
