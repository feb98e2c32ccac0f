"""Errors of the control reach Python as quenlo.Error, an OSError, with the control's text."""
import errno
import gc
import os

import pytest

import quenlo
from conftest import TIMEOUT

MISSING = "/dev/quenlo-no-such-device"


def test_a_device_that_does_not_exist():
    control = quenlo.Control(device=MISSING)
    with pytest.raises(quenlo.Error) as raised:
        control.Enabled = True
    e = raised.value
    assert isinstance(e, OSError)
    assert (e.code, e.errno, e.kind) == (errno.ENOENT, errno.ENOENT, "system")
    assert e.status == 0x800A0000 | errno.ENOENT
    assert e.strerror == os.strerror(errno.ENOENT)  # the control's text
    assert e.filename == MISSING
    assert str(e) == f"[Errno 2] {os.strerror(errno.ENOENT)}: '{MISSING}'"
    assert control.Enabled is False
    # What to do about it, as the command says it: shown under the traceback, not in str().
    assert e.hint == "is the adapter plugged in? quenlo ports lists the serial ports there are"
    assert e.__notes__ == [e.hint]
    # open() says the same.
    with pytest.raises(quenlo.Error, match="No such file"):
        control.open()


def test_a_port_number_names_its_port():
    control = quenlo.Control(port=250)  # an alias-free number beyond every device table
    with pytest.raises(quenlo.Error) as raised:
        control.open()
    assert raised.value.filename == "COM250"


def test_a_line_that_nobody_answers():
    master, slave = os.openpty()
    try:
        control = quenlo.Control(device=os.ttyname(slave))
        statuses = []
        control.on_connection = statuses.append
        with pytest.raises(quenlo.Error) as raised:
            control.open(timeout=TIMEOUT)
        assert raised.value.errno == errno.ETIMEDOUT
        assert isinstance(raised.value, TimeoutError)
        assert "no adapter answered" in str(raised.value)
        assert statuses == [False]
        assert control.Enabled is False
    finally:
        os.close(master)
        os.close(slave)


def test_the_controls_own_errors_have_a_status():
    control = quenlo.Control()
    with pytest.raises(AttributeError, match="read-only"):
        control.Len = 1
    try:
        control.AboutBox()
    except quenlo.Error as e:  # no display here: the control says it cannot show the box
        assert e.kind == "other" and "about box" in str(e)


def test_a_port_number_the_control_cannot_hold_is_named_as_given():
    for number in (300, 0, -1):
        with pytest.raises(quenlo.Error) as raised:
            quenlo.Control(port=number).open()
        assert raised.value.errno == errno.ENOENT
        assert raised.value.filename == f"COM{number}"


def test_a_device_path_has_the_highest_free_port_number_and_comport_opens_it():
    gc.collect()  # controls of earlier tests, with the numbers their paths had
    with quenlo.Simulator(type=2, traffic=False) as first, \
            quenlo.Simulator(type=2, traffic=False) as second, \
            quenlo.Control(device=first.path) as holder:
        holder.open(timeout=TIMEOUT)
        # Below are the system's own ports, COM1-96.
        assert holder.ComPort == 255
        assert 255 in holder.ComPortList
        other = quenlo.Control(device=second.path)
        other.ComPort = 255  # in place of the device path: the port the holder has open
        assert other.device is None
        with pytest.raises(quenlo.Error) as raised:
            other.open(timeout=TIMEOUT)
        assert (raised.value.errno, raised.value.filename) == (errno.EBUSY, "COM255")
        assert raised.value.hint == "another program holds it open"
        assert other.Enabled is False
