"""A small program that uses the module as its users do, checked by mypy --strict against the
module's stubs (python/mypy_check.sh): every call and attribute here must type-check."""
import datetime

import quenlo


def on_message(message: quenlo.Message) -> None:
    payload: bytes = message.data
    acked: bool | None = message.address_acked
    per_byte: list[bool] | None = message.data_acked
    start: datetime.datetime | None = message.start
    print(message.addr7, message.rw, payload.hex(), acked, per_byte, start)


def on_records(records: list[quenlo.Record]) -> None:
    for address, addr7, rw, data, ts, end_ts, *_ in records:
        print(address, addr7, rw, data.hex(), ts, end_ts)
    lengths: list[int] = [len(r.data) for r in records]
    acks: list[tuple[bool, ...] | None] = [r.data_acked for r in records]
    print(lengths, acks)


def main() -> int:
    with quenlo.Simulator(type=2, traffic=False) as sim:
        control = quenlo.Control(device=sim.path, AckDetect=True)
        control.on_message = on_message
        control.on_records = on_records
        with control:
            control.open(timeout=30.0)
            control.write(0x50, b"\x00hi")
            back: bytes = control.write_read(0x50, [0x00], 2)
            sensor: bytes = control.read(0x48, 2, register=0x07)
            queued: bool = control.Transmit(0xA0, [0x10, 0x11])
            speed: int = control.BaudRate
            control.TransmitBaud = 100000
            quenlo.run([control], 0.1)
            seen: bool = quenlo.run_until([control], lambda: control.connected, 1.0)
            lost: int = control.losses.total
            try:
                control.write(0x51, b"\x00")
            except quenlo.NackError as e:
                index: int = e.index
                print("not acknowledged at", index, e.addr7)
            except quenlo.Error as e:
                print(e.strerror, e.hint)
            print(back, sensor, queued, speed, seen, lost)
    names: list[str] = [m.name for m in quenlo.members() if m.method]
    print(names)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
