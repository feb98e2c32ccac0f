// The control on the simulated adapter as a JScript program drives it, through scripthost.exe
// under Wine: created by its ProgID, connected, its events sunk with WScript.ConnectObject, the
// message read inside the I2CMessage handler, the EEPROM written and read back, a trigger
// match, an emulated slave that another master reads, and the control's errors as e.number and
// e.description. tests/wine/adapter_scripts_test.sh runs it with three ports: one with bus
// traffic, a quiet one and one whose other master reads 4 bytes at 0x53 every 50 ms.
//
// JScript arrays reach a method as an object, which the control refuses, so the arrays it takes
// come from Scripting.Dictionary's Items (an array of variants); the arrays it gives are read
// through VBArray. Every wait pumps (WScript.Sleep) until its condition holds, with a bound.
//
// One line per case, "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary; the exit
// status is the number of failures.
var failed = 0;
var total = 0;
var trafficPort = Number(WScript.Arguments(0));
var quietPort = Number(WScript.Arguments(1));
var masterPort = Number(WScript.Arguments(2));
var kBoundMs = 15000;

function hex(n) { return '0x' + (n >>> 0).toString(16).toUpperCase(); }
function bytes(list) {
  var out = [];
  for (var i = 0; i < list.length; i++) out.push((list[i] < 16 ? '0' : '') + list[i].toString(16));
  return out.join(' ').toUpperCase();
}

// Pumps until done() holds or the bound passes; whether it holds.
function waitUntil(done) {
  for (var waited = 0; !done() && waited < kBoundMs; waited += 10) WScript.Sleep(10);
  return done();
}

// An array of variants, as the control takes it.
function safeArray(list) {
  var d = new ActiveXObject('Scripting.Dictionary');
  for (var i = 0; i < list.length; i++) d.Add(i, list[i]);
  return d.Items();
}
function list(array) { return new VBArray(array).toArray(); }

// What f throws, as "0xNUMBER", with " text" when it has a description, or "no error".
function thrown(f) {
  try {
    f();
    return 'no error';
  } catch (e) {
    return hex(e.number) + (e.description ? ' text' : '');
  }
}

// The traffic port's control: its events, and each message checked inside the handler.
var c = new ActiveXObject('Quenlo.QuenloCtrl.1');
var statuses = [];
var messages = 0;
var inconsistent = [];
function c_Status(status) { statuses.push(status); }
function c_I2CMessage(address) {
  messages++;
  var input = list(c.Input);
  var acks = list(c.Acks);
  var problem = '';
  if (c.Address !== address) problem += ' Address ' + c.Address;
  if (input.length !== c.Len) problem += ' Input has ' + input.length + ' of Len ' + c.Len;
  if (input[0] !== address) problem += ' Input[0] ' + input[0];
  if (acks.length !== c.Len) problem += ' Acks has ' + acks.length;
  if (c.Transmitted) problem += ' Transmitted';
  if (c.OverRun) problem += ' OverRun';
  if (problem && inconsistent.length < 3) inconsistent.push(hex(address) + ':' + problem);
}

// The quiet port's: the control's own transfers and the trigger.
var q = new ActiveXObject('Quenlo.QuenloCtrl.1');
var quietStatuses = 0;
var own = [];
var triggers = [];
function q_Status() { quietStatuses++; }
function q_I2CMessage(address) {
  if (q.Transmitted) own.push(bytes(list(q.Input)));
}
// The time is a DATE, which Wine's JScript cannot read; adapter.vbs reads it.
function q_Trigger(time, direction) { triggers.push(direction); }
// Transfers, then waits for their reports; the bytes of each.
function transfers(run, count) {
  own = [];
  run();
  waitUntil(function() { return own.length >= count; });
  return own.join(', ');
}

// The slave port's: the other master's reads of the emulated slave.
var m = new ActiveXObject('Quenlo.QuenloCtrl.1');
var masterStatuses = 0;
var slaveEvents = [];
var slaveReads = [];
function m_Status() { masterStatuses++; }
function m_Slave(slave, address, request) {
  if (slaveEvents.length < 1) slaveEvents.push(slave + ' ' + address + ' ' + request);
}
function m_I2CMessage(address) {
  if (address === 0xA7 && m.Len > 1 && !m.Transmitted) slaveReads.push(bytes(list(m.Input)));
}

WScript.ConnectObject(c, 'c_');
WScript.ConnectObject(q, 'q_');
WScript.ConnectObject(m, 'm_');

function connect(control, port, heard) {
  control.ComPort = port;
  control.BaudRate = 921600;
  control.Enabled = true;
  waitUntil(function() { return heard() > 0; });
  return control.Enabled + ' ' + control.DeviceType;
}

// No comma after the last case: JScript would count an empty one.
var cases = [
  ['created by its ProgID', function() { return typeof c; }, 'object'],
  [
    'ComPortList through VBArray names the three ports',
    function() {
      var ports = list(c.ComPortList);
      var named = [];
      for (var i = 0; i < ports.length; i++) {
        if (ports[i] === trafficPort || ports[i] === quietPort || ports[i] === masterPort) {
          named.push(ports[i]);
        }
      }
      return named.length === 3;
    },
    true
  ],
  [
    'ComPort, BaudRate, AckDetect, then Enabled',
    function() {
      c.ComPort = trafficPort;
      c.BaudRate = 921600;
      c.AckDetect = true;
      c.Enabled = true;
      return [c.ComPort === trafficPort, c.BaudRate, c.AckDetect, c.Enabled].join(' ');
    },
    'true 921600 true true'
  ],
  [
    'the Status event once connected: Status_Enabled, with the adapter known',
    function() {
      waitUntil(function() { return statuses.length > 0; });
      return statuses.join(',') + ', DeviceType ' + c.DeviceType + ', DeviceVersion ' +
          Math.round(c.DeviceVersion * 10) / 10;
    },
    '0, DeviceType 2, DeviceVersion 2.3'
  ],
  [
    'I2CMessage events from the bus, counted to 50',
    function() {
      waitUntil(function() { return messages >= 50; });
      return messages >= 50;
    },
    true
  ],
  [
    'inside each handler: Address, Len, Input, Acks, Transmitted agree',
    function() { return inconsistent.length ? inconsistent.join('; ') : 'all agree'; }, 'all agree'
  ],
  [
    'TimeStamp, a DATE: a date where JScript takes one, Wine\'s E_NOTIMPL where it does not',
    function() {
      var got;
      try {
        got = typeof c.TimeStamp;
      } catch (e) {
        got = hex(e.number);
      }
      return got === 'date' || got === '0x80004001' ? 'date or E_NOTIMPL' : got;
    },
    'date or E_NOTIMPL'
  ],
  [
    'a second control on the same port: access denied, with the system\'s text',
    function() {
      var other = new ActiveXObject('Quenlo.QuenloCtrl.1');
      other.ComPort = trafficPort;
      return thrown(function() { other.Enabled = true; }) + ', Enabled ' + other.Enabled;
    },
    '0x800A0005 text, Enabled false'
  ],
  [
    'a port that does not exist: file not found, with the system\'s text',
    function() {
      var other = new ActiveXObject('Quenlo.QuenloCtrl.1');
      other.ComPort = 200;
      return thrown(function() { other.Enabled = true; }) + ', Enabled ' + other.Enabled;
    },
    '0x800A0002 text, Enabled false'
  ],
  [
    // Input is then an empty array of 16-bit integers, which Wine's JScript cannot take
    // (E_NOTIMPL, as for a DATE); adapter.vbs reads it.
    'Enabled = false: the message properties read empty',
    function() {
      c.Enabled = false;
      return [c.Enabled, c.Len, c.Address, c.DeviceType].join(' ');
    },
    'false 0 -1 0'
  ],
  [
    'the quiet port connects',
    function() { return connect(q, quietPort, function() { return quietStatuses; }); }, 'true 2'
  ],
  [
    'Transmit of a JScript array: refused',
    function() {
      return q.Transmit(0xA0, [0x30, 1]);
    },
    false
  ],
  [
    'Transmit to the EEPROM: its report',
    function() {
      return transfers(function() {
        q.Transmit(0xA0, safeArray([0x30, 0xDE, 0xAD, 0xBE, 0xEF]));
      }, 1);
    },
    'A0 30 DE AD BE EF'
  ],
  [
    'Request reads back what was written (a register read: 4 bytes from 0x30)',
    function() { return transfers(function() { q.Request(0xA1, 0, 4, 0x30); }, 1); },
    'A1 DE AD BE EF'
  ],
  [
    'Request from where the EEPROM points',
    function() {
      return transfers(function() {
        q.Transmit(0xA0, safeArray([0x32]));
        q.Request(0xA1, 2);
      }, 2);
    },
    'A0 32, A1 BE EF'
  ],
  [
    'Transmit with a Length beyond its data: E_INVALIDARG',
    function() { return thrown(function() {
                   q.Transmit(0xA0, safeArray([1, 2, 3]), 5);
                 }); },
    '0x80070057 text'
  ],
  [
    'TriggerMatchSequence A0 00, then TriggerType OutputHighOnMatch',
    function() {
      var loaded = q.TriggerMatchSequence(safeArray([0xA0, 0x00]));
      q.TriggerType = 4;
      return loaded + ' ' + q.TriggerType;
    },
    'true 4'
  ],
  [
    'a rising Trigger for the one write that starts A0 00',
    function() {
      triggers = [];
      var sent = transfers(function() {
        q.Transmit(0xA0, safeArray([0x01, 0x00]));
        q.Transmit(0xA0, safeArray([0x00, 0x11]));
        q.Transmit(0xA0, safeArray([0x02, 0x00]));
      }, 3);
      waitUntil(function() { return triggers.length > 0; });
      // Room for a second one, which must not come; the case cannot wait for an absence.
      WScript.Sleep(100);
      return sent + ': ' + triggers.join();
    },
    'A0 01 00, A0 00 11, A0 02 00: true'
  ],
  [
    'the slave port connects',
    function() { return connect(m, masterPort, function() { return masterStatuses; }); }, 'true 2'
  ],
  [
    'SlaveConfigBuffer with a Length beyond its data: E_INVALIDARG',
    function() {
      m.Slave1Address = 0xA6;
      return thrown(function() { m.SlaveConfigBuffer(1, safeArray([1, 2]), 3); });
    },
    '0x80070057 text'
  ],
  [
    'a slave in buffer mode, read by the other master',
    function() {
      var loaded = m.SlaveConfigBuffer(1, safeArray([0x11, 0x22, 0x33, 0x44]));
      waitUntil(function() { return slaveReads.length >= 2; });
      return loaded + ', Slave ' + slaveEvents.join() + ', read ' +
          slaveReads.slice(0, 2).join(', ');
    },
    'true, Slave 1 167 false, read A7 11 22 33 44, A7 11 22 33 44'
  ],
  [
    'Enabled = false on both',
    function() {
      q.Enabled = false;
      m.Enabled = false;
      return q.Enabled + ' ' + m.Enabled;
    },
    'false false'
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
WScript.Echo('adapter.js: ' + total + ' cases, ' + failed + ' failed');
WScript.Quit(failed);
