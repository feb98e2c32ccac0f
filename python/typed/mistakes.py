"""Mistakes the stubs must catch: mypy is to report an error on each line marked E, and on no
other (python/mypy_check.sh compares the two)."""
import quenlo

control = quenlo.Control(device="/dev/null")
length: int = control.read(0x50, 2)  # E: read returns bytes
control.write(0x50, "text")  # E: a str is not bytes
control.BaudRate = "fast"  # E: BaudRate takes an int
control.Len = 3  # E: Len is read-only
control.on_message = lambda a, b: None  # E: a handler of one argument
flag: bool = quenlo.Message().data_acked  # E: a list of booleans or None
address: str = quenlo.Record.__new__(quenlo.Record, ()).addr7  # E: addr7 is an int
control.no_such_member  # E: not a member
