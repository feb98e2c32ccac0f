' The control on the simulated adapter as a VBScript program drives it, through scripthost.exe
' under Wine: created by its ProgID, connected, its events sunk with WScript.ConnectObject, the
' message and its time stamps read inside the I2CMessage handler, the EEPROM written with
' Array() and with Dim'd arrays (which come by reference) and read back, a trigger match and its
' time, an emulated slave that another master reads, and the control's errors in Err.
' tests/wine/adapter_scripts_test.sh runs it with three ports: one with bus traffic, a quiet
' one and one whose other master reads 4 bytes at 0x53 every 50 ms. Every wait pumps
' (WScript.Sleep) until its condition holds, with a bound.
'
' One line per case, "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary; the exit
' status is the number of failures. A case that must fail runs under On Error Resume Next for
' its one statement and reads Err with Failure().
Option Explicit
Dim failed, total, trafficPort, quietPort, masterPort
failed = 0
total = 0
trafficPort = CInt(WScript.Arguments(0))
quietPort = CInt(WScript.Arguments(1))
masterPort = CInt(WScript.Arguments(2))
Const kBoundMs = 15000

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

' The error of the statement before, as "NUMBER" with " text" when it has a description, and
' clears it.
Function Failure()
  If Err.Number = 0 Then
    Failure = "no error"
  ElseIf Len(Err.Description) > 0 Then
    Failure = Err.Number & " text"
  Else
    Failure = CStr(Err.Number)
  End If
  Err.Clear
End Function

' The conditions the cases wait for, by name (Wine's VBScript has no Eval).
Function Ready(condition)
  Select Case condition
    Case "status": Ready = Len(statuses) > 0
    Case "50 messages": Ready = messages >= 50
    Case "quiet status": Ready = quietStatuses > 0
    Case "master status": Ready = masterStatuses > 0
    Case "1 own": Ready = ownCount >= 1
    Case "3 own": Ready = ownCount >= 3
    Case "3 own and a trigger": Ready = ownCount >= 3 And Len(triggers) > 0
    Case "2 slave reads": Ready = slaveReadCount >= 2
  End Select
End Function

' Pumps until the condition holds or the bound passes; whether it holds.
Function WaitUntil(condition)
  Dim waited
  waited = 0
  Do While Not Ready(condition) And waited < kBoundMs
    WScript.Sleep 10
    waited = waited + 10
  Loop
  WaitUntil = Ready(condition)
End Function

' An array's elements as upper-case hexadecimal bytes, separated by spaces.
Function Hex2(values)
  Dim v, out
  out = ""
  For Each v In values
    If Len(out) > 0 Then out = out & " "
    out = out & Right("0" & Hex(v), 2)
  Next
  Hex2 = out
End Function

' The traffic port's control: each message checked inside the handler.
Dim c, statuses, messages, inconsistent
Set c = CreateObject("Quenlo.QuenloCtrl.1")
statuses = ""
messages = 0
inconsistent = ""
Sub c_Status(status)
  statuses = statuses & status
End Sub
Sub c_I2CMessage(address)
  Dim input, acks, problem
  messages = messages + 1
  input = c.Input
  acks = c.Acks
  problem = ""
  If c.Address <> address Then problem = problem & " Address " & c.Address
  If VarType(input) <> vbArray + vbVariant Then problem = problem & " Input type " & VarType(input)
  If UBound(input) + 1 <> c.Len Then problem = problem & " Input has " & (UBound(input) + 1)
  If input(0) <> address Then problem = problem & " Input(0) " & input(0)
  ' Without AckDetect the acknowledge bits are not given: an empty array of integers (whose
  ' bounds Wine's VBScript cannot read: UBound of any array but one of variants fails, 445).
  If VarType(acks) <> vbArray + vbInteger Then problem = problem & " Acks"
  If VarType(c.TimeStamp) <> vbDate Or Abs(Now - c.TimeStamp) > 1 / 24 Then
    problem = problem & " TimeStamp " & c.TimeStamp
  End If
  If c.EndTimeStamp < c.TimeStamp Then problem = problem & " EndTimeStamp " & c.EndTimeStamp
  If c.Transmitted Then problem = problem & " Transmitted"
  If Len(problem) > 0 And Len(inconsistent) < 200 Then
    inconsistent = inconsistent & address & ":" & problem & "; "
  End If
End Sub

' The quiet port's: the control's own transfers and the trigger, with their times.
Dim q, quietStatuses, own, ownCount, triggers, triggerTime, matchStart, matchEnd
Set q = CreateObject("Quenlo.QuenloCtrl.1")
quietStatuses = 0
Sub q_Status(status)
  quietStatuses = quietStatuses + 1
End Sub
Sub q_I2CMessage(address)
  If Not q.Transmitted Then Exit Sub
  If ownCount > 0 Then own = own & ", "
  own = own & Hex2(q.Input)
  ownCount = ownCount + 1
  If ownCount = 2 Then
    matchStart = q.TimeStamp
    matchEnd = q.EndTimeStamp
  End If
End Sub
Sub q_Trigger(time, direction)
  triggers = triggers & direction & "; "
  triggerTime = time
End Sub
Sub Clear()
  own = ""
  ownCount = 0
End Sub

' The slave port's: the other master's reads of the emulated slave.
Dim m, masterStatuses, slaveEvent, slaveReads, slaveReadCount
Set m = CreateObject("Quenlo.QuenloCtrl.1")
masterStatuses = 0
slaveEvent = ""
slaveReads = ""
slaveReadCount = 0
Sub m_Status(status)
  masterStatuses = masterStatuses + 1
End Sub
Sub m_Slave(slave, address, request)
  If Len(slaveEvent) = 0 Then slaveEvent = slave & " " & address & " " & request
End Sub
Sub m_I2CMessage(address)
  If address <> &HA7 Or m.Len <= 1 Or m.Transmitted Or slaveReadCount >= 2 Then Exit Sub
  If slaveReadCount > 0 Then slaveReads = slaveReads & ", "
  slaveReads = slaveReads & Hex2(m.Input)
  slaveReadCount = slaveReadCount + 1
End Sub

WScript.ConnectObject c, "c_"
WScript.ConnectObject q, "q_"
WScript.ConnectObject m, "m_"

Check "created by its ProgID", TypeName(c), "_DQuenlo"
c.ComPort = trafficPort
c.BaudRate = 921600
c.Enabled = True
Check "ComPort, BaudRate, Enabled", _
  (c.ComPort = trafficPort) & " " & c.BaudRate & " " & c.Enabled, "True 921600 True"
WaitUntil "status"
Check "the Status event once connected: Status_Enabled, with the adapter known", _
  statuses & ", DeviceType " & c.DeviceType & ", DeviceVersion " & _
  Round(c.DeviceVersion * 10) / 10, _
  "0, DeviceType 2, DeviceVersion 2.3"
Check "I2CMessage events from the bus, counted to 50", WaitUntil("50 messages"), True
Check "inside each handler: Address, Len, Input, Acks, TimeStamp, EndTimeStamp agree", _
  inconsistent, ""

Dim other
On Error Resume Next
Set other = CreateObject("Quenlo.QuenloCtrl.1")
other.ComPort = trafficPort
' The number is the system's error: the control's facility, 0x800A, is VBScript's own.
other.Enabled = True
Check "a second control on the same port: access denied, with the system's text", _
  Failure() & ", Enabled " & other.Enabled, "5 text, Enabled False"
other.ComPort = 200
other.Enabled = True
Check "a port that does not exist: file not found, with the system's text", _
  Failure() & ", Enabled " & other.Enabled, "2 text, Enabled False"
On Error GoTo 0

c.Enabled = False
Check "Enabled = False: the message properties read empty", c.Enabled & " " & c.Len & " " & _
  c.Address & " " & VarType(c.Input) & " " & c.DeviceType, "False 0 -1 8194 0"

q.ComPort = quietPort
q.Enabled = True
Check "the quiet port connects", WaitUntil("quiet status") & " " & q.DeviceType, "True 2"
Clear
Check "Transmit of Array() to the EEPROM", q.Transmit(&HA0, Array(&H40, 1, 2, 3, 4)), True
Dim readBack(0)
readBack(0) = &H41
Check "Transmit of a Dim'd array, by reference", q.Transmit(&HA0, readBack), True
Check "Request from where the EEPROM points", q.Request(&HA1, 3), True
WaitUntil "3 own"
Check "their reports: the write, the pointer, what was written", own, _
  "A0 40 01 02 03 04, A0 41, A1 02 03 04"
Clear
Check "Request of a register read: 4 bytes from 0x40", q.Request(&HA1, 0, 4, &H40), True
WaitUntil "1 own"
Check "its report", own, "A1 01 02 03 04"
Check "the Dim'd array is left as it was", readBack(0), &H41

On Error Resume Next
Dim result
result = q.Transmit(&HA0, Array(1, 2, 3), 5)
Check "Transmit with a Length beyond its data: E_INVALIDARG", Failure(), "-2147024809 text"
On Error GoTo 0

Dim match(1)
match(0) = &HA0
match(1) = 0
Check "TriggerMatchSequence of a Dim'd array", q.TriggerMatchSequence(match), True
q.TriggerType = 4
Check "TriggerType OutputHighOnMatch", q.TriggerType, CLng(4)
Clear
triggers = ""
q.Transmit &HA0, Array(1, 0)
q.Transmit &HA0, Array(0, &H22)
q.Transmit &HA0, Array(2, 0)
WaitUntil "3 own and a trigger"
' Room for a second trigger, which must not come; the case cannot wait for an absence.
WScript.Sleep 100
Check "a rising Trigger for the one write that starts A0 00", own & ": " & triggers, _
  "A0 01 00, A0 00 22, A0 02 00: True; "
' The edge is reported after the match's last byte; the message started before it.
Check "the Trigger's time is a Date within the matching write", VarType(triggerTime) & " " & _
  (triggerTime >= matchStart And triggerTime <= matchEnd), "7 True"

m.ComPort = masterPort
m.Enabled = True
Check "the slave port connects", WaitUntil("master status") & " " & m.DeviceType, "True 2"
m.Slave1Address = &HA6
Check "Slave1Address", m.Slave1Address, &HA6
Dim slaveData(3)
slaveData(0) = &H55 : slaveData(1) = &H66 : slaveData(2) = &H77 : slaveData(3) = &H88
Check "SlaveConfigBuffer of a Dim'd array, by reference", m.SlaveConfigBuffer(1, slaveData), True
WaitUntil "2 slave reads"
Check "a slave in buffer mode, read by the other master", "Slave " & slaveEvent & ", read " & _
  slaveReads, "Slave 1 167 False, read A7 55 66 77 88, A7 55 66 77 88"

q.Enabled = False
m.Enabled = False
Check "Enabled = False on both", q.Enabled & " " & m.Enabled, "False False"

WScript.Echo "adapter.vbs: " & total & " cases, " & failed & " failed"
WScript.Quit failed
