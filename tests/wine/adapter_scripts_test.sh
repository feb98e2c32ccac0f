#!/usr/bin/env bash
# The control on the simulated adapter as JScript and VBScript programs drive it, under Wine, in
# a fresh WINEPREFIX of its own: Quenlo.ocx registered by `wine regsvr32 /s`, the scripts run
# through scripthost.exe (which sinks events and pumps while they wait), unregistered by
# `regsvr32 /u` at the end, and HKEY_CLASSES_ROOT compared key for key with what it was before.
#
# The far ends, each the Linux build's, on a pseudo-terminal mapped to a COM port:
#   COM7   quenlo sim                 bus traffic of other masters, 100 messages a second
#   COM10  quenlo sim --no-traffic    a quiet bus: the EEPROM at 0x50 for the control's master
#   COM11  master_sim                 another master reading 4 bytes at 0x53 every 50 ms, for
#                                     the control's emulated slave (tests/wine/master_sim.cpp)
# adapter.js and adapter.vbs get the port numbers as arguments, print one line per case
# ("ok   NAME" or "FAIL NAME: got ..., want ...") and a summary "FILE: N cases, F failed", and
# exit with F. The runner checks each script's exit status and lines: no FAIL, as many ok lines
# as the summary counts, and the summary's 0.
#
# --measure [MESSAGES]: instead, the rate at which messages reach a JScript I2CMessage handler
# and how many are lost (measure.js; nothing is asserted): `quenlo sim --burst MESSAGES`
# (default 20000) sends that many back to back once the control (BaudRate 921600) has
# connected, first with --pace at the line's speed, as an adapter does, then as fast as the
# pseudo-terminal takes them, which no serial line does.
#
#   tests/wine/adapter_scripts_test.sh BUILD_DIR [--measure [MESSAGES]]
#
# BUILD_DIR is a Windows build (Quenlo.ocx, tests/wine/scripthost.exe); QUENLO_BUILD_DIR the
# Linux build (default build/) with tools/quenlo/quenlo and tests/master_sim.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: adapter_scripts_test.sh BUILD_DIR [--measure [MESSAGES]]}" && pwd)
shift
measure=
if [[ ${1:-} == --measure ]]; then
  measure=${2:-20000}
  [[ $measure =~ ^[1-9][0-9]*$ ]] || { echo "adapter_scripts_test: MESSAGES: a count" >&2; exit 2; }
fi
linux=$(cd "$here/../.." && cd "${QUENLO_BUILD_DIR:-build}" && pwd)
quenlo=$linux/tools/quenlo/quenlo
master_sim=$linux/tests/master_sim

fail() {
  echo "adapter_scripts_test: $*" >&2
  exit 1
}
for file in "$build/Quenlo.ocx" "$build/tests/wine/scripthost.exe" "$quenlo" "$master_sim"; do
  [[ -f $file ]] || fail "no $file: build it first (QUENLO_BUILD_DIR names the Linux build)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/adapter-scripts.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=
pids=()
cleanup() {
  # The server first: a pseudo-terminal it opened may have become its controlling terminal.
  if [[ -d $WINEPREFIX ]]; then wineserver -k 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Z: is the root of the Linux file system in a new prefix.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed in $WINEPREFIX"

# far_end N COMMAND...: runs COMMAND, which prints its pseudo-terminal's path, and maps COMN to
# it. The ports are read when the server starts again.
far_end() {
  local number=$1 out path
  shift
  exec {out}< <(exec "$@" 2>>"$work/far_ends.log")
  pids+=($!)
  read -r path <&"$out" || fail "$* did not start: $(cat "$work/far_ends.log")"
  wine reg add 'HKLM\Software\Wine\Ports' /v "COM$number" /d "$path" /f >/dev/null ||
    fail "could not map COM$number to $path"
}
if [[ -n $measure ]]; then
  # One burst, at once: the next would come in an hour.
  far_end 12 "$quenlo" sim --pace --burst "$measure" --burst-every 3600
  far_end 13 "$quenlo" sim --burst "$measure" --burst-every 3600
else
  far_end 7 "$quenlo" sim
  far_end 10 "$quenlo" sim --no-traffic
  for ((i = 0; i < 6000; i++)); do printf 'sleep 50\nr4@0x53\n'; done >"$work/reads.txt"
  far_end 11 "$master_sim" "$work/reads.txt"
fi
wineserver -k 2>/dev/null || true

module=$(windows_path "$build/Quenlo.ocx")
wine reg export HKCR "$work/classes-before.reg" /y >/dev/null || fail "cannot export HKCR"
wine regsvr32 /s "$module" || fail "regsvr32 /s $build/Quenlo.ocx failed"

host=$build/tests/wine/scripthost.exe
if [[ -n $measure ]]; then
  wine "$host" "$(windows_path "$here/measure.js")" 12 "$measure" "at the line's speed" ||
    fail "measure.js failed"
  wine "$host" "$(windows_path "$here/measure.js")" 13 "$measure" "unpaced" ||
    fail "measure.js failed"
else
  failed=()
  # run SCRIPT ARG...: the script's lines as they come, then the checks of its lines.
  run() {
    local script=$1 status=0
    shift
    wine "$host" "$(windows_path "$here/$script")" "$@" | tee "$work/out" || status=$?
    local ok summary
    ok=$(grep -c '^ok   ' "$work/out" || true)
    summary=$(grep -E "^$script: [0-9]+ cases, [0-9]+ failed$" "$work/out" || true)
    if ((status != 0)) || grep -q '^FAIL ' "$work/out" ||
      [[ $summary != "$script: $ok cases, 0 failed" ]]; then
      failed+=("$script (exit $status)")
    fi
  }
  run adapter.js 7 10 11
  run adapter.vbs 7 10 11
fi

wine regsvr32 /u /s "$module" || fail "regsvr32 /u /s $build/Quenlo.ocx failed"
wine reg export HKCR "$work/classes-after.reg" /y >/dev/null || fail "cannot export HKCR"
if ! cmp -s "$work/classes-before.reg" "$work/classes-after.reg"; then
  diff <(iconv -f UTF-16 -t UTF-8 "$work/classes-before.reg") \
    <(iconv -f UTF-16 -t UTF-8 "$work/classes-after.reg") | head -40 >&2 || true
  fail "regsvr32 /u left HKEY_CLASSES_ROOT changed (the lines above)"
fi
if [[ -z $measure ]] && ((${#failed[@]})); then fail "failed: ${failed[*]} (the lines above)"; fi
exit 0
