' The control as a VBScript program sees it, through scripthost.exe under Wine, without an
' adapter: created by its ProgID, properties read and set with the control's rules, methods with
' Array() and a Dim'd array (which comes by reference), the control's errors in Err, and the
' types of its array results. tests/wine/bridge_test.sh runs it after registering the module
' and listing COM7 as a port.
'
' One line per case, "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary; the exit
' status is the number of failures. A case that must fail runs under On Error Resume Next for
' its one statement and reads Err with Failure().
Dim failed, total
failed = 0
total = 0

' Equal values of the same type: a property must come back as the type the control gives it.
Sub Check(name, got, want)
  total = total + 1
  If VarType(got) = VarType(want) And got = want Then
    WScript.Echo "ok   " & name
  Else
    failed = failed + 1
    WScript.Echo "FAIL " & name & ": got " & got & " (" & TypeName(got) & "), want " & want & _
                 " (" & TypeName(want) & ")"
  End If
End Sub

' The error of the statement before, as "NUMBER description from SOURCE", and clears it.
Function Failure()
  If Err.Number = 0 Then
    Failure = "no error"
  Else
    Failure = Err.Number & " " & Err.Description & " from " & Err.Source
  End If
  Err.Clear
End Function

' The number alone, as text, for the errors the engine maps and describes itself.
Function FailureNumber()
  FailureNumber = CStr(Err.Number)
  Err.Clear
End Function

Set c = CreateObject("Quenlo.QuenloCtrl.1")
Check "created by its ProgID, named by its type information", TypeName(c), "_DQuenlo"
Check "BaudRate fresh", c.BaudRate, 115200
Check "ComPort fresh", c.ComPort, 1
Check "Enabled fresh", c.Enabled, False
' A speed the adapter cannot use is refused and the old one kept, as on Linux.
c.BaudRate = 9600 : Check "BaudRate = 9600 keeps 115200", c.BaudRate, 115200
c.BaudRate = 921600 : Check "BaudRate = 921600", c.BaudRate, 921600
c.baudrate = "460800" : Check "baudrate = ""460800"", any case, a string", c.BAUDRATE, 460800
c.ComPort = 300 : Check "ComPort = 300 keeps its low byte", c.ComPort, 44
c.AckDetect = True : Check "AckDetect = True", c.AckDetect, True

On Error Resume Next
c.Len = 3 : Check "Len is read-only: the control's error", Failure(), _
  "383 Set not supported (read-only property) from Quenlo.QuenloCtrl.1"
c.ComPort = "abc" : Check "ComPort = ""abc"": type mismatch", FailureNumber(), "13"
c.ComPort = 70000 : Check "ComPort = 70000: overflow", FailureNumber(), "6"
c.Request &HA1 : Check "Request without its length: not optional", FailureNumber(), "449"
c.NoSuchMethod 1 : Check "an unknown method", FailureNumber(), "438"
c.ComPort = 0 : c.Enabled = True : Check "Enabled = True with ComPort 0", Failure(), "no error"
' The number is the system's error (the control's facility, 0x800A, is VBScript's own); the text
' is the system's for it, which depends on what the port gives, so the case checks there is one.
c.ComPort = 44 : c.Enabled = True
If Err.Number > 0 And Err.Number < 65536 And Len(Err.Description) > 0 Then
  got = "a system error with a text from " & Err.Source
Else
  got = Failure()
End If
Err.Clear
On Error GoTo 0
Check "Enabled = True on a port that is not there: the control's code and text", got, _
  "a system error with a text from Quenlo.QuenloCtrl.1"
Check "Enabled after the failed open", c.Enabled, False

Check "Transmit without a connection, Array(): False", c.Transmit(&HA0, Array(1, 2, 3)), False
Dim bytes(2)
bytes(0) = 1 : bytes(1) = 2 : bytes(2) = 3
Check "Transmit, a Dim'd array by reference: False", c.Transmit(&HA0, bytes, 3), False
Check "the Dim'd array is left as it was", bytes(0) & bytes(1) & bytes(2), "123"
Check "Request, both optional arguments omitted: False", c.Request(&HA1, 2), False
' Without a message, Input is an empty array of 16-bit integers (vbArray + vbInteger).
Check "Input without a message", VarType(c.Input), 8194
' An array of variants (vbArray + vbVariant), from 0, one port number each; COM1 is there when
' the machine has a first serial port.
ports = c.ComPortList
seven = 0
For Each port In ports
  If port = 7 Then seven = seven + 1
Next
Check "ComPortList", VarType(ports) & " " & VarType(ports(0)) & " COM7 " & seven, "8204 2 COM7 1"

WScript.Echo "bridge.vbs: " & total & " cases, " & failed & " failed"
WScript.Quit failed
