"""The examples and the benchmark run as a user runs them, so that they cannot rot."""
import json
import re

import pytest

from conftest import run_script


def test_monitor_example():
    done = run_script("examples/monitor.py", "-", 1)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) >= 5
    assert all(re.match(r"\d\d:\d\d:\d\d\.\d{3} S[ r] [0-9a-f]{2} [RW]", line) for line in lines)


def test_monitor_example_without_the_device():
    done = run_script("examples/monitor.py", "/dev/quenlo-no-such-device", 1)
    assert done.returncode == 1
    assert done.stderr == ("monitor: [Errno 2] No such file or directory: "
                           "'/dev/quenlo-no-such-device'\n")


def test_eeprom_example():
    done = run_script("examples/eeprom.py", "quenlo")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "wrote b'quenlo', read back b'quenlo'\n"


def test_eeprom_example_writes_a_text_longer_than_a_page_whole():
    # 16 is one whole page, 17 and 40 cross into the next, 256 fills the EEPROM.
    for length in (16, 17, 40, 256):
        text = "".join(chr(ord("a") + i % 26) for i in range(length))
        done = run_script("examples/eeprom.py", text)
        assert done.returncode == 0, (length, done.stderr)
        assert done.stdout == f"wrote {text.encode()!r}, read back {text.encode()!r}\n"
    done = run_script("examples/eeprom.py", "x" * 257)
    assert done.returncode == 1
    assert "1 to 256 bytes" in done.stderr


@pytest.mark.parametrize("options", [
    ["--rate", 2000, "--fields"],
    ["--rate", 2000, "--fields", "--batch", "--controls", 2, "--link"],
    ["--rate", 2000, "--fields", "--compact"],
], ids=["one handler", "batches from two adapters", "compact records"])
def test_rate_benchmark_ends_with_its_json(options):
    done = run_script("bench/python_rate.py", "--seconds", 0.5, *options)
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout.splitlines()[-1])
    assert set(figures) == {"messages", "seconds", "rate", "lost", "controls", "batch", "compact",
                            "fields", "link"}
    assert figures["compact"] == ("--compact" in options)
    assert figures["messages"] > 0
    assert figures["controls"] == (2 if "--controls" in options else 1)
