#!/usr/bin/env bash
# Builds the Windows module (build-win/, cmake/mingw-w64.cmake) and checks it:
#   - Quenlo.ocx exists and exports exactly DllCanUnloadNow, DllGetClassObject,
#     DllRegisterServer and DllUnregisterServer
#   - it imports system DLLs only (the C++ runtime is linked in)
#   - under Wine, in a fresh prefix of its own, load_check loads it and checks its entry points,
#     type library and resources (tests/wine/load_check.cpp); regsvr32 registers it and
#     registration_check reads the keys back, regsvr32 /u removes every one of them; the unit
#     tests of the platform services run against their Windows files (win_unit_tests), the
#     serial port's against an echo (tests/wine/echo_pty.py) and the simulated adapter (the
#     Linux build's `quenlo sim`, from QUENLO_BUILD_DIR, default build/; one of them hangs
#     up), each on a pseudo-terminal mapped to a COM port; and the control on the simulated adapter, run by a
#     host's message loop (tests/wine/control_check.cpp), also on ports aliased to an rfc2217://
#     URL (ser2net), by the host and by the user's registry value, which a script uses too
#     (tests/wine/remote.js)
#   - the control in a container, on a virtual display (Xvfb): its persistence, its about box,
#     its property page and the system's property frame, its extent, drawing and verbs under a
#     site that designs or runs (tests/wine/container_check.cpp)
#   - the script host the Windows tests run scripts through passes its own tests
#     (tests/wine/scripthost_test.sh, in a prefix of its own)
#   - the object a Windows host gets for the control answers a C++ host and JScript and
#     VBScript programs as the control does (tests/wine/bridge_test.sh, in a prefix of its own)
#   - JScript and VBScript programs drive the control on the simulated adapter, registered by
#     regsvr32 (tests/wine/adapter_scripts_test.sh, in a prefix of its own, with the Linux
#     build's quenlo sim and master_sim), and the rate at which messages reach a JScript
#     handler at 921600 baud is measured and printed (its --measure)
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
sim_pids=()
cleanup() {
  # The server first: a pseudo-terminal that Wine opened may have become its controlling
  # terminal, and the far end closing it would hang the server up.
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  for pid in "${sim_pids[@]}" ${ECHO_PTY_PID:-} ${xvfb_pid:-}; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$prefix"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# No display, and no offer to install Mono or Gecko: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed in $prefix"

# The far ends of the serial tests. A port is mapped in the registry, which the server reads
# when it starts (a symlink in dosdevices alone opens, but is not listed as a port).
map_port() {
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$1" /d "$2" /f >/dev/null ||
    fail "could not map COM$1 to $2"
}
# The echo ends when its input does, at the latest when this script does.
coproc ECHO_PTY { exec python3 tests/wine/echo_pty.py; }
read -r echo_path <&"${ECHO_PTY[0]}" || fail "the echo's pseudo-terminal did not start"
map_port 8 "$echo_path"
export QUENLO_WINE_ECHO_PORT=8
quenlo_linux=${QUENLO_BUILD_DIR:-build}/tools/quenlo/quenlo
# start_sim N [OPTIONS]: the Linux build's simulated adapter on COMn.
start_sim() {
  local number=$1 out path
  shift
  exec {out}< <(exec "$quenlo_linux" sim "$@" 2>>"$build/wine_sim.log")
  sim_pids+=($!)
  read -r path <&"$out" || fail "quenlo sim $* did not start ($build/wine_sim.log)"
  map_port "$number" "$path"
}
if [ -x "$quenlo_linux" ]; then
  : >"$build/wine_sim.log"
  start_sim 7
  # One that goes away as an unplugged adapter does, a second after its handshake.
  start_sim 9 --hang-up-after 1s
  export QUENLO_WINE_SIM_PORT=7 QUENLO_WINE_HANGUP_PORT=9
  # Another one served by ser2net with RFC 2217 on a free port of the loopback, for the control
  # on an rfc2217:// URL (through Winsock; Wine shares the machine's network).
  if [ -x /usr/sbin/ser2net ]; then
    exec {remote_out}< <(exec "$quenlo_linux" sim 2>>"$build/wine_sim.log")
    sim_pids+=($!)
    read -r remote_path <&"$remote_out" || fail "quenlo sim did not start ($build/wine_sim.log)"
    remote_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    printf '%%YAML 1.1\n---\nconnection: &quenlo\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%s\n  connector: serialdev,%s,115200n81,local\n' \
      "$remote_port" "$remote_path" >"$prefix/ser2net.yaml"
    /usr/sbin/ser2net -n -u -c "$prefix/ser2net.yaml" >>"$build/wine_ser2net.log" 2>&1 &
    sim_pids+=($!)
    for _ in $(seq 100); do
      grep -q "0100007F:$(printf %04X "$remote_port") 00000000:0000 0A" /proc/net/tcp && break
      sleep 0.05
    done
    export QUENLO_WINE_RFC2217_URL="rfc2217://127.0.0.1:$remote_port"
  else
    echo "build_check: no /usr/sbin/ser2net (Debian package ser2net): the rfc2217:// case is skipped"
  fi
else
  echo "build_check: no $quenlo_linux (set QUENLO_BUILD_DIR to the Linux build):" \
    "the cases on the simulated adapter are skipped"
fi
# The server again, to read the ports. When a far end hangs up a pseudo-terminal that became
# its controlling terminal, it dumps its objects on its error output: that goes to a log.
wineserver -k
wineserver -w
wineserver 2>"$build/wine_server.log"
module_w=$(winepath -w "$module" 2>/dev/null)
if ! wine "$build/load_check.exe" "$module_w"; then
  fail "load_check found faults in $module (the lines above)"
fi
# Registration into the prefix's registry by the system's tool, read back by the system's own
# functions; unregistration leaves HKEY_CLASSES_ROOT as it found it, key for key.
wine reg export HKCR "$prefix/classes-before.reg" /y >/dev/null || fail "cannot export HKCR"
wine regsvr32 /s "$module_w" || fail "regsvr32 $module failed"
wine "$build/registration_check.exe" registered "$module_w" ||
  fail "regsvr32 left faults in the registry (the lines above)"
wine regsvr32 /u /s "$module_w" || fail "regsvr32 /u $module failed"
wine "$build/registration_check.exe" unregistered "$module_w" ||
  fail "regsvr32 /u left faults in the registry (the lines above)"
wine reg export HKCR "$prefix/classes-after.reg" /y >/dev/null || fail "cannot export HKCR"
if ! cmp -s "$prefix/classes-before.reg" "$prefix/classes-after.reg"; then
  diff <(iconv -f UTF-16 -t UTF-8 "$prefix/classes-before.reg") \
    <(iconv -f UTF-16 -t UTF-8 "$prefix/classes-after.reg") | head -40 >&2 || true
  fail "unregistration left HKEY_CLASSES_ROOT changed (the lines above)"
fi
# All but the check that error texts are strerror's: here they are the system's
# (Win32ErrorText in platform_win32_test.cpp).
if ! wine "$build/win_unit_tests.exe" --gtest_brief=1 \
  --gtest_filter=-PlatformErrorText.IsStrerrorText; then
  fail "the unit tests of the Windows platform files failed (the lines above)"
fi
# The control itself on the simulated adapter, run by a host's own message loop.
if [ -n "${QUENLO_WINE_SIM_PORT:-}" ] &&
  ! wine "$build/control_check.exe" 7 ${QUENLO_WINE_RFC2217_URL:-}; then
  fail "the control on the simulated adapter failed (the lines above)"
fi
# The control in a container (tests/wine/container_check.cpp): its dialogs need a display, a
# virtual one that says its number once it accepts clients. The server again, so that every
# process of the prefix, the desktop's included, starts on that display.
exec {xvfb_out}< <(exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 -noreset 2>/dev/null)
xvfb_pid=$!
read -r xvfb_display <&"$xvfb_out" || fail "Xvfb did not start (Debian package xvfb)"
wineserver -k
wineserver -w
DISPLAY=":$xvfb_display" wine regsvr32 /s "$module_w" || fail "regsvr32 $module failed"
if ! DISPLAY=":$xvfb_display" wine "$build/container_check.exe" ${QUENLO_WINE_SIM_PORT:-}; then
  fail "the control in a container failed (the lines above)"
fi
# A script on the adapter ser2net serves with nothing but ComPort = N: N aliased to the URL by
# the user's registry value, set as the README says (`reg add`), and a value that is no URL on
# another number (tests/wine/remote.js; the module is registered from the container's step).
if [ -n "${QUENLO_WINE_RFC2217_URL:-}" ]; then
  aliases='HKCU\Software\Morvane\Quenlo\Ports'
  wine reg add "$aliases" /v COM242 /d "$QUENLO_WINE_RFC2217_URL" /f >/dev/null &&
    wine reg add "$aliases" /v COM243 /d host:2000 /f >/dev/null ||
    fail "could not set the port aliases under $aliases"
  status=0
  wine "$build/tests/wine/scripthost.exe" "$(winepath -w tests/wine/remote.js)" 242 243 |
    tee "$prefix/remote.out" || status=$?
  ok=$(grep -c '^ok   ' "$prefix/remote.out" || true)
  if ((status != 0)) || grep -q '^FAIL ' "$prefix/remote.out" ||
    ! grep -qx "remote.js: $ok cases, 0 failed" "$prefix/remote.out"; then
    fail "the script on a port aliased in the registry failed (exit $status, the lines above)"
  fi
  wine reg delete "$aliases" /f >/dev/null || fail "could not remove $aliases"
fi
if ! ./tests/wine/scripthost_test.sh "$build/tests/wine"; then
  fail "the script host's tests failed (the lines above)"
fi
if ! ./tests/wine/bridge_test.sh "$build"; then
  fail "the automation object's tests failed (the lines above)"
fi
if [ -x "$quenlo_linux" ] && [ -x "${QUENLO_BUILD_DIR:-build}/tests/master_sim" ]; then
  if ! ./tests/wine/adapter_scripts_test.sh "$build"; then
    fail "the scripts on the simulated adapter failed (the lines above)"
  fi
  ./tests/wine/adapter_scripts_test.sh "$build" --measure ||
    fail "the measure of the messages reaching a JScript handler failed (the lines above)"
else
  echo "build_check: no quenlo and tests/master_sim in ${QUENLO_BUILD_DIR:-build}/ (the Linux" \
    "build with its tests): the scripts on the simulated adapter are skipped"
fi
echo "build_check: $module: $(stat -c %s "$module") bytes, imports $(echo $imports | tr ' ' ',')"
