// How fast bus messages reach a JScript I2CMessage handler, and how many are lost, with the
// control at 921600 baud on `quenlo sim --burst SENT` (with --pace, at the line's speed): once
// connected, the adapter sends SENT messages back to back. The handler reads Address and Len,
// as a host does. The script waits until all SENT have come or none has for two seconds, then
// prints the figures; it asserts nothing. tests/wine/adapter_scripts_test.sh --measure runs it.
//
//   measure.js PORT SENT HOW    (HOW: how the adapter sends, for the figures' line)
var port = Number(WScript.Arguments(0));
var sent = Number(WScript.Arguments(1));
var how = WScript.Arguments(2);

var c = new ActiveXObject('Quenlo.QuenloCtrl.1');
var connected = false;
var count = 0;
var bytes = 0;
var first = 0;
var last = 0;
function c_Status(status) { connected = true; }
function c_I2CMessage(address) {
  last = new Date().getTime();
  if (count === 0) first = last;
  count++;
  if (c.Address !== address) WScript.Echo('measure.js: Address ' + c.Address + ' in ' + address);
  bytes += c.Len;
}
WScript.ConnectObject(c, 'c_');

c.ComPort = port;
c.BaudRate = 921600;
c.Enabled = true;
for (var waited = 0; !connected && waited < 15000; waited += 10) WScript.Sleep(10);
if (!connected) {
  WScript.Echo('measure.js: the control did not connect on COM' + port);
  WScript.Quit(1);
}
var quietSince = new Date().getTime();
var seen = 0;
var quietMs = 2000;
while (count < sent) {
  WScript.Sleep(10);
  var now = new Date().getTime();
  if (count !== seen) {
    seen = count;
    quietSince = now;
  } else if (now - quietSince >= quietMs) {
    break;
  }
}
c.Enabled = false;
var ms = last - first;
WScript.Echo(
    'measure.js: ' + sent + ' messages back to back, ' + how + ', at ' + c.BaudRate +
    ' baud: ' + count + ' reached the handler (' + bytes + ' bytes), ' + (sent - count) +
    ' lost; first to last ' + ms + ' ms, ' + (ms > 0 ? Math.round((count - 1) * 1000 / ms) : 0) +
    ' messages/s');
