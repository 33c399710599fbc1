"""The Python readers that python_bench measures, one per process.

    python_readers.py READER PATH [COUNT]
    python_readers.py vehicle [SECONDS]

READER is one of
  floor         a plain Python loop: blocking os.read() of the device, the
                board's 21-byte frames found by their delimiters and each
                made a can.Message, as a hand-written reader would
  recv          the vexa interface's bus (vexa_can.VexaBus), recv() in a loop
  recv-can      the same, with raw CAN alone (channels="can")
  notifier      the same bus under a can.Notifier (no event loop)
  asyncio       the same bus under a can.Notifier on an asyncio loop
  serial        python-can's own `serial` interface on frames of its format
  asyncio-serial  that bus under a can.Notifier on an asyncio loop (the
                asyncio reader's own measure: python-can makes one pass of
                the loop per message, whatever the bus)
Every reader counts the messages and checks their sequence numbers (frame
payload bytes 0..3, which the identifier carries in its bits 8..28).  It
prints "ready" once it reads; with COUNT it ends after COUNT messages (or
1 s without one) and prints "MESSAGES LOST REORDERED SECONDS", the seconds
from the first message to the last; without, it reads until it is killed.

vehicle measures J1939 parameter decoding: records per second of a pure
Python decoder of the library's parameter table, of vexa_can.vehicle.decode
per record, and of vexa_can.vehicle.decode_batch, taking turns for SECONDS
each (default 1) on this thread's CPU clock, and prints "vehicle PURE_PYTHON
DECODE BATCH" (records per CPU second).
"""

import asyncio
import os
import struct
import sys
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import can  # noqa: E402

SHORT = 21


class Counter:
    """Counts messages and checks their sequence numbers."""

    def __init__(self, count):
        self.count = count
        self.n = 0
        self.lost = 0
        self.reordered = 0
        self.expected = 0
        self.first = 0.0
        self.last = 0.0

    def __call__(self, msg):
        self.n += 1
        seq = msg.arbitration_id >> 8 if self.count else self.expected
        if seq < self.expected:
            self.reordered += 1
        else:
            self.lost += seq - self.expected
            self.expected = seq + 1
        if self.count:
            self.last = time.monotonic()
            if self.n == 1:
                self.first = self.last

    def done(self):
        return self.count and self.n >= self.count

    def report(self):
        if self.expected < self.count:
            self.lost += self.count - self.expected
        print(self.n, self.lost, self.reordered, f"{self.last - self.first:.6f}", flush=True)


def ready():
    print("ready", flush=True)


def read_floor(path, counter):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    unpack = struct.Struct(">3xBIBBB8s2x").unpack_from
    Message = can.Message
    ready()
    buf = b""
    while not counter.done():
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        buf = buf + chunk if buf else chunk
        now = time.time()
        pos, end = 0, len(buf)
        while end - pos >= SHORT:
            if buf[pos] != 0x10 or buf[pos + 1] != 0x02 or buf[pos + 19] != 0x10 or buf[pos + 20] != 0x03:
                nxt = buf.find(b"\x10\x02", pos + 1)
                pos = nxt if nxt >= 0 else end - 1
                continue
            _prefix, ident, kind, _flags, dlc, data = unpack(buf, pos)
            pos += SHORT
            ident &= 0x1FFFFFFF
            dlc = min(dlc, 8)
            counter(Message(timestamp=now, arbitration_id=ident, is_extended_id=kind == 1 or ident > 0x7FF,
                            dlc=dlc, data=data[:dlc], channel=path, is_rx=True, check=False))
        buf = buf[pos:]


def open_vexa(path, channels=None):
    from vexa_can import VexaBus

    return VexaBus(channel=path, baudrate=3000000, channels=channels)


def read_recv(bus, counter, timeout=1.0):
    ready()
    recv = bus.recv
    while not counter.done():
        msg = recv(timeout)
        if msg is None:
            if counter.count:
                break
            continue
        counter(msg)


def read_notifier(bus, counter):
    notifier = can.Notifier(bus, [counter], timeout=1.0)
    ready()
    idle = 0
    while not counter.done():
        seen = counter.n
        time.sleep(0.2)
        idle = idle + 1 if counter.n == seen else 0
        if counter.count and idle >= 5:
            break
    notifier.stop()


def read_asyncio(bus, counter):
    async def main():
        loop = asyncio.get_running_loop()
        finished = loop.create_future()

        def on_message(msg):
            counter(msg)
            if counter.done() and not finished.done():
                finished.set_result(None)

        notifier = can.Notifier(bus, [on_message], loop=loop)
        ready()
        seen = -1
        while not finished.done():
            await asyncio.wait([finished], timeout=1.0)
            if counter.count and counter.n == seen:
                break
            seen = counter.n
        notifier.stop()

    asyncio.run(main())


def read_serial(path, counter, read=read_recv):
    bus = can.Bus(interface="serial", channel=path, baudrate=3000000, timeout=0.1)
    try:
        read(bus, counter)
    finally:
        bus.shutdown()


def vehicle_bench(seconds):
    from vexa_can import vehicle

    params = vehicle.parameters()
    by_pgn = {}
    for p in params:
        if p.kind == vehicle.KIND_NUMBER:
            by_pgn.setdefault(p.pgn, []).append(p)
    pgns = sorted(by_pgn)
    # Records of every group of the table, data from a fixed pseudo-random
    # sequence (valid, error, not-available and reserved values among them).
    records = []
    state = 12345
    for i in range(4096):
        data = bytearray(8)
        for k in range(8):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            data[k] = state >> 16 & 0xFF
        records.append((pgns[i % len(pgns)], bytes(data)))

    def decimals(resolution):
        for d in range(4):
            scaled = resolution * 10 ** d
            if abs(scaled - round(scaled)) < 1e-9:
                return d
        return 4

    def bounds(p):
        if p.bits >= 8:
            low = p.bits - 8
            below = (1 << low) - 1 if low else 0
            return 0xFA << low | below, 0xFE << low, 0xFE << low | below, 0xFF << low, 0xFF << low | below
        ones = (1 << p.bits) - 1
        return ones - 2, ones - 1, ones - 1, ones, ones

    # The same decoding as the library's, written in Python.
    table = {pgn: [(p, p.start_byte - 1, (p.start_bit - 1 + p.bits + 7) // 8, p.start_bit - 1, (1 << p.bits) - 1,
                    bounds(p), "{:.%df} %s" % (decimals(p.resolution), p.unit)) for p in ps]
             for pgn, ps in by_pgn.items()}
    Value = vehicle.Value

    def pure(pgn, data):
        out = []
        for p, first, nbytes, shift, mask, (valid_max, e_lo, e_hi, na_lo, na_hi), fmt in table.get(pgn, ()):
            if first + nbytes > len(data):
                out.append(Value(p.spn, p.pgn, p.name, p.unit, vehicle.NOT_AVAILABLE, 0, None, "not available"))
                continue
            raw = int.from_bytes(data[first:first + nbytes], "little") >> shift & mask
            if na_lo <= raw <= na_hi:
                out.append(Value(p.spn, p.pgn, p.name, p.unit, vehicle.NOT_AVAILABLE, raw, None, "not available"))
            elif e_lo <= raw <= e_hi:
                out.append(Value(p.spn, p.pgn, p.name, p.unit, vehicle.ERROR, raw, None, "error"))
            elif raw > valid_max:
                out.append(Value(p.spn, p.pgn, p.name, p.unit, vehicle.RESERVED, raw, None, "reserved"))
            else:
                value = raw * p.resolution + p.offset
                out.append(Value(p.spn, p.pgn, p.name, p.unit, vehicle.VALID, raw, value, fmt.format(value)))
        return out

    def interleaved(runs):
        # Turns of one pass over the records each, on this thread's CPU
        # clock, so that all see the same load of a shared machine.
        done, spent = [0] * len(runs), [0.0] * len(runs)
        end = time.monotonic() + seconds * len(runs)
        while time.monotonic() < end:
            for i, run in enumerate(runs):
                t = time.thread_time()
                run()
                spent[i] += time.thread_time() - t
                done[i] += len(records)
        return [d / s if s > 0 else 0.0 for d, s in zip(done, spent)]

    for pgn, data in records[:64]:
        if pure(pgn, data) != vehicle.decode(pgn, data):
            sys.exit(f"the Python decoder differs from the library's for {pgn} {data.hex()}")
    runs = [lambda: [pure(pgn, data) for pgn, data in records],
            lambda: [vehicle.decode(pgn, data) for pgn, data in records]]
    batch = getattr(vehicle, "decode_batch", None)
    if batch is not None:
        lib = vehicle.load_vehicle_library()
        if batch(records) != [vehicle._decode_long(pgn, data, lib) for pgn, data in records]:
            sys.exit("decode_batch differs from the library's formatting")
        runs.append(lambda: batch(records))
    results = interleaved(runs)
    if batch is None:
        results.append(0.0)
    print("vehicle", *(f"{r:.0f}" for r in results), flush=True)


def main():
    reader = sys.argv[1]
    if reader == "vehicle":
        vehicle_bench(float(sys.argv[2]) if len(sys.argv) > 2 else 1.0)
        return
    path = sys.argv[2]
    counter = Counter(int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    if reader == "floor":
        read_floor(path, counter)
    elif reader == "serial":
        read_serial(path, counter)
    elif reader == "asyncio-serial":
        read_serial(path, counter, read_asyncio)
    else:
        bus = open_vexa(path, "can" if reader == "recv-can" else None)
        try:
            {"recv": read_recv, "recv-can": read_recv, "notifier": read_notifier,
             "asyncio": read_asyncio}[reader](bus, counter)
        finally:
            bus.shutdown()
    if counter.count:
        counter.report()


if __name__ == "__main__":
    main()
