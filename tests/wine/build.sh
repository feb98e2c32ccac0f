#!/usr/bin/env bash
# Builds the Windows test tools with mingw-w64 into OUT (default: build-wine/ in the checkout):
#   scripthost.exe  the script host the Windows tests run JScript and VBScript through
#   eventsource.dll a small in-process COM server with events, for the host's own tests
# The host imports system DLLs only (libstdc++ and libgcc are linked in), so it runs in any
# fresh WINEPREFIX or on Windows as it is.
#
# Hooking it into a build: run `tests/wine/build.sh DIR` from CMake or CI, for instance
#   add_custom_target(wine_tools ALL COMMAND ${CMAKE_SOURCE_DIR}/tests/wine/build.sh
#                     ${CMAKE_BINARY_DIR}/wine)
# and then tests/wine/scripthost_test.sh DIR. Only the mingw-w64 and widl packages are needed
# (scripts/setup.sh names them); CXX, WIDL and WINDRES override the tools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../build-wine}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cxx=${CXX_MINGW:-x86_64-w64-mingw32-g++-posix}
widl=${WIDL:-x86_64-w64-mingw32-widl}
windres=${WINDRES:-x86_64-w64-mingw32-windres}
# oaidl.idl and friends come with libwine-dev; stdole2.tlb with wine64.
idl_dir=${WINE_IDL_DIR:-$(dirname "$(find /usr/include/wine -name oaidl.idl -print -quit)")}
tlb_dir=${WINE_TLB_DIR:-$(dirname "$(find /usr/lib -path '*x86_64-windows*' -name stdole2.tlb \
  -print -quit)")}
flags=(-std=c++20 -O2 -s -Wall -Wextra -Wpedantic -Werror -static -municode)
libs=(-lole32 -loleaut32 -luuid -luser32)

"$cxx" "${flags[@]}" -o "$out/scripthost.exe" "$here/scripthost.cpp" "${libs[@]}"

"$widl" --win64 -I "$idl_dir" -L "$tlb_dir" -t -o "$out/eventsource.tlb" "$here/eventsource.idl"
"$widl" --win64 -I "$idl_dir" -h -o "$out/eventsource_idl.h" "$here/eventsource.idl"
(cd "$out" && "$windres" -o eventsource_res.o "$here/eventsource.rc")
"$cxx" "${flags[@]}" -shared -I "$out" -o "$out/eventsource.dll" "$here/eventsource.cpp" \
  "$out/eventsource_res.o" "$here/eventsource.def" "${libs[@]}"
