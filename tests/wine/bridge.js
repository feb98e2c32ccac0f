// The control as a JScript program sees it, through scripthost.exe under Wine, without an
// adapter: created by its ProgID, properties read and set with the control's rules, methods
// with omitted optional arguments, and the control's errors as e.number and e.description.
// tests/wine/bridge_test.sh runs it after registering the module and listing COM7 as a port.
//
// One line per case, "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary; the exit
// status is the number of failures.
var failed = 0;
var total = 0;

function hex(n) { return '0x' + (n >>> 0).toString(16).toUpperCase(); }

// What f throws, as "0xNUMBER description" (JScript leaves the description of the automation
// errors it maps itself empty), or "no error".
function thrown(f) {
  try {
    f();
    return 'no error';
  } catch (e) {
    return hex(e.number) + (e.description ? ' ' + e.description : '');
  }
}

var c = new ActiveXObject('Quenlo.QuenloCtrl.1');

// Sets a property, then reads it back.
function put(name, value) {
  c[name] = value;
  return c[name];
}

// No comma after the last case: JScript would count an empty one.
var cases = [
  ['created by its ProgID', function() { return typeof c; }, 'object'],
  ['BaudRate fresh', function() { return c.BaudRate; }, 115200],
  ['ComPort fresh', function() { return c.ComPort; }, 1],
  ['Enabled fresh', function() { return c.Enabled; }, false],
  ['DeviceType fresh', function() { return c.DeviceType; }, 0],
  ['DeviceVersion fresh', function() { return c.DeviceVersion; }, 0],
  // A speed the adapter cannot use is refused and the old one kept, as on Linux.
  ['BaudRate = 9600 keeps 115200', function() { return put('BaudRate', 9600); }, 115200],
  ['BaudRate = 921600', function() { return put('BaudRate', 921600); }, 921600],
  ['BaudRate = "460800", a string', function() { return put('BaudRate', '460800'); }, 460800],
  ['names are case-blind', function() { return c.baudrate + ' ' + c.BAUDRATE; }, '460800 460800'],
  ['ComPort = 300 keeps its low byte', function() { return put('ComPort', 300); }, 44],
  ['AckDetect = true', function() { return put('AckDetect', true); }, true],
  ['AckDetect = 0', function() { return put('AckDetect', 0); }, false],
  [
    'Len is read-only: the control\'s error',
    function() { return thrown(function() { c.Len = 3; }); },
    '0x800A017F Set not supported (read-only property)'
  ],
  [
    'ComPort = "abc": type mismatch',
    function() { return thrown(function() { c.ComPort = 'abc'; }); }, '0x80020005'
  ],
  [
    'ComPort = 70000: overflow', function() { return thrown(function() { c.ComPort = 70000; }); },
    '0x8002000A'
  ],
  [
    'Request without its length: not optional',
    function() { return thrown(function() { c.Request(0xA1); }); }, '0x8002000F'
  ],
  [
    'an unknown method',
    function() { return thrown(function() { c.NoSuchMethod(1); }).slice(0, 10); }, '0x800A01B6'
  ],
  [
    'Enabled = true with ComPort 0 stays false',
    function() {
      c.ComPort = 0;
      return put('Enabled', true);
    },
    false
  ],
  // The code is the control's facility with the system's error; the text is the system's, which
  // depends on the error the port gives, so the case checks that there is one.
  [
    'Enabled = true on a port that is not there: the control\'s code and text',
    function() {
      c.ComPort = 44;
      var got = 'no error';
      try {
        c.Enabled = true;
      } catch (e) {
        got = hex(e.number & 0xFFFF0000) + (e.description ? ' with a text' : ' without a text');
      }
      return got + ', Enabled ' + c.Enabled;
    },
    '0x800A0000 with a text, Enabled false'
  ],
  [
    'Transmit without a connection, two of four arguments',
    function() {
      return c.Transmit(0xA0, [1, 2, 3]);
    },
    false
  ],
  ['Transmit, Length given',
   function() {
     return c.Transmit(0xA0, [1, 2, 3], 2);
   },
   false],
  ['Request, both optional arguments omitted', function() { return c.Request(0xA1, 2); }, false],
  ['ResetBus', function() { return typeof c.ResetBus(); }, 'undefined'],
  // An array of variants, lower bound 0, one port number each (COM1 is there when the machine
  // has a first serial port).
  [
    'ComPortList through VBArray',
    function() {
      var list = new VBArray(c.ComPortList);
      var ports = list.toArray();
      var seven = 0;
      for (var i = 0; i < ports.length; i++)
        if (ports[i] === 7) seven++;
      return list.dimensions() + ' ' + list.lbound() + ' ' + (list.ubound() === ports.length - 1) +
          ' COM7 ' + seven;
    },
    '1 0 true COM7 1'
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
WScript.Echo('bridge.js: ' + total + ' cases, ' + failed + ' failed');
WScript.Quit(failed);
