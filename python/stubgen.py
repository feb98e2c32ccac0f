#!/usr/bin/env python3
"""Writes quenlo.pyi, the type stubs of the quenlo module, beside the built extension.

stubgen.py OUTPUT [MODULE_DIR]: the control's properties and methods come from the module's
own member table (quenlo.members(), with the Python types and the words of each argument);
the rest of the module, written by hand in the extension, is described here."""
import importlib
import sys

HEAD = '''"""Type stubs of the quenlo module, written from its member table by python/stubgen.py."""
import builtins
import datetime
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Any, NamedTuple

__version__: str

class Error(OSError):
    """A failure of the adapter or of the control (errno, strerror, filename as OSError)."""
    code: int | None
    status: int
    kind: str
    hint: str | None

class NackError(Error):
    """A device did not acknowledge a byte: index 0 its address, i + 1 the write's data[i]."""
    index: int
    addr7: int

class TimeoutError(Error, builtins.TimeoutError):
    """The adapter did not answer or report in time."""

class Losses:
    received_bytes: int
    messages: int
    triggers: int
    total: int

class Message:
    """One bus message, from a start or repeated start to its stop, repeated start or overrun."""
    address: int
    addr7: int
    rw: str
    data: bytes
    raw: bytes
    acks: list[bool] | None
    address_acked: bool | None
    data_acked: list[bool] | None
    start: datetime.datetime | None
    end: datetime.datetime | None
    start_date: float
    end_date: float
    repeated_start: bool
    stop: bool
    transmitted: bool
    overrun: bool

class Record(NamedTuple):
    """A bus message in the compact form on_records gets, the times as Unix seconds."""
    address: int
    addr7: int
    rw: str
    data: bytes
    ts: float
    end_ts: float | None
    repeated_start: bool
    stop: bool
    transmitted: bool
    overrun: bool
    address_acked: bool | None
    data_acked: tuple[bool, ...] | None

class Member:
    """One member of the control's automation interface."""
    name: str
    dispid: int
    method: bool
    writable: bool
    type: str
    params: list[str]
    required: int
    doc: str
    python_type: str
    param_info: list[tuple[str, str, str]]

class Method:
    """A method of the control's automation interface, bound to its control."""
    name: str
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...

def members() -> list[Member]:
    """The members of the control's automation interface, properties and methods."""

def run(controls: Sequence[Control], seconds: float | None = None) -> None:
    """Runs the loops of all the controls on this thread, with one wait for all of them."""

def run_until(controls: Sequence[Control], predicate: Callable[[], object],
              timeout: float | None = None) -> bool:
    """Runs the loops of all the controls until predicate() is true or timeout seconds pass."""

class Simulator:
    """The simulated adapter on a new pseudo-terminal: open sim.path as the adapter's device."""
    def __init__(self, type: int = 2, firmware: str | float = "2.3", rate: float = 100.0,
                 seed: int = 1, traffic: bool = True, pace: bool = False,
                 devices: bool | None = None, *, late_ack_ms: int = 0,
                 hang_up_after_bytes: int | None = None, hang_up_after_s: float | None = None,
                 silent_after_bytes: int | None = None, silent_after_s: float | None = None,
                 stop_acking: int | None = None, stop_acking_after: int = 0,
                 stall_s: float = 0.0, stall_after_bytes: int | None = None,
                 stall_after_s: float | None = None, noise: float = 0.0, noise_seed: int = 1,
                 burst: int = 0, burst_every_s: float = 1.0) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def type(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    @property
    def pumped(self) -> int: ...
    @property
    def bytes_sent(self) -> int: ...
    @property
    def hung_up(self) -> bool: ...
    @property
    def silent(self) -> bool: ...
    @property
    def eeprom(self) -> bytes | None: ...
    trigger_input: bool
    @property
    def master_script_finished(self) -> bool: ...
    def run_master_script(self, script: str) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> Simulator: ...
    def __exit__(self, kind: builtins.type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> bool: ...

Bytes = bytes | bytearray | memoryview | Sequence[int]

class Control:
    """The control: an I2C bus adapter on a serial port."""
    def __init__(self, device: str | bytes | Any | None = None, port: int | None = None,
                 **properties: Any) -> None: ...
    on_message: Callable[[Message], object] | None
    on_messages: Callable[[list[Message]], object] | None
    on_records: Callable[[list[Record]], object] | None
    on_trigger: Callable[[datetime.datetime | None, bool], object] | None
    on_slave: Callable[[int, int, bool], object] | None
    on_status: Callable[[int], object] | None
    on_connection: Callable[[bool], object] | None
    on_line_status: Callable[[int], object] | None
    on_data_lost: Callable[[Losses], object] | None
    on_device_lost: Callable[[], object] | None
    device: str | None
    @property
    def connected(self) -> bool: ...
    @property
    def losses(self) -> Losses: ...
    def open(self, timeout: float | None = None) -> None: ...
    def close(self) -> None: ...
    def run(self, seconds: float | None = None) -> None: ...
    def fileno(self) -> int: ...
    def dispatch(self) -> int: ...
    @property
    def next_due(self) -> float | None: ...
    def run_until(self, predicate: Callable[[], object], timeout: float | None = None) -> bool: ...
    def write(self, addr7: int, data: Bytes, *, timeout: float | None = None) -> None:
        """Writes data to the device at the 7-bit address; returns once it was reported."""
    def read(self, addr7: int, n: int, register: int | Bytes | None = None, *,
             timeout: float | None = None) -> bytes:
        """Reads n bytes from the device at the 7-bit address (after writing register)."""
    def write_read(self, addr7: int, data: Bytes, n: int, *,
                   timeout: float | None = None) -> bytes:
        """Writes data, then reads n bytes after a repeated start."""
    def get(self, name: str) -> Any: ...
    def set(self, name: str, value: Any) -> None: ...
    def call(self, name: str, /, *args: Any, **kwargs: Any) -> Any: ...
    def __enter__(self) -> Control: ...
    def __exit__(self, kind: builtins.type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> bool: ...

    # The automation interface, from the member table.
'''


def quoted(text):
    return '"""' + text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"') + '"""'


def argument_type(python_type):
    # Where the control takes bytes, any of the forms it takes.
    return python_type.replace("bytes | Sequence[int]", "Bytes")


def member_lines(member):
    if not member.method:
        lines = ["    @property", f"    def {member.name}(self) -> {member.python_type}:",
                 f"        {quoted(member.doc)}"]
        if member.writable:
            lines += [f"    @{member.name}.setter",
                      f"    def {member.name}(self, value: {member.python_type}) -> None: ..."]
        return lines
    params = ["self"]
    for i, (name, python_type, _) in enumerate(member.param_info):
        default = " = None" if i >= member.required else ""
        params.append(f"{name}: {argument_type(python_type)}{default}")
    doc = member.doc + "".join(f"\n\n        {name}: {text}"
                               for name, _, text in member.param_info)
    return [f"    def {member.name}({', '.join(params)}) -> {member.python_type}:",
            f"        {quoted(doc)}"]


def main():
    output = sys.argv[1]
    if len(sys.argv) > 2:
        sys.path.insert(0, sys.argv[2])
    quenlo = importlib.import_module("quenlo")
    lines = [HEAD.rstrip("\n")]
    for member in quenlo.members():
        lines += member_lines(member)
    text = "\n".join(lines) + "\n"
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
