"""VexaBus against simulated boards on pseudo-terminals."""

import asyncio
import ctypes
import os
import select
import threading
import time
import tty

import can
import pytest

from conftest import eventually
from vexa_can import VexaBus
from vexa_can._library import CanMsg

FRAMES = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x11\x22\x33"),
    can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b""),
    can.Message(arbitration_id=0x18DAF110, is_extended_id=True, data=bytes(range(0xF0, 0xF8))),
    can.Message(arbitration_id=0x42, is_extended_id=True, data=b"\x01"),
]


def same_frame(a, b):
    def key(m):
        return m.arbitration_id, m.is_extended_id, m.dlc, bytes(m.data), m.is_remote_frame
    return key(a) == key(b)


@pytest.fixture
def echo_bus(start_sim):
    bus = VexaBus(start_sim("--echo"))
    yield bus
    bus.shutdown()


def test_round_trip_through_the_board(echo_bus):
    before = time.time()
    for msg in FRAMES:
        echo_bus.send(msg)
    got = [echo_bus.recv(timeout=5) for _ in FRAMES]
    assert all(m is not None for m in got)
    for sent, back in zip(FRAMES, got):
        assert same_frame(sent, back), (sent, back)
        assert back.is_rx and back.channel == echo_bus.channel
    stamps = [m.timestamp for m in got]
    assert before <= stamps[0] and stamps == sorted(stamps) and stamps[-1] <= time.time()
    assert echo_bus.recv(timeout=0) is None


def test_bus_reports_the_board(start_sim):
    path = start_sim("--fw", "9.8.7.6.5")
    with VexaBus(path, baudrate=921600) as bus:
        assert bus.firmware_version == (9, 8, 7, 6, 5)
        assert path in bus.channel_info and "9.8.7.6.5" in bus.channel_info


def test_prefix_option_goes_out_in_every_frame(start_sim):
    # The echo carries frame byte 3 back; the bus does not report it, so it
    # is read here through the library.
    with VexaBus(start_sim("--echo"), prefix="0x5A") as bus:  # as config files give it
        bus.send(FRAMES[0])
        rec, length = CanMsg(), ctypes.c_int()
        assert bus._lib.vexa_can_sdk_read_raw_data_wait(bus._handle, ctypes.byref(rec), ctypes.byref(length), 5000) == 0
        assert (rec.prefix, rec.id) == (0x5A, 0x123)


class TestTimeouts:
    def test_zero_timeout_looks_once(self, echo_bus):
        start = time.monotonic()
        assert echo_bus.recv(timeout=0) is None
        assert time.monotonic() - start < 0.1

    def test_timeout_ends_the_wait_without_spinning(self, echo_bus):
        cpu, start = time.process_time(), time.monotonic()
        assert echo_bus.recv(timeout=0.6) is None
        waited, used = time.monotonic() - start, time.process_time() - cpu
        # Past 1 s, the 0.6 s would have been waited for in a slice and
        # then once more in full.
        assert 0.6 <= waited < 1.0
        assert used < 0.2, f"{used:.3f} s of processor time for a 0.6 s wait"

    def test_frame_arriving_during_a_long_wait_ends_it(self, start_sim):
        # Longer than one library wait can be (65535 ms); a frame every 2 s.
        with VexaBus(start_sim("--unsolicited", "0x81", "--rate", "0.5")) as bus:
            start = time.monotonic()
            assert bus.recv(timeout=100) is not None
            assert time.monotonic() - start < 5

    def test_shutdown_ends_a_recv_blocked_in_another_thread(self, start_sim):
        bus = VexaBus(start_sim())
        outcome = []

        def reader():
            try:
                outcome.append(bus.recv(timeout=None))
            except can.CanOperationError as e:
                outcome.append(e)

        t = threading.Thread(target=reader)
        t.start()
        start = time.monotonic()
        bus.shutdown()
        t.join(timeout=5)
        assert not t.is_alive()
        assert time.monotonic() - start < 3
        assert len(outcome) == 1 and isinstance(outcome[0], can.CanOperationError)


def test_shutdown_twice_and_use_after_shutdown(start_sim):
    bus = VexaBus(start_sim("--echo"))
    bus.shutdown()
    bus.shutdown()
    with pytest.raises(can.CanOperationError):
        bus.send(FRAMES[0])
    with pytest.raises(can.CanOperationError):
        bus.recv(timeout=0)


def test_send_to_an_unplugged_board_fails(start_sim):
    path = start_sim()
    with VexaBus(path) as bus:
        start_sim.stop(path)

        def send_fails():
            try:
                bus.send(FRAMES[0])
            except can.CanOperationError:
                return True
            return False

        assert eventually(send_fails)
        with pytest.raises(can.CanOperationError, match="went away"):
            bus.recv(timeout=0.05)


def test_unplugged_board_ends_recv_and_the_state_says_so(start_sim):
    path = start_sim("--echo")
    with VexaBus(path) as bus:
        assert bus.state == can.BusState.ACTIVE
        for msg in FRAMES:
            bus.send(msg)
        # The echoes are back (the last one read), then the board goes.
        assert eventually(lambda: bus._lib.vexa_can_sdk_raw_data_amount(bus._handle) == len(FRAMES))
        start_sim.stop(path)
        start = time.monotonic()
        assert eventually(lambda: bus.state == can.BusState.ERROR, timeout=5)
        assert time.monotonic() - start < 1
        # What came before the end is still received, then recv fails at
        # once, with or without a timeout.
        got = [bus.recv(timeout=1) for _ in FRAMES]
        assert all(same_frame(a, b) for a, b in zip(FRAMES, got)), got
        for timeout in (0, 0.2, None):
            start = time.monotonic()
            with pytest.raises(can.CanOperationError, match="went away"):
                bus.recv(timeout=timeout)
            assert time.monotonic() - start < 1


def test_a_port_in_use_opens_no_second_bus(start_sim):
    path = start_sim("--echo")
    first = VexaBus(path)
    try:
        with pytest.raises(can.CanInitializationError, match=f"^{path} is in use by another program$"):
            VexaBus(path)
        first.send(FRAMES[0])
        assert same_frame(first.recv(timeout=5), FRAMES[0])
    finally:
        first.shutdown()
    with VexaBus(path) as again:
        again.send(FRAMES[1])
        assert same_frame(again.recv(timeout=5), FRAMES[1])


def test_frames_the_board_cannot_carry_are_not_sent(echo_bus):
    with pytest.raises(ValueError):
        echo_bus.send(can.Message(arbitration_id=0x800, is_extended_id=False, check=False))
    echo_bus.send(FRAMES[0])
    assert same_frame(echo_bus.recv(timeout=5), FRAMES[0])  # nothing else went out before it


def test_two_buses_on_two_boards_keep_their_traffic_apart(start_sim):
    with VexaBus(start_sim("--echo")) as a, VexaBus(start_sim("--echo")) as b:
        assert a.channel != b.channel
        for i in range(20):
            a.send(can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=b"A"))
            b.send(can.Message(arbitration_id=0x1000000 + i, is_extended_id=True, data=b"BB"))
        got_a = [a.recv(timeout=5) for _ in range(20)]
        got_b = [b.recv(timeout=5) for _ in range(20)]
        assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in got_a] == \
            [(0x100 + i, False, b"A") for i in range(20)]
        assert [(m.arbitration_id, m.is_extended_id, bytes(m.data)) for m in got_b] == \
            [(0x1000000 + i, True, b"BB") for i in range(20)]
        assert {m.channel for m in got_a} == {a.channel} and {m.channel for m in got_b} == {b.channel}
        assert a.recv(timeout=0) is None and b.recv(timeout=0) is None


class TestOpening:
    def test_missing_device(self):
        with pytest.raises(can.CanInitializationError):
            VexaBus("/dev/does-not-exist")

    def test_device_without_a_board(self):
        master, slave = os.openpty()
        try:
            start = time.monotonic()
            with pytest.raises(can.CanInitializationError, match="no answer"):
                VexaBus(os.ttyname(slave))
            assert time.monotonic() - start < 10
        finally:
            os.close(master)
            os.close(slave)

    def test_library_that_cannot_be_loaded(self, start_sim, tmp_path):
        with pytest.raises(can.CanInterfaceNotImplementedError, match="VEXA_CAN_SDK_LIBRARY"):
            VexaBus(start_sim(), library=str(tmp_path / "libvexa_can_sdk.so.5"))

    @pytest.mark.parametrize("options", [
        {"baudrate": 12345}, {"prefix": 256}, {"buffer_multiplier": 0}, {"buffer_multiplier": 18938}, {"fd": True},
    ])
    def test_refused_options(self, start_sim, options):
        with pytest.raises((ValueError, can.CanInterfaceNotImplementedError)):
            VexaBus(start_sim(), **options)


def test_shutdown_ends_a_send_blocked_by_a_board_that_stops_reading():
    # A board of our own on a pseudo-terminal: it answers the version query
    # of the open, then reads nothing more, so the line fills.
    master, slave = os.openpty()
    tty.setraw(slave)

    def answer_version_then_stop_reading():
        seen = b""
        while b"\x10\x02\x06" not in seen or len(seen) < seen.index(b"\x10\x02\x06") + 21:
            seen += os.read(master, 4096)
        os.write(master, bytes([0x10, 0x02, 0xA1, 1, 2, 3, 4, 5] + [0] * 11 + [0x10, 0x03]))

    board = threading.Thread(target=answer_version_then_stop_reading, daemon=True)
    board.start()
    try:
        bus = VexaBus(os.ttyname(slave))
        started = [None]
        outcome = []

        def sender():
            try:
                while True:
                    started[0] = time.monotonic()
                    bus.send(FRAMES[0])
                    started[0] = None
            except can.CanOperationError as e:
                outcome.append(e)

        t = threading.Thread(target=sender)
        t.start()
        # The line is full once a send has waited a while.
        assert eventually(lambda: started[0] is not None and time.monotonic() - started[0] > 0.2, timeout=20)
        start = time.monotonic()
        bus.shutdown()
        t.join(timeout=5)
        assert not t.is_alive()
        assert time.monotonic() - start < 0.5
        assert len(outcome) == 1
    finally:
        os.close(master)
        os.close(slave)


def readable(fd, timeout):
    return bool(select.select([fd], [], [], timeout)[0])


@pytest.mark.parametrize("channels", [None, "can"])
def test_fileno_is_readable_while_recv_has_a_message(start_sim, channels):
    with VexaBus(start_sim("--echo"), channels=channels) as bus:
        fd = bus.fileno()
        assert not readable(fd, 0.05)
        for msg in FRAMES:
            bus.send(msg)
        assert readable(fd, 5)
        assert eventually(lambda: bus._lib.vexa_can_sdk_raw_data_amount(bus._handle) == len(FRAMES))
        got = []
        while readable(fd, 0):
            got.append(bus.recv(0))
        # The last recv(0) found nothing more and armed it again.
        assert [m for m in got if m is not None] and all(same_frame(a, b) for a, b in zip(FRAMES, got))
        assert len([m for m in got if m is not None]) == len(FRAMES)
        assert not readable(fd, 0.05)
        bus.send(FRAMES[0])
        assert readable(fd, 5)


def test_notifier_on_an_asyncio_loop_needs_no_thread(start_sim):
    async def main(bus):
        loop = asyncio.get_running_loop()
        reader = can.AsyncBufferedReader()
        notifier = can.Notifier(bus, [reader], loop=loop)
        try:
            assert notifier._readers == [bus.fileno()]  # watched by the loop, not a thread
            for msg in FRAMES:
                bus.send(msg)
            got = [await asyncio.wait_for(reader.get_message(), 5) for _ in FRAMES]
        finally:
            notifier.stop()
        return got

    with VexaBus(start_sim("--echo")) as bus:
        threads = threading.active_count()
        got = asyncio.run(main(bus))
        assert threading.active_count() == threads
    assert all(same_frame(a, b) for a, b in zip(FRAMES, got))


def test_notifier_thread_gets_every_message(start_sim):
    with VexaBus(start_sim("--echo")) as bus:
        reader = can.BufferedReader()
        notifier = can.Notifier(bus, [reader], timeout=0.1)
        try:
            for msg in FRAMES:
                bus.send(msg)
            got = [reader.get_message(5) for _ in FRAMES]
        finally:
            notifier.stop()
    assert all(m is not None and same_frame(a, m) for a, m in zip(FRAMES, got))


def test_fileno_wakes_a_waiter_when_the_board_goes_away(start_sim):
    path = start_sim("--echo")
    with VexaBus(path) as bus:
        fd = bus.fileno()
        assert not readable(fd, 0.05)
        start_sim.stop(path)
        assert readable(fd, 5)
        with pytest.raises(can.CanOperationError, match="went away"):
            bus.recv(0)


def test_dropped_counts_what_a_full_queue_lost(start_sim):
    # The board echoes 6000 frames while nobody takes a message: the queue
    # keeps the newest 5400, and the 600 oldest are counted as dropped.
    with VexaBus(start_sim("--echo"), channels="can") as bus:
        assert bus.dropped == 0
        for n in range(6000):
            bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=n.to_bytes(2, "big")))
        assert eventually(lambda: bus.dropped == 600, timeout=20), bus.dropped
        got = []
        while (msg := bus.recv(0.5)) is not None:
            got.append(int.from_bytes(msg.data, "big"))
        assert got == list(range(600, 6000))
        assert bus.dropped == 600
