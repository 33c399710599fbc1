"""The vexa bridges to the Linux CAN tools, with python-can's own slcan and
socketcand interfaces as their clients: frames both ways against simulated
boards, python-can's logger through each bridge, the protocols' answers to
bad commands, two socketcand clients at once, and the board going away and
coming back under a running bridge.

VEXA_TOOL names the vexa program (default: build/tools/vexa/vexa)."""

import os
import re
import signal
import socket
import subprocess
import termios
import time
import tty as termios_tty

import can
import pytest

from conftest import SOURCE_ROOT, can_logger, eventually

TOOL = os.environ.get("VEXA_TOOL", os.path.join(SOURCE_ROOT, "build", "tools", "vexa", "vexa"))
pytestmark = pytest.mark.skipif(not os.path.exists(TOOL), reason=f"no vexa tool at {TOOL}")


class Bridge:
    """A running `vexa bridge ...`: its first output line, its notes."""

    def __init__(self, tmp_path, *args):
        self.err_path = tmp_path / f"bridge-{os.getpid()}-{id(self)}.err"
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([TOOL, "bridge", *args], stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.first = self.proc.stdout.readline().strip()
        assert self.first, f"no first line: {self.notes()}"

    def notes(self):
        return self.err_path.read_text()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(timeout=10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.err.close()
        return status


@pytest.fixture
def bridge(tmp_path):
    """bridge(*args) starts `vexa bridge *args`; all end with the test."""
    started = []

    def start(*args):
        b = Bridge(tmp_path, *args)
        started.append(b)
        return b

    yield start
    for b in started:
        b.stop()


def slcan_bus(path):
    return can.Bus(interface="slcan", channel=path, sleep_after_open=0)


def socketcand_port(b):
    assert b.first.startswith("listening on 127.0.0.1:"), b.first
    return int(b.first.rsplit(":", 1)[1])


def socketcand_bus(b, channel="can0"):
    return can.Bus(interface="socketcand", host="127.0.0.1", port=socketcand_port(b), channel=channel)


def wait_for(bus, accept, timeout=5.0):
    """The first message that `accept` takes within `timeout`, else None."""
    found = []

    def check():
        msg = bus.recv(0.05)
        if msg is not None and accept(msg):
            found.append(msg)
        return found

    eventually(check, timeout=timeout, pause=0)
    return found[0] if found else None


def is_frame(arbitration_id, data=None):
    return lambda m: m.arbitration_id == arbitration_id and (data is None or bytes(m.data) == data)


SENT = [
    can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\xde\xad\xbe\xef"),
    can.Message(arbitration_id=0x1ABCDE01, is_extended_id=True, data=b"\x01\x02\x03"),
]


def bridged_bus(bridge, kind, port):
    """A bridge of `kind` on the board at `port`, and a python-can bus on it."""
    if kind == "slcan":
        b = bridge("slcan", "--port", port)
        return b, slcan_bus(b.first)
    b = bridge("socketcand", "--port", port, "--listen", "127.0.0.1:0")
    return b, socketcand_bus(b)


@pytest.mark.parametrize("kind", ["slcan", "socketcand"])
def test_frames_of_both_widths_go_out_and_come_back(start_sim, bridge, kind):
    _, bus = bridged_bus(bridge, kind, start_sim("--echo"))
    try:
        for msg in SENT:
            bus.send(msg)
            back = wait_for(bus, is_frame(msg.arbitration_id, bytes(msg.data)))
            assert back is not None, f"{msg} did not come back"
            if kind == "slcan":  # socketcand's frames carry no width of their own
                assert back.is_extended_id == msg.is_extended_id
    finally:
        bus.shutdown()


@pytest.mark.parametrize("kind", ["slcan", "socketcand"])
def test_vehicle_raw_can_and_j1939_reach_the_client(start_sim, bridge, kind):
    _, bus = bridged_bus(bridge, kind, start_sim("--vehicle"))
    try:
        raw = wait_for(bus, lambda m: m.arbitration_id == 0x3E8)
        assert raw is not None and (kind != "slcan" or not raw.is_extended_id)
        # EEC1 of CAN port 1 (PGN 0xF004) as a 29-bit frame
        eec1 = wait_for(bus, lambda m: (m.arbitration_id >> 8) & 0x3FFFF == 0xF004)
        assert eec1 is not None and len(eec1.data) == 8
    finally:
        bus.shutdown()


def j1939_pgns(path):
    return {(m.arbitration_id >> 8) & 0x3FFFF for m in can.LogReader(str(path))}


@pytest.mark.parametrize("kind", ["slcan", "socketcand"])
def test_logger_records_the_truck_through_the_bridge(start_sim, bridge, tmp_path, kind):
    path = start_sim("--truck")
    logged = tmp_path / f"truck-{kind}.log"
    if kind == "slcan":
        channel, options = bridge("slcan", "--port", path).first, ["--sleep-after-open=0"]
    else:
        b = bridge("socketcand", "--port", path, "--listen", "127.0.0.1:0")
        channel, options = "can0", ["--host=127.0.0.1", f"--port={socketcand_port(b)}"]
    status, _, err = can_logger(os.environ, channel, logged, *options, size=3000, interface=kind)
    assert status == 0, err
    # EEC1 and ET1 of the truck's CAN port 1
    assert {0xF004, 0xFEEE} <= j1939_pgns(logged)


def test_slcan_answers_bad_commands_as_an_adapter_does(start_sim, bridge, tmp_path):
    link = tmp_path / "slcan"
    b = bridge("slcan", "--port", start_sim(), "--link", str(link))
    assert os.readlink(link) == b.first
    with open(link, "r+b", buffering=0) as tty:
        termios_tty.setraw(tty.fileno(), termios.TCSANOW)

        def ask(cmd, want):
            tty.write(cmd + b"\r")
            got = b""
            while len(got) < len(want):
                got += os.read(tty.fileno(), len(want) - len(got))
            return got

        assert ask(b"t1231AA", b"\a") == b"\a"            # the channel is closed
        assert ask(b"O", b"\r") == b"\r"
        assert ask(b"r1230", b"\a") == b"\a"              # remote frames are refused
        assert ask(b"S2", b"\a") == b"\a"                 # no rate change while open
        assert ask(b"X", b"\a") == b"\a"                  # unknown command
        assert ask(b"t" + b"1" * 40, b"\a") == b"\a"      # over the line bound
        assert ask(b"t12312", b"\a") == b"\a"             # data shorter than its length
        assert ask(b"V", b"V0102\r") == b"V0102\r"        # the simulator's firmware 1.2.3.4.5
        assert ask(b"F", b"F00\r") == b"F00\r"
        assert ask(b"t1231AA", b"z\r") == b"z\r"
        assert ask(b"C", b"\r") == b"\r"
        assert ask(b"S6", b"\r") == b"\r"               # the rate the board reports, 500 kbit/s
        assert ask(b"S5", b"\a") == b"\a"               # a rate the board is not set to
        assert ask(b"mFFFFFFFF", b"\r") == b"\r"
        assert ask(b"Z1", b"\r") == b"\r"
    assert b.stop() == 130  # Ctrl-C
    assert not os.path.lexists(link), "the link outlived the bridge"


def test_socketcand_answers_bad_commands_and_serves_two_clients(start_sim, bridge):
    b = bridge("socketcand", "--port", start_sim("--vehicle"), "--listen", "127.0.0.1:0")
    port = socketcand_port(b)
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    first, second = socketcand_bus(b), socketcand_bus(b)
    try:
        assert raw.recv(6) == b"< hi >"
        raw.sendall(b"< rawmode >< open can9 >< frobnicate >< bcmmode >" + b"<" + b"x" * 500 + b"> junk < echo >")
        want = (b"< error no bus open >< error no such bus (can0: CAN port 1, can1: CAN port 2) >"
                b"< error unknown command >< error bcmmode is not carried here: use rawmode >"
                b"< error message too long >< error text outside a message >< echo >")
        got = b""
        while len(got) < len(want):
            part = raw.recv(4096)
            assert part, got
            got += part
        assert got == want
        # Both well-behaved clients get the vehicle's frames meanwhile.
        for bus in (first, second):
            assert wait_for(bus, lambda m: m.arbitration_id == 0x3E8) is not None
        raw.close()  # a client that goes away costs the others nothing
        for bus in (first, second):
            assert wait_for(bus, lambda m: m.arbitration_id == 0x3E8) is not None
    finally:
        first.shutdown()
        second.shutdown()


@pytest.mark.parametrize("kind", ["slcan", "socketcand"])
def test_bridge_waits_for_a_restarted_board(start_sim, bridge, tmp_path, kind):
    link = tmp_path / f"board-{kind}"
    path = start_sim("--vehicle")
    os.symlink(path, link)
    b, bus = bridged_bus(bridge, kind, str(link))
    try:
        assert wait_for(bus, lambda m: m.arbitration_id == 0x3E8) is not None
        start_sim.stop(path)
        assert eventually(lambda: "went away" in b.notes()), b.notes()
        assert f"vexa: the board on {link} went away; waiting for it to come back\n" in b.notes()
        # The same device path appears again, as a replugged adapter's does.
        os.unlink(link)
        os.symlink(start_sim("--vehicle"), link)
        assert eventually(lambda: "is back" in b.notes()), b.notes()
        while bus.recv(0) is not None:
            pass
        assert wait_for(bus, lambda m: m.arbitration_id == 0x3E8) is not None
        assert b.proc.poll() is None
    finally:
        bus.shutdown()


def test_socketcand_beacon_only_on_request(start_sim, bridge):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("", 42000))
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        probe.sendto(b"probe", ("255.255.255.255", 42000))
        probe.close()
        listener.settimeout(2)
        listener.recvfrom(100)
    except OSError as e:
        listener.close()
        pytest.skip(f"no UDP broadcast here: {e}")
    quiet = socketcand_port(bridge("socketcand", "--port", start_sim(), "--listen", "127.0.0.1:0"))
    loud = socketcand_port(bridge("socketcand", "--port", start_sim(), "--listen", "127.0.0.1:0", "--beacon"))
    # On every interface the beacon names an address a client can reach.
    b = bridge("socketcand", "--port", start_sim(), "--listen", "0.0.0.0:0", "--beacon")
    assert b.first.startswith("listening on 0.0.0.0:"), b.first
    everywhere = int(b.first.rsplit(":", 1)[1])
    # A beacon period and a half (one every 2 s, the first at the start).
    texts = []
    listener.settimeout(0.2)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            texts.append(listener.recvfrom(2000)[0].decode())
        except socket.timeout:
            pass
    listener.close()
    assert any(f"<URL>can://127.0.0.1:{loud}</URL>" in t and '<Bus name="can0"/>' in t for t in texts), texts
    assert not any(f":{quiet}</URL>" in t for t in texts), texts
    urls = [re.search(r"<URL>can://([0-9.]+):(\d+)</URL>", t) for t in texts]
    reached = [u.group(1) for u in urls if u and int(u.group(2)) == everywhere]
    assert reached and reached[0] != "0.0.0.0", texts
    with socket.create_connection((reached[0], everywhere), timeout=5) as client:
        assert client.recv(6) == b"< hi >"


def test_slcan_link_takes_the_place_of_a_link_only(start_sim, tmp_path):
    path = start_sim()
    taken = tmp_path / "taken"
    taken.write_text("not a link")
    run = subprocess.run([TOOL, "bridge", "slcan", "--port", path, "--link", str(taken)], capture_output=True,
                         text=True, timeout=30)
    assert (run.returncode, run.stderr) == (1, f"vexa: cannot link {taken}: it exists and is no symlink\n")
    assert taken.read_text() == "not a link"
