"""The bus's channels: raw CAN and the J1939 messages of both CAN ports,
against simulated vehicles, in process and through python-can's logger."""

import os
import threading
import time

import can
import pytest

from conftest import can_logger, eventually
from vexa_can import VexaBus
from vexa_can.bus import DRAIN_FRAMES

# What the simulated truck broadcasts (J1939-71 groups at their rates, and
# the BAM transfer of its DM1 from the engine), by CAN port.
TRUCK_PORT1 = {
    0x0CF00400,  # EEC1 from the engine (0x00), priority 3
    0x18FEF200, 0x18FEEF00, 0x18FEEE00, 0x18FEF700, 0x18FEE500,  # LFE1, EFL/P1, ET1, VEP1, HOURS
    0x1CECFF00, 0x1CEBFF00,  # TP.CM (BAM) and TP.DT to all
}
TRUCK_PORT2 = {0x18FEF117, 0x18FEC117, 0x18FEFC17, 0x18FEF521}  # CCVS1, VDHR, DD1 (cluster 0x17), AMB (body 0x21)
EEC1, CCVS1 = 0x0CF00400, 0x18FEF117


def engine_speed(data):
    """SPN 190 of EEC1: bytes 4..5, 0.125 rpm/bit."""
    return int.from_bytes(data[3:5], "little") * 0.125


def wheel_speed(data):
    """SPN 84 of CCVS1: bytes 2..3, 1/256 km/h per bit."""
    return int.from_bytes(data[1:3], "little") / 256


def check_truck_traffic(messages, path, ports):
    by_channel = {}
    for m in messages:
        assert m.is_extended_id and m.dlc == len(m.data) == 8, m
        by_channel.setdefault(m.channel, set()).add(m.arbitration_id)
    assert set(by_channel) == {f"{path}:{port}" for port in ports}
    if 1 in ports:
        assert by_channel[f"{path}:1"] <= TRUCK_PORT1 and {EEC1, 0x1CECFF00, 0x1CEBFF00} <= by_channel[f"{path}:1"]
        rpm = [engine_speed(m.data) for m in messages if m.arbitration_id == EEC1]
        assert all(900 <= v <= 1900 for v in rpm), rpm
    if 2 in ports:
        assert by_channel[f"{path}:2"] <= TRUCK_PORT2 and CCVS1 in by_channel[f"{path}:2"]
        kmh = [wheel_speed(m.data) for m in messages if m.arbitration_id == CCVS1]
        assert all(40 <= v <= 80 for v in kmh), kmh


@pytest.mark.parametrize("options,ports,size", [([], (1, 2), 6000), (["--channels=j1939p2"], (2,), 1500)])
def test_can_logger_writes_the_j1939_traffic_of_both_ports(installed, start_sim, tmp_path, options, ports, size):
    path, logged = start_sim("--truck"), tmp_path / "truck.log"
    # About 80 messages a second; the writer flushes every few kilobytes.
    code, _, err = can_logger(installed, path, logged, *options, size=size)
    assert code == 0, err
    messages = list(can.LogReader(str(logged)))
    assert len(messages) > size // 100
    check_truck_traffic(messages, path, ports)
    stamps = [m.timestamp for m in messages]
    assert stamps == sorted(stamps)


def test_cantools_decodes_the_truck(start_sim):
    cantools = pytest.importorskip("cantools")
    # DBC ids carry bit 31 for a 29-bit identifier.
    db = cantools.database.load_string(f"""VERSION ""

BU_:

BO_ {0x80000000 | EEC1} EEC1: 8 Vector__XXX
 SG_ EngineSpeed : 24|16@1+ (0.125,0) [0|8031.875] "rpm" Vector__XXX

BO_ {0x80000000 | CCVS1} CCVS1: 8 Vector__XXX
 SG_ WheelBasedVehicleSpeed : 8|16@1+ (0.00390625,0) [0|250.996] "km/h" Vector__XXX
""", "dbc")
    decoded = {}
    with VexaBus(start_sim("--truck"), channels="j1939") as bus:
        deadline = time.monotonic() + 10
        while len(decoded) < 2 and time.monotonic() < deadline:
            m = bus.recv(timeout=1)
            if m is not None and m.arbitration_id in (EEC1, CCVS1):
                decoded.update(db.decode_message(m.arbitration_id, m.data))
    assert 900 <= decoded["EngineSpeed"] <= 1900
    assert 40 <= decoded["WheelBasedVehicleSpeed"] <= 80


VEHICLE_RAW = {0x3E8, 0x18FF0017}  # what --vehicle sends as raw CAN


@pytest.mark.parametrize("channels,expected", [
    (None, {"", ":1", ":2"}),
    ("can,j1939", {"", ":1", ":2"}),
    ("can", {""}),
    ("j1939", {":1", ":2"}),
    ("J1939P2", {":2"}),
    (["can", "j1939p1"], {"", ":1"}),
])
def test_channels_option_selects_what_recv_delivers(start_sim, channels, expected):
    path = start_sim("--vehicle", "--vehicle-rate", "50")
    with VexaBus(path, channels=channels) as bus:
        got = [bus.recv(timeout=5) for _ in range(150)]
    assert all(m is not None for m in got)
    assert {m.channel for m in got} == {path + suffix for suffix in expected}
    for m in got:
        if m.channel == path:
            assert m.arbitration_id in VEHICLE_RAW
        else:
            assert m.is_extended_id and m.arbitration_id not in VEHICLE_RAW
    stamps = [m.timestamp for m in got]
    assert stamps == sorted(stamps)


def test_what_is_queued_before_the_first_recv_comes_without_waiting(start_sim):
    # The readers start with the first recv, which finds what they took
    # without waiting (one reader: no other thread start gives it time).
    with VexaBus(start_sim("--echo"), channels="can") as bus:
        sent = [can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=bytes([i])) for i in range(50)]
        for msg in sent:
            bus.send(msg)
        assert eventually(lambda: bus._lib.vexa_can_sdk_raw_data_amount(bus._handle) == len(sent))
        got = [bus.recv(timeout=0) for _ in sent]
    assert [(m.arbitration_id, bytes(m.data)) for m in got] == [(m.arbitration_id, bytes(m.data)) for m in sent]


def test_raw_can_alone_hands_over_more_than_one_batch_in_order(start_sim):
    # recv's wait takes up to a batch of queued frames in one library call;
    # what is queued behind a full batch follows, in order, none twice.
    # (Identifiers from 0x700 up would reach the board's OBD-II ECU.)
    with VexaBus(start_sim("--echo"), channels="can", buffer_multiplier=2) as bus:
        count = 2 * DRAIN_FRAMES + 100
        for i in range(count):
            bus.send(can.Message(arbitration_id=i % 0x700, is_extended_id=False, data=i.to_bytes(2, "big")))
        assert eventually(lambda: bus._lib.vexa_can_sdk_raw_data_amount(bus._handle) == count)
        got = []
        while len(got) < count and (msg := bus.recv(timeout=5)) is not None:
            got.append(msg)
        assert [(m.arbitration_id, bytes(m.data)) for m in got] == [
            (i % 0x700, i.to_bytes(2, "big")) for i in range(count)]
        assert bus.recv(timeout=0) is None


def threads():
    return set(os.listdir("/proc/self/task"))


def wake_ups(tids):
    """Voluntary context switches (wake-ups) of the threads `tids` so far."""
    total = 0
    for tid in tids:
        with open(f"/proc/self/task/{tid}/status") as f:
            total += next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
    return total


def sleeps(tid):
    """True when the thread `tid` sleeps (its state in /proc is S)."""
    with open(f"/proc/self/task/{tid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "S"


@pytest.mark.parametrize("channels", [None, "can"])
def test_recv_reads_the_board_on_its_own_thread(start_sim, channels):
    # While recv waits it reads the serial device itself, with every channel
    # as with raw CAN alone: the library's worker threads sleep while the
    # frames come, nothing is handed from one thread to another.  The board
    # echoes each frame that a second thread sends once recv has taken the
    # one before and sleeps again, so every frame comes while recv waits.
    count = 300
    before = threads()
    with VexaBus(start_sim("--echo"), channels=channels) as bus:
        workers = threads() - before
        app = threading.get_native_id()
        taken = 0

        def feed():
            for i in range(count):
                if not eventually(lambda: taken == i and sleeps(app), timeout=5, pause=0.001):
                    return
                bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=i.to_bytes(2, "big")))

        woken = wake_ups(workers)
        feeder = threading.Thread(target=feed)
        feeder.start()
        got = []
        while len(got) < count and (msg := bus.recv(timeout=5)) is not None:
            got.append(msg)
            taken += 1
        feeder.join()
        woken = wake_ups(workers) - woken
    assert [bytes(m.data) for m in got] == [i.to_bytes(2, "big") for i in range(count)]
    assert woken < 30, f"the workers woke {woken} times for {count} frames"


@pytest.mark.parametrize("channels", ["obd", "", ",", ["can", "j1708"]])
def test_unknown_or_empty_channels_are_refused(start_sim, channels):
    with pytest.raises(ValueError):
        VexaBus(start_sim(), channels=channels)


def test_a_request_sent_to_a_j1939_channel_is_answered_on_it(start_sim):
    path = start_sim("--truck")
    with VexaBus(path, channels="j1939p1") as bus:
        with pytest.raises(ValueError):
            bus.send(can.Message(arbitration_id=0x7DF, is_extended_id=False, data=b"\x02\x01\x0c",
                                 channel=f"{path}:1"))
        # Request (PGN 59904) from 0xF9 to the engine for its VI (65260):
        # the answer is a connection-mode transfer to 0xF9, opened by an RTS.
        bus.send(can.Message(arbitration_id=0x18EA00F9, data=b"\xec\xfe\x00", channel=f"{path}:1"))
        deadline = time.monotonic() + 5
        rts = None
        while rts is None and time.monotonic() < deadline:
            m = bus.recv(timeout=1)
            if m is not None and m.arbitration_id == 0x1CECF900:
                rts = m
    assert rts is not None and rts.channel == f"{path}:1"
    assert rts.data[0] == 0x10 and bytes(rts.data[5:8]) == b"\xec\xfe\x00"
