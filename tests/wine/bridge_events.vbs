' The control's events in VBScript, through the object a Windows host gets and scripthost.exe's
' ConnectObject, under Wine and without an adapter: QuenloTest.ControlEvents
' (tests/wine/bridge_events.cpp) raises them through the control's own Fire functions from a
' posted message, so they arrive while the script pumps (WScript.Sleep), as real ones do.
' tests/wine/bridge_test.sh runs it after registering the module and bridge_events.dll.
'
' One line per case, "ok   NAME" or "FAIL NAME: got ..., want ...", then a summary; the exit
' status is the number of failures.
Dim failed, total, heard, count, inside
failed = 0
total = 0
heard = ""
count = 0
inside = ""

Sub Check(name, got, want)
  total = total + 1
  If got = want Then
    WScript.Echo "ok   " & name
  Else
    failed = failed + 1
    WScript.Echo "FAIL " & name & ": got " & got & ", want " & want
  End If
End Sub

Sub Hear(text)
  If count > 0 Then heard = heard & "; "
  heard = heard & text
  count = count + 1
End Sub

' Pumps until n events were seen since the last call, with a bound; what they were.
Function WaitFor(n)
  Dim i
  i = 0
  Do While i < 1000 And count < n
    WScript.Sleep 10
    i = i + 1
  Loop
  WaitFor = heard
  heard = ""
  count = 0
End Function

' Each argument with its type, as the handler gets it.
Sub c_Status(status)
  Hear "Status " & status & " " & TypeName(status)
End Sub
Sub c_I2CMessage(address)
  Hear "I2CMessage " & address & " " & TypeName(address)
  ' The control's properties, read and set from inside its own event.
  If address = 1 Then
    inside = c.BaudRate & " " & c.Enabled
    c.BaudRate = 921600
  End If
End Sub
Sub c_Trigger(time, direction)
  Hear "Trigger " & TypeName(time) & " " & CDbl(time) & " " & direction
End Sub
Sub c_Slave(slave, address, request)
  Hear "Slave " & slave & " " & address & " " & TypeName(request) & " " & request
End Sub

Set events = CreateObject("QuenloTest.ControlEvents")
Set c = events.Control
WScript.ConnectObject c, "c_"

events.Status 1
Check "an event waits for the host to pump", count & ", then " & WaitFor(1), "0, then Status 1 Long"
events.I2CMessage 161 : events.I2CMessage -1
Check "I2CMessage with an address and with -1", WaitFor(2), _
  "I2CMessage 161 Integer; I2CMessage -1 Integer"
events.Trigger 45000.5, True
Check "Trigger: the time as a Date", WaitFor(1), "Trigger Date 45000.5 True"
events.Slave 2, 161, False
Check "Slave", WaitFor(1), "Slave 2 161 Boolean False"
events.I2CMessage 1
Check "a handler reads and sets the control's properties", WaitFor(1) & ": " & inside & _
  ", then " & c.BaudRate, "I2CMessage 1 Integer: 115200 False, then 921600"

WScript.Echo "bridge_events.vbs: " & total & " cases, " & failed & " failed"
WScript.Quit failed
