// The control's events in JScript, through the object a Windows host gets and scripthost.exe's
// ConnectObject, under Wine and without an adapter: QuenloTest.ControlEvents
// (tests/wine/bridge_events.cpp) raises them through the control's own Fire functions from a
// posted message, so they arrive while the script pumps (WScript.Sleep), as real ones do.
// tests/wine/bridge_test.sh runs it after registering the module and bridge_events.dll.
//
// One line per case, "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary; the exit
// status is the number of failures.
var failed = 0;
var total = 0;
var seen = [];

var events = new ActiveXObject('QuenloTest.ControlEvents');
var c = events.Control;
var other = new ActiveXObject('QuenloTest.ControlEvents');

function c_Status(status) { seen.push('Status ' + status + ' ' + typeof status); }
function c_I2CMessage(address) { seen.push('I2CMessage ' + address); }
// The time is a DATE, which Wine's JScript cannot read (E_NOTIMPL); bridge_events.vbs reads it.
function c_Trigger(time, direction) { seen.push('Trigger ' + direction); }
function c_Slave(slave, address, request) {
  seen.push('Slave ' + slave + ' ' + address + ' ' + request);
}
function other_Status(status) { seen.push('other Status ' + status); }

// Pumps until n events were seen since the last call, with a bound; what they were.
function waitFor(n) {
  for (var i = 0; i < 1000 && seen.length < n; i++) WScript.Sleep(10);
  var got = seen.join('; ');
  seen = [];
  return got;
}

// No comma after the last case: JScript would count an empty one.
var cases = [
  [
    'ConnectObject to the control',
    function() {
      WScript.ConnectObject(c, 'c_');
      WScript.ConnectObject(other.Control, 'other_');
      return 'connected';
    },
    'connected'
  ],
  [
    'an event waits for the host to pump',
    function() {
      events.Status(1);
      var before = seen.length;
      return before + ', then ' + waitFor(1);
    },
    '0, then Status 1 number'
  ],
  [
    'I2CMessage with an address and with -1',
    function() {
      events.I2CMessage(161);
      events.I2CMessage(-1);
      return waitFor(2);
    },
    'I2CMessage 161; I2CMessage -1'
  ],
  [
    'Trigger',
    function() {
      events.Trigger(45000.5, true);
      return waitFor(1);
    },
    'Trigger true'
  ],
  [
    'Slave',
    function() {
      events.Slave(2, 161, false);
      return waitFor(1);
    },
    'Slave 2 161 false'
  ],
  [
    'events in the order raised',
    function() {
      events.Slave(1, 160, true);
      events.Status(0);
      events.I2CMessage(160);
      return waitFor(3);
    },
    'Slave 1 160 true; Status 0 number; I2CMessage 160'
  ],
  [
    'each control to its own handlers',
    function() {
      other.Status(5);
      events.Status(6);
      return waitFor(2);
    },
    'other Status 5; Status 6 number'
  ],
  [
    'a handler reads and sets the control\'s properties',
    function() {
      var inside = '';
      c_I2CMessage = function(address) {
        inside = c.BaudRate + ' ' + c.Enabled;
        c.BaudRate = 921600;
        seen.push(address);
      };
      events.I2CMessage(1);
      waitFor(1);
      return inside + ', then ' + c.BaudRate;
    },
    '115200 false, then 921600'
  ]
];

for (var i = 0; i < cases.length; i++) {
  var name = cases[i][0];
  var want = cases[i][2];
  var got;
  try {
    got = cases[i][1]();
  } catch (e) {
    got = 'thrown 0x' + (e.number >>> 0).toString(16) + ' ' + e.description;
  }
  total++;
  if (got === want) {
    WScript.Echo('ok   ' + name);
  } else {
    failed++;
    WScript.Echo('FAIL ' + name + ': got ' + got + ', want ' + want);
  }
}
WScript.Echo('bridge_events.js: ' + total + ' cases, ' + failed + ' failed');
WScript.Quit(failed);
