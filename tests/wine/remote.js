// A script on an adapter another machine serves, with no code of its own for it: the port
// number is aliased to the rfc2217:// URL by the user's registry value
// (HKCU\Software\Morvane\Quenlo\Ports, set by `reg add`), so `ComPort = N` and
// `Enabled = true` connect through the URL. tests/wine/build_check.sh runs it through
// scripthost.exe with two ports: the aliased one, and one whose value is no URL.
//
// One line per case, "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary; the exit
// status is the number of failures.
var failed = 0;
var total = 0;
var aliasedPort = Number(WScript.Arguments(0));
var garbagePort = Number(WScript.Arguments(1));
var kBoundMs = 15000;

function hex(n) { return '0x' + (n >>> 0).toString(16).toUpperCase(); }
function waitUntil(done) {
  for (var waited = 0; !done() && waited < kBoundMs; waited += 10) WScript.Sleep(10);
  return done();
}
function listed(port) {
  var ports = new VBArray(c.ComPortList).toArray();
  for (var i = 0; i < ports.length; i++) {
    if (ports[i] === port) return true;
  }
  return false;
}

var c = new ActiveXObject('Quenlo.QuenloCtrl.1');
var statuses = 0;
var messages = 0;
function c_Status() { statuses++; }
function c_I2CMessage() { messages++; }
WScript.ConnectObject(c, 'c_');

// No comma after the last case: JScript would count an empty one.
var cases = [
  [
    'ComPortList names the aliased port, not the one whose value is no URL',
    function() { return listed(aliasedPort) + ' ' + listed(garbagePort); },
    'true false'
  ],
  [
    'ComPort = the aliased port, Enabled = true: connected, messages heard',
    function() {
      c.ComPort = aliasedPort;
      c.BaudRate = 921600;
      c.Enabled = true;
      waitUntil(function() { return statuses > 0 && messages >= 10; });
      var got = [c.Enabled, c.DeviceType, messages >= 10].join(' ');
      c.Enabled = false;
      return got;
    },
    'true 2 true'
  ],
  [
    'ComPort = the port whose value is no URL: the missing port error',
    function() {
      c.ComPort = garbagePort;
      try {
        c.Enabled = true;
        return 'no error';
      } catch (e) {
        return hex(e.number) + ' ' + c.Enabled;
      }
    },
    '0x800A0002 false'
  ]
];

for (var i = 0; i < cases.length; i++) {
  var name = cases[i][0];
  var want = cases[i][2];
  var got;
  try {
    got = cases[i][1]();
  } catch (e) {
    got = 'thrown ' + hex(e.number) + ' ' + e.description;
  }
  total++;
  if (got === want) {
    WScript.Echo('ok   ' + name);
  } else {
    failed++;
    WScript.Echo('FAIL ' + name + ': got ' + got + ' (' + typeof got + '), want ' + want);
  }
}
WScript.Echo('remote.js: ' + total + ' cases, ' + failed + ' failed');
WScript.Quit(failed);
