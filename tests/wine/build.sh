#!/usr/bin/env bash
# Builds the Windows test tools with mingw-w64 into OUT (default: build-wine-tools/ in the checkout):
#   scripthost.exe  the script host the Windows tests run JScript and VBScript through
#   eventsource.dll a small in-process COM server with events, for the host's own tests
# The host imports system DLLs only (libstdc++ and libgcc are linked in), so it runs in any
# fresh WINEPREFIX or on Windows as it is.
#
# For CI without a CMake build: `tests/wine/build.sh DIR && tests/wine/scripthost_test.sh DIR`.
# In the CMake build with the mingw-w64 toolchain, tests/wine/CMakeLists.txt builds the same
# files (its top says how to hook it in). CXX_MINGW, WIDL and WINDRES override the tools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../build-wine-tools}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx=${CXX_MINGW:-x86_64-w64-mingw32-g++-posix}
widl=${WIDL:-x86_64-w64-mingw32-widl}
windres=${WINDRES:-x86_64-w64-mingw32-windres}
# oaidl.idl and friends come with libwine-dev; stdole2.tlb with wine64.
idl_dir=${WINE_IDL_DIR:-$(dirname "$(find /usr/include/wine -name oaidl.idl -print -quit)")}
tlb_dir=${WINE_TLB_DIR:-$(dirname "$(find /usr/lib -path '*x86_64-windows*' -name stdole2.tlb \
  -print -quit)")}
flags=(-std=c++20 -O2 -s -Wall -Wextra -Wpedantic -Werror -static)
libs=(-lole32 -loleaut32 -luuid -luser32)

"$cxx" "${flags[@]}" -municode -o "$out/scripthost.exe" "$here/scripthost.cpp" "${libs[@]}"

"$widl" --win64 -I "$idl_dir" -L "$tlb_dir" -t -o "$out/eventsource.tlb" "$here/eventsource.idl"
"$widl" --win64 -I "$idl_dir" -h -o "$out/eventsource_idl.h" "$here/eventsource.idl"
(cd "$out" && "$windres" -o eventsource_res.o "$here/eventsource.rc")
"$cxx" "${flags[@]}" -shared -I "$out" -o "$out/eventsource.dll" "$here/eventsource.cpp" \
  "$out/eventsource_res.o" "$here/eventsource.def" "${libs[@]}"
