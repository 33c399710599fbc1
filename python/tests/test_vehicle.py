"""The vehicle library through vexa_can.vehicle: hand-built frames, and a
simulated truck (vexa-sim --truck) read through the board library."""

import os
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT
from vexa_can import vehicle


def bam(sa, pgn, payload):
    """The frames of a broadcast transfer of `payload` from `sa`."""
    size, packets = len(payload), (len(payload) + 6) // 7
    frames = [(0x1CECFF00 | sa, bytes([32, size & 0xFF, size >> 8, packets, 0xFF,
                                       pgn & 0xFF, (pgn >> 8) & 0xFF, pgn >> 16]))]
    for seq in range(1, packets + 1):
        frames.append((0x1CEBFF00 | sa, bytes([seq]) + payload[(seq - 1) * 7: seq * 7].ljust(7, b"\xff")))
    return frames


def test_a_parameter_group_decodes_to_values_and_not_available():
    # EEC1: torque byte 3 = 0xAF (50 %), speed bytes 4-5 = 0x35F1 (1726.125 rpm).
    values = {v.spn: v for v in vehicle.decode(61444, b"\xff\xff\xaf\xf1\x35\xff\xff\xff")}
    assert values[190].value == pytest.approx(1726.125)
    assert values[190].text == "1726.125 rpm"
    assert values[513].value == pytest.approx(50)
    speed = vehicle.decode(65265, b"\xff\xff\xff\xff\xff\xff\xff\xff")[0]
    assert (speed.spn, speed.status, speed.value, speed.text) == (84, vehicle.NOT_AVAILABLE, None, "not available")
    assert vehicle.decode(0x1234, b"\x00") == []
    assert {p.spn for p in vehicle.parameters()} >= {190, 513, 84, 110, 100, 183, 168, 247, 917, 96, 171, 237}


def test_transported_dm1_and_vin_come_out_whole():
    rx = vehicle.Reassembler()
    dm1 = bytes([0x04, 0xFF, 110, 0, 0x00, 3, 100, 0, 0x01, 1, 168, 0, 0x04, 7])
    got = [rx.feed(2, can_id, data, t * 50) for t, (can_id, data) in enumerate(bam(0x03, vehicle.PGN_DM1, dm1))]
    assert got[:-1] == [None, None]
    msg = got[-1]
    assert (msg.pgn, msg.port, msg.source, msg.transported, msg.data) == (vehicle.PGN_DM1, 2, 0x03, True, dm1)
    lamps, faults = vehicle.decode_dm1(msg.data)
    assert lamps.amber_warning == vehicle.LAMP_ON
    assert [(d.spn, d.fmi, d.oc) for d in faults] == [(110, 0, 3), (100, 1, 1), (168, 4, 7)]
    assert vehicle.decode_dm1(b"\x00\xff\x00\x00\x00\x00\xff\xff")[1] == []

    # A VIN whose transfer misses its T1 timeout gives nothing.
    frames = bam(0x00, vehicle.PGN_VI, b"1XKYDP9X1LJ123456*")
    assert [rx.feed(1, i, d, t * 800) for t, (i, d) in enumerate(frames)] == [None] * len(frames)
    assert rx.stats()["timed_out"] == 1
    msgs = [rx.feed(1, i, d, 10000 + t) for t, (i, d) in enumerate(frames)]
    assert vehicle.decode_vin(msgs[-1].data) == "1XKYDP9X1LJ123456"


def test_dm1_lamps_carry_their_flash_and_old_codes_say_their_layout():
    # Byte 1: MIL on, red stop reserved, amber off, protect not available;
    # byte 2: MIL slow, red stop fast, amber reserved, protect do not flash.
    # The code: SPN 190 FMI 2 OC 3 with CM 1, in the version 1 layout.
    lamps, faults = vehicle.decode_dm1(bytes([0x63, 0x1B, 0x00, 0x17, 0xC2, 0x83]))
    assert lamps == vehicle.Lamps(vehicle.LAMP_ON, vehicle.LAMP_RESERVED, vehicle.LAMP_OFF, vehicle.LAMP_NOT_AVAILABLE,
                                  vehicle.FLASH_SLOW, vehicle.FLASH_FAST, vehicle.FLASH_RESERVED,
                                  vehicle.FLASH_NOT_AVAILABLE)
    assert faults == [vehicle.Dtc(spn=190, fmi=2, oc=3, cm=1)]


def test_a_vin_of_200_characters_comes_out_whole():
    vin = bytes(0x41 + i % 26 for i in range(200))
    vin = vin[:20] + b"\x00\x01" + vin[22:]
    payload = vin + b"*"
    assert vehicle.decode_vin(payload) == vin.decode("ascii")
    assert vehicle.decode_vin(vin) == vin.decode("ascii")  # no delimiter
    [value] = vehicle.decode(vehicle.PGN_VI, payload)
    assert (value.spn, value.text) == (237, vin.decode("ascii"))


def test_a_long_vin_from_the_truck(start_sim):
    vin = "".join(chr(0x30 + i % 43) for i in range(200))
    path = start_sim("--truck", "--vin", vin)
    rx = vehicle.Reassembler()
    got = None
    with vehicle.J1939Board(path) as board:
        board.write(vehicle.request(vehicle.PGN_VI))
        for port, rec, t in board.frames(5.0):
            msg = rx.feed_record(port, rec, t)
            if msg is not None and msg.pgn == vehicle.PGN_VI:
                got = vehicle.decode_vin(msg.data)
                break
    assert got == vin


def test_a_truck_through_the_board(start_sim):
    path = start_sim("--truck")
    rx = vehicle.Reassembler()
    faults, vin, rpm = None, None, None
    with vehicle.J1939Board(path) as board:
        board.write(vehicle.request(vehicle.PGN_VI))
        for port, rec, t in board.frames(5.0):
            msg = rx.feed_record(port, rec, t)
            if msg is None:
                continue
            if msg.pgn == vehicle.PGN_DM1:
                faults = vehicle.decode_dm1(msg.data)[1]
            elif msg.pgn == vehicle.PGN_VI:
                vin = vehicle.decode_vin(msg.data)
            elif msg.pgn == 61444:
                rpm = {v.spn: v for v in vehicle.decode(msg.pgn, msg.data)}[190].value
            if faults and vin and rpm:
                break
    assert [(d.spn, d.fmi, d.oc) for d in faults] == [(110, 0, 3), (100, 1, 1), (168, 4, 7)]
    assert vin == "1XKYDP9X1LJ123456"
    assert 900 <= rpm <= 1900


def test_the_example_prints_the_truck(start_sim):
    path = start_sim("--truck")
    out = subprocess.run([sys.executable, os.path.join(PACKAGE_ROOT, "examples", "truck.py"), path, "1.5"],
                         capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    assert out.returncode == 0, out.stderr
    assert "VIN 1XKYDP9X1LJ123456" in out.stdout
    assert "fault from 0x00: SPN 110 FMI 0 OC 3" in out.stdout
    assert "Engine Speed" in out.stdout


@pytest.mark.parametrize("call", [
    lambda rx: rx.feed(300, 0x18FEF100, b"\x00", 0),           # port 300 would reach the library as 44
    lambda rx: rx.feed(-1, 0x18FEF100, b"\x00", 0),
    lambda rx: rx.feed(1, 0x18FEF100, b"\x00", -5),            # a time of -5 would be 2**64-5
    lambda rx: rx.feed(1, 0x18FEF100, b"\x00", 1 << 64),
    lambda rx: rx.feed(1, 1 << 29, b"\x00", 0),                # beyond a 29-bit identifier
    lambda rx: rx.poll(-1),
    lambda rx: vehicle.request(vehicle.PGN_VI, destination=256),
    lambda rx: vehicle.request(vehicle.PGN_VI, source=-1),
    lambda rx: vehicle.request(-1),
])
def test_integers_out_of_their_c_range_are_refused(call):
    rx = vehicle.Reassembler()
    with pytest.raises(ValueError):
        call(rx)
    assert rx.stats()["frames"] == 0


def test_batch_decoding_gives_what_the_library_gives_record_by_record():
    # Every group of the table and one it lacks, every length up to 8, data
    # from a fixed pseudo-random sequence (valid, error, not available and
    # reserved values among them), checked against the library's own
    # decoding and formatting of each record.
    lib = vehicle.load_vehicle_library()
    pgns = sorted({p.pgn for p in vehicle.parameters()}) + [0x1234]
    state, records = 7, []
    for i in range(3000):
        data = bytearray()
        for _ in range(i % 9):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            data.append(state >> 16 & 0xFF)
        records.append((pgns[i % len(pgns)], bytes(data)))
    expected = [vehicle._decode_long(pgn, data, lib) for pgn, data in records]
    assert vehicle.decode_batch(records) == expected
    assert [vehicle.decode(pgn, data) for pgn, data in records] == expected
    assert vehicle.decode_batch(iter(records[:5])) == expected[:5]
    assert vehicle.decode_batch([]) == []
    vin = b"1XKYDP9X1LJ123456*"
    assert vehicle.decode_batch([(vehicle.PGN_VI, vin), records[1]]) == [
        vehicle._decode_long(vehicle.PGN_VI, vin, lib), expected[1]]
    with pytest.raises(ValueError):
        vehicle.decode_batch([(-1, b"")])
