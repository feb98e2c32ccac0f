#!/usr/bin/env bash
# Tests of scripthost.exe under Wine: a table of small JScript and VBScript files, each run
# through the host in one fresh WINEPREFIX, checking the exit status, the exact standard output
# and the one line of standard error. Events come from eventsource.dll (QuenloTest.Ticker),
# registered in that prefix; they are posted messages, so they arrive only while WScript.Sleep
# pumps, and the scripts wait for them by sleeping until a counter is reached, with a bound.
#
#   tests/wine/scripthost_test.sh [DIR]
#
# DIR holds scripthost.exe and eventsource.dll (tests/wine/build.sh DIR, or the CMake build of
# tests/wine); without DIR they are built in the temporary folder. Needs wine64 and mingw-w64
# (scripts/setup.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
started=$(date +%s%N)
work=$(mktemp -d "${TMPDIR:-/tmp}/scripthost-test.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine decodes a program's command line in the locale's character set: under C or POSIX the
# "é" of args.vbs would arrive as two other characters. The cases are written in UTF-8.
export LC_ALL=C.UTF-8
cleanup() {
  # Only this prefix's server, which this run started.
  if [[ -d $WINEPREFIX ]]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if (($# == 0)); then "$here/build.sh" "$work/bin"; fi
bin=${1:-$work/bin}
for file in scripthost.exe eventsource.dll; do
  if [[ ! -f $bin/$file ]]; then
    echo "scripthost_test: no $bin/$file: build it with tests/wine/build.sh $bin" >&2
    exit 1
  fi
done
bin=$(cd "$bin" && pwd)
cases=$work/cases
mkdir -p "$cases"

# Z: is the root of the Linux file system in a new prefix.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

wineboot -i >/dev/null 2>&1
if ! wine regsvr32 /s "$(windows_path "$bin/eventsource.dll")"; then
  echo "scripthost_test: cannot register $bin/eventsource.dll in $WINEPREFIX" >&2
  exit 1
fi

prefix_ready=$(date +%s%N)

script() { cat >"$cases/$1"; }

# --- the scripts ---------------------------------------------------------------------------

script echo.js <<'EOF'
WScript.Echo(42, -2.5, "two words", true, false);
WScript.Echo();
WScript.Echo("caf\u00e9", null, 1 / 4);
EOF
script echo.vbs <<'EOF'
WScript.Echo 42, -2.5, "two words", True, False
x = 7
WScript.Echo x, "a" & "b", Null, 1 / 4
WScript.Echo
EOF
script quit.js <<'EOF'
WScript.Echo("before");
WScript.Quit(3);
WScript.Echo("after");
EOF
script quit.vbs <<'EOF'
Sub Leave
  WScript.Quit
End Sub
WScript.Echo "before"
Leave
WScript.Echo "after"
EOF
script quit_code.vbs <<'EOF'
WScript.Quit 255
EOF
script syntax.js <<'EOF'
WScript.Echo("never runs");

var broken = ;
EOF
script syntax.vbs <<'EOF'
WScript.Echo "never runs"
If Then
EOF
script runtime.js <<'EOF'
WScript.Echo("first");
var x = 1;

noSuchFunction(x);
WScript.Echo("not reached");
EOF
script runtime.vbs <<'EOF'
WScript.Echo "first"
x = 1
y = x / 0
WScript.Echo "not reached"
EOF
script thrown.js <<'EOF'
WScript.Echo("first");
throw new Error("the test threw this");
EOF
script caught.js <<'EOF'
try { noSuchFunction(); } catch (e) { WScript.Echo("caught"); }
WScript.Echo("went on");
EOF
script args.js <<'EOF'
var a = WScript.Arguments;
WScript.Echo(a.Count(), a.length, a(0), a.Item(1), WScript.Arguments(2));
EOF
script args.vbs <<'EOF'
WScript.Echo WScript.Arguments.Count
For i = 0 To WScript.Arguments.Count - 1
  WScript.Echo i, WScript.Arguments(i)
Next
EOF
script args_missing.js <<'EOF'
WScript.Echo(WScript.Arguments.Count());
WScript.Echo(WScript.Arguments(0));
EOF
script sleep.js <<'EOF'
// Sleep never returns early; the margin is for the two clocks' resolution.
var start = new Date();
WScript.Sleep(0);
WScript.Sleep(100);
var waited = new Date() - start;
WScript.Echo(waited >= 90 ? "waited" : "returned after " + waited + " ms");
WScript.Sleep(-1);
EOF
script events.js <<'EOF'
var seen = [];
function t_Tick(index) { seen.push(index); }
var t = new ActiveXObject("QuenloTest.Ticker");
WScript.ConnectObject(t, "t_");
t.Fire(5);
WScript.Echo("before sleeping", seen.length);
for (var i = 0; i < 500 && seen.length < 5; i++) WScript.Sleep(10);
WScript.Echo("ticks", seen.join(","));
EOF
script events.vbs <<'EOF'
Dim seen
seen = ""
Sub t_Tick(index)
  seen = seen & index
End Sub
Set t = CreateObject("QuenloTest.Ticker")
WScript.ConnectObject t, "t_"
n = 3
t.Fire n
WScript.Echo "before sleeping", Len(seen)
i = 0
Do While i < 500 And Len(seen) < n
  WScript.Sleep 10
  i = i + 1
Loop
WScript.Echo "ticks", seen
EOF
script events_two.js <<'EOF'
// Two objects under two prefixes, and a connection with no handlers, which drops its events.
var a = 0, b = 0;
function a_Tick() { a++; }
function b_Tick() { b++; }
var first = new ActiveXObject("QuenloTest.Ticker");
var second = new ActiveXObject("QuenloTest.Ticker");
WScript.ConnectObject(first, "a_");
WScript.ConnectObject(first, "unheard_");
WScript.ConnectObject(second, "b_");
first.Fire(2);
second.Fire(3);
for (var i = 0; i < 500 && (a < 2 || b < 3); i++) WScript.Sleep(10);
WScript.Echo(a, b);
EOF
script events_quit.js <<'EOF'
function t_Tick(index) { if (index == 2) WScript.Quit(7); }
var t = new ActiveXObject("QuenloTest.Ticker");
WScript.ConnectObject(t, "t_");
t.Fire(3);
for (var i = 0; i < 500; i++) WScript.Sleep(10);
WScript.Echo("not reached");
EOF
script events_error.vbs <<'EOF'
Sub t_Tick(index)
  If index = 2 Then x = 1 / 0
End Sub
Set t = CreateObject("QuenloTest.Ticker")
WScript.ConnectObject t, "t_"
t.Fire 3
For i = 1 To 500
  WScript.Sleep 10
Next
WScript.Echo "not reached"
EOF
script connect_no_events.js <<'EOF'
WScript.ConnectObject(WScript.Arguments, "x_");
EOF
printf 'WScript.Echo("never runs");\n' >"$cases/script.txt"

# --- the table -----------------------------------------------------------------------------
# case SCRIPT EXIT STDOUT STDERR [ARG...]
#   STDOUT: the exact output, lines separated by \n ('' for none)
#   STDERR: a regular expression for its one line ('' for no output)

failed=0
total=0
case_() {
  local name=$1 want_exit=$2 want_out=$3 want_err=$4 got_exit=0
  shift 4
  total=$((total + 1))
  (cd "$cases" && wine "$bin/scripthost.exe" ${name:+"$name"} "$@" >"$work/out" 2>"$work/err") ||
    got_exit=$?
  local problems=()
  [[ $got_exit == "$want_exit" ]] || problems+=("exit $got_exit, wanted $want_exit")
  cmp -s "$work/out" <(if [[ -n $want_out ]]; then printf '%s\n' "$want_out"; fi) ||
    problems+=("stdout differs: wanted [$want_out]")
  if [[ -z $want_err ]]; then
    [[ ! -s $work/err ]] || problems+=("stderr should be empty")
  elif [[ $(wc -l <"$work/err") != 1 ]] || ! grep -qxE -- "$want_err" "$work/err"; then
    problems+=("stderr should be one line matching /$want_err/")
  fi
  if ((${#problems[@]})); then
    failed=$((failed + 1))
    echo "FAIL ${name:-(no script)} $*: $(IFS=';'; echo "${problems[*]}")"
    sed 's/^/  stdout| /' "$work/out"
    sed 's/^/  stderr| /' "$work/err"
  else
    echo "ok   ${name:-(no script)} $*"
  fi
}

case_ echo.js 0 $'42 -2.5 two words True False\n\ncafé null 0.25' ''
case_ echo.vbs 0 $'42 -2.5 two words True False\n7 ab null 0.25\n' ''
case_ quit.js 3 'before' ''
case_ quit.vbs 0 'before' ''
case_ quit_code.vbs 255 '' ''
case_ syntax.js 1 '' 'syntax\.js:3: .+'
case_ syntax.vbs 1 '' 'syntax\.vbs:2: .+'
case_ runtime.js 1 'first' 'runtime\.js:4: .+'
case_ runtime.vbs 1 'first' 'runtime\.vbs:3: .+'
case_ thrown.js 1 'first' 'thrown\.js:2: the test threw this'
case_ caught.js 0 $'caught\nwent on' ''
case_ args.js 0 '3 3 one two words 3' '' one 'two words' 3
case_ args.vbs 0 $'2\n0 -x\n1 é' '' -x é
case_ args_missing.js 1 '0' 'args_missing\.js:2: Arguments: no argument 0 \(there are 0\)'
case_ sleep.js 1 'waited' 'sleep\.js:7: Sleep: give the time in milliseconds'
case_ events.js 0 $'before sleeping 0\nticks 1,2,3,4,5' ''
case_ events.vbs 0 $'before sleeping 0\nticks 123' ''
case_ events_two.js 0 '2 3' ''
case_ events_quit.js 7 '' ''
case_ events_error.vbs 1 '' 'events_error\.vbs:2: .+'
case_ connect_no_events.js 1 '' 'connect_no_events\.js:1: ConnectObject: the object does not say .+'
case_ '' 2 '' 'scripthost: usage: .+'
case_ missing.js 2 '' 'scripthost: cannot read missing\.js: .+'
case_ script.txt 2 '' 'scripthost: script\.txt: not a script: .+'
# Last, as it takes the JScript engine's ProgID out of this prefix.
wine reg delete 'HKCR\JScript' /f >/dev/null 2>&1
case_ echo.js 2 '' 'scripthost: cannot start the JScript engine, is it installed\? .+'

now=$(date +%s%N)
echo "scripthost_test: $((total - failed))/$total cases passed in $(((now - started) / 1000000)) ms" \
  "(build and prefix $(((prefix_ready - started) / 1000000)) ms," \
  "cases $(((now - prefix_ready) / 1000000)) ms)"
((failed == 0))
