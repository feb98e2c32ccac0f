#!/usr/bin/env bash
# Builds the Windows module (build-win/, cmake/mingw-w64.cmake) and checks it:
#   - Quenlo.ocx exists and exports exactly DllCanUnloadNow, DllGetClassObject,
#     DllRegisterServer and DllUnregisterServer
#   - it imports system DLLs only (the C++ runtime is linked in)
#   - under Wine, in a fresh prefix of its own, load_check loads it and checks its entry points,
#     type library and resources (tests/wine/load_check.cpp), and the unit tests of the platform
#     services run against their Windows files (win_unit_tests)
#   - the script host the Windows tests run scripts through passes its own tests
#     (tests/wine/scripthost_test.sh, in a prefix of its own)
#   - the object a Windows host gets for the control answers a C++ host and JScript and
#     VBScript programs as the control does (tests/wine/bridge_test.sh, in a prefix of its own)
# Usage: tests/wine/build_check.sh [BUILD_DIR]   (default build-win)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build-win}
objdump=x86_64-w64-mingw32-objdump

fail() {
  echo "build_check: $*" >&2
  exit 1
}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja --toolchain cmake/mingw-w64.cmake -DQUENLO_WERROR=ON \
    >/dev/null
fi
cmake --build "$build" >/dev/null || cmake --build "$build"
module="$build/Quenlo.ocx"
[ -f "$module" ] || fail "$module was not built"

dump=$("$objdump" -p "$module")
# The names of objdump's "[Ordinal/Name Pointer] Table", up to the blank line that ends it.
exports=$(printf '%s\n' "$dump" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ {t = 1; next}
       t && /^\t\[/ {print $NF}
       t && /^$/ {t = 0}' |
  sort | tr '\n' ' ')
want="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer "
[ "$exports" = "$want" ] || fail "$module exports '$exports'; it must export exactly '$want'"

# The DLLs of Windows itself; anything else (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll, ...) would have to be installed beside the module.
system_dlls=" advapi32.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll ntdll.dll \
ole32.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll version.dll ws2_32.dll "
imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
for dll in $imports; do
  case "$system_dlls" in
    *" $dll "*) ;;
    *) fail "$module imports $dll, which is not part of Windows: link it statically" ;;
  esac
done

# A fresh prefix: nothing registered, nothing left by an earlier run.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/quenlo-wine.XXXXXX")
cleanup() {
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No display, and no offer to install Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed in $prefix"
if ! wine "$build/load_check.exe" "$(winepath -w "$module" 2>/dev/null)"; then
  fail "load_check found faults in $module (the lines above)"
fi
# All but the check that error texts are strerror's: here they are the system's
# (Win32ErrorText in platform_win32_test.cpp).
if ! wine "$build/win_unit_tests.exe" --gtest_brief=1 \
  --gtest_filter=-PlatformErrorText.IsStrerrorText; then
  fail "the unit tests of the Windows platform files failed (the lines above)"
fi
if ! ./tests/wine/scripthost_test.sh "$build/tests/wine"; then
  fail "the script host's tests failed (the lines above)"
fi
if ! ./tests/wine/bridge_test.sh "$build"; then
  fail "the automation object's tests failed (the lines above)"
fi
echo "build_check: $module: $(stat -c %s "$module") bytes, imports $(echo $imports | tr ' ' ',')"
