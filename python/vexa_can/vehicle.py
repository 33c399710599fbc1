"""Vehicle data from J1939 messages, through libvexa_vehicle.so.1 (ctypes).

The library reassembles J1939-21 transport transfers (broadcast and
connection mode), decodes DM1 trouble codes and turns parameter groups into
values in engineering units::

    from vexa_can import vehicle

    rx = vehicle.Reassembler()
    for port, can_id, data, time_ms in frames:          # e.g. from J1939Board
        msg = rx.feed(port, can_id, data, time_ms)
        if msg is None:
            continue
        if msg.pgn == vehicle.PGN_DM1:
            lamps, faults = vehicle.decode_dm1(msg.data)
        for v in vehicle.decode(msg.pgn, msg.data):
            print(v.name, v.text)                        # "Engine Speed 1726.125 rpm"

:class:`J1939Board` reads the J1939 records of both CAN ports from a board
through libvexa_can_sdk.so.5.  The vehicle library is found, in this order:
the path given to :func:`load_vehicle_library`, the environment variable
``VEXA_VEHICLE_LIBRARY``, ``libvexa_vehicle.so.1`` through the dynamic
linker, ``/usr/local/lib/libvexa_vehicle.so.1``.
"""

import ctypes
import gc
import os
import struct
import threading
import time
from dataclasses import dataclass
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

from . import _library
from ._library import J1939Msg, J1939TxMsg
from .bus import termios_speed

SONAME = "libvexa_vehicle.so.1"
LIBRARY_ENV = "VEXA_VEHICLE_LIBRARY"

MAX_MESSAGE = 1785
GLOBAL = 0xFF
PGN_REQUEST = 0xEA00
PGN_DM1 = 0xFECA
PGN_VI = 0xFEEC

VALID, ERROR, NOT_AVAILABLE, RESERVED = 0, 1, 2, 3
KIND_NUMBER, KIND_TEXT = 0, 1
# Lamp status and flash values as J1939-73 names them.
LAMP_OFF, LAMP_ON, LAMP_RESERVED, LAMP_NOT_AVAILABLE = 0, 1, 2, 3
LAMP_ERROR = LAMP_RESERVED  # former name of value 2, which is no error
FLASH_SLOW, FLASH_FAST, FLASH_RESERVED, FLASH_NOT_AVAILABLE = 0, 1, 2, 3  # 1 Hz, 2 Hz, -, do not flash


class _Message(ctypes.Structure):
    _fields_ = [
        ("pgn", ctypes.c_uint32),
        ("port", ctypes.c_uint8),
        ("priority", ctypes.c_uint8),
        ("source_address", ctypes.c_uint8),
        ("destination_address", ctypes.c_uint8),
        ("transported", ctypes.c_uint8),
        ("len", ctypes.c_uint16),
        ("time_ms", ctypes.c_uint64),
        ("data", ctypes.POINTER(ctypes.c_uint8)),
    ]


class _Stats(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in (
        "frames", "messages", "transfers", "timed_out", "aborted", "sequence_errors", "rejected", "stray_packets")]


class _Lamps(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint8) for name in (
        "malfunction", "red_stop", "amber_warning", "protect",
        "malfunction_flash", "red_stop_flash", "amber_warning_flash", "protect_flash")]


class _Dtc(ctypes.Structure):
    _fields_ = [("spn", ctypes.c_uint32), ("fmi", ctypes.c_uint8), ("oc", ctypes.c_uint8), ("cm", ctypes.c_uint8)]


class _Param(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("unit", ctypes.c_char_p),
        ("spn", ctypes.c_uint32),
        ("pgn", ctypes.c_uint32),
        ("group", ctypes.c_char_p),
        ("kind", ctypes.c_uint8),
        ("start_byte", ctypes.c_uint8),
        ("start_bit", ctypes.c_uint8),
        ("bits", ctypes.c_uint8),
        ("resolution", ctypes.c_double),
        ("offset", ctypes.c_double),
        ("valid_max", ctypes.c_uint32),
        ("error_min", ctypes.c_uint32),
        ("error_max", ctypes.c_uint32),
        ("na_min", ctypes.c_uint32),
        ("na_max", ctypes.c_uint32),
    ]


class _Value(ctypes.Structure):
    _fields_ = [
        ("param", ctypes.POINTER(_Param)),
        ("status", ctypes.c_uint8),
        ("raw", ctypes.c_uint32),
        ("value", ctypes.c_double),
        ("text", ctypes.POINTER(ctypes.c_uint8)),
        ("text_len", ctypes.c_uint16),
    ]


@dataclass(frozen=True)
class Message:
    """A complete J1939 message: a single frame, or a reassembled transfer."""

    pgn: int
    port: int
    priority: int
    source: int
    destination: int
    transported: bool
    time_ms: int
    data: bytes


@dataclass(frozen=True)
class Param:
    """One parameter of the library's table (J1939-71 position and scaling)."""

    name: str
    unit: str
    spn: int
    pgn: int
    group: str
    kind: int
    start_byte: int
    start_bit: int
    bits: int
    resolution: float
    offset: float


@dataclass(frozen=True)
class Value:
    """One decoded parameter; `value` is None unless `status` is VALID."""

    spn: int
    pgn: int
    name: str
    unit: str
    status: int
    raw: int
    value: Optional[float]
    text: str  # as the library formats it: "1726.125 rpm", "not available", the VIN


@dataclass(frozen=True)
class Lamps:
    """The four lamps of a DM1: status LAMP_*, flash FLASH_*."""

    malfunction: int
    red_stop: int
    amber_warning: int
    protect: int
    malfunction_flash: int = FLASH_NOT_AVAILABLE
    red_stop_flash: int = FLASH_NOT_AVAILABLE
    amber_warning_flash: int = FLASH_NOT_AVAILABLE
    protect_flash: int = FLASH_NOT_AVAILABLE


@dataclass(frozen=True)
class Dtc:
    """One trouble code; `cm` 0: SPN read in the version 4 layout, 1: in the
    version 1 layout (J1939-73 SPN conversion methods)."""

    spn: int
    fmi: int
    oc: int
    cm: int


_SIGNATURES = {
    "vexa_vehicle_rx_create": (ctypes.c_void_p, []),
    "vexa_vehicle_rx_destroy": (None, [ctypes.c_void_p]),
    "vexa_vehicle_rx_reset": (None, [ctypes.c_void_p]),
    "vexa_vehicle_rx_feed": (
        ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint8, ctypes.POINTER(J1939Msg), ctypes.c_uint64,
                       ctypes.POINTER(_Message)]),
    "vexa_vehicle_rx_poll": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64]),
    "vexa_vehicle_rx_stats_get": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_Stats)]),
    "vexa_vehicle_build_request": (
        ctypes.c_int, [ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8, ctypes.POINTER(J1939TxMsg)]),
    "vexa_vehicle_decode_dm1": (
        ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Lamps), ctypes.POINTER(_Dtc),
                       ctypes.c_size_t]),
    "vexa_vehicle_param_count": (ctypes.c_size_t, []),
    "vexa_vehicle_param_at": (ctypes.POINTER(_Param), [ctypes.c_size_t]),
    "vexa_vehicle_decode": (
        ctypes.c_int, [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Value), ctypes.c_size_t]),
    "vexa_vehicle_value_format": (ctypes.c_int, [ctypes.POINTER(_Value), ctypes.c_char_p, ctypes.c_size_t]),
    "vexa_vehicle_decode_vin": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]),
    "vexa_vehicle_decode_batch": (
        ctypes.c_int, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                       ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
}

_loaded: Dict[str, ctypes.CDLL] = {}
_lock = threading.Lock()
# The library found without a path, once: later calls skip the search.
_default: Optional[ctypes.CDLL] = None


def load_vehicle_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads libvexa_vehicle (once per path) and declares its calls.

    :raises OSError: when it cannot be loaded.
    """
    global _default
    if not path and _default is not None:
        return _default
    if path:
        candidates = [os.fspath(path)]
    elif os.environ.get(LIBRARY_ENV):
        candidates = [os.environ[LIBRARY_ENV]]
    else:
        candidates = [SONAME, "/usr/local/lib/" + SONAME]
    errors = []
    with _lock:
        for candidate in candidates:
            if candidate in _loaded:
                if not path:
                    _default = _loaded[candidate]
                return _loaded[candidate]
            try:
                lib = ctypes.CDLL(candidate)
            except OSError as e:
                errors.append(f"{candidate}: {e}")
                continue
            for name, (restype, argtypes) in _SIGNATURES.items():
                fn = getattr(lib, name)
                fn.restype = restype
                fn.argtypes = argtypes
            _loaded[candidate] = lib
            if not path:
                _default = lib
            return lib
    raise OSError(f"cannot load the vehicle library ({'; '.join(errors)}); "
                  f"install {SONAME} or set {LIBRARY_ENV} to its path")


def _ranged(name: str, value: int, bits: int) -> int:
    """`value` as the C unsigned type of `bits` bits takes it: ctypes would
    wrap an integer out of range (port 300 as 44, a time of -5 as 2**64-5)."""
    value = int(value)
    if not 0 <= value < 1 << bits:
        raise ValueError(f"{name} must be 0..{(1 << bits) - 1}, not {value}")
    return value


def record(can_id: int, data: bytes) -> J1939Msg:
    """A J1939 record of a 29-bit identifier and up to 8 data bytes."""
    rec = J1939Msg()
    rec.id = can_id = _ranged("can_id", can_id, 29)
    rec.priority = (can_id >> 26) & 7
    rec.data_page = (can_id >> 24) & 1
    rec.pdu_format = (can_id >> 16) & 0xFF
    rec.pdu_specific = (can_id >> 8) & 0xFF
    rec.source_address = can_id & 0xFF
    rec.len = min(len(data), 8)
    padded = bytes(data[:8]).ljust(8, b"\xff")
    ctypes.memmove(rec.data, padded, 8)
    return rec


class Reassembler:
    """A reassembly context: feed it every J1939 frame of both ports in the
    order read, with a monotonic time in milliseconds."""

    def __init__(self, library: Optional[str] = None) -> None:
        self._lib = load_vehicle_library(library)
        self._rx = self._lib.vexa_vehicle_rx_create()
        if not self._rx:
            raise MemoryError("no memory for a reassembly context")

    def __del__(self) -> None:
        rx, self._rx = getattr(self, "_rx", None), None
        if rx:
            self._lib.vexa_vehicle_rx_destroy(rx)

    def feed_record(self, port: int, rec: J1939Msg, time_ms: int) -> Optional[Message]:
        out = _Message()
        port, time_ms = _ranged("port", port, 8), _ranged("time_ms", time_ms, 64)
        if self._lib.vexa_vehicle_rx_feed(self._rx, port, ctypes.byref(rec), time_ms, ctypes.byref(out)) != 1:
            return None
        return Message(out.pgn, out.port, out.priority, out.source_address, out.destination_address,
                       bool(out.transported), out.time_ms, ctypes.string_at(out.data, out.len))

    def feed(self, port: int, can_id: int, data: bytes, time_ms: int) -> Optional[Message]:
        """The message this frame completes, or None."""
        return self.feed_record(port, record(can_id, data), time_ms)

    def poll(self, time_ms: int) -> int:
        """Drops the transfers timed out at `time_ms`; how many."""
        return self._lib.vexa_vehicle_rx_poll(self._rx, _ranged("time_ms", time_ms, 64))

    def stats(self) -> Dict[str, int]:
        s = _Stats()
        self._lib.vexa_vehicle_rx_stats_get(self._rx, ctypes.byref(s))
        return {name: getattr(s, name) for name, _ in _Stats._fields_}


def _text(p: bytes) -> str:
    return p.decode("ascii", "replace") if p else ""


def parameters(library: Optional[str] = None) -> List[Param]:
    """The library's parameter table."""
    lib = load_vehicle_library(library)
    out = []
    for i in range(lib.vexa_vehicle_param_count()):
        p = lib.vexa_vehicle_param_at(i).contents
        out.append(Param(_text(p.name), _text(p.unit), p.spn, p.pgn, _text(p.group), p.kind, p.start_byte,
                         p.start_bit, p.bits, p.resolution, p.offset))
    return out


def decode(pgn: int, data: bytes, library: Optional[str] = None) -> List[Value]:
    """Every table parameter of `pgn` decoded from `data` ([] for other groups)."""
    data = bytes(data)
    if len(data) <= 8:
        return decode_batch(((pgn, data),), library)[0]
    return _decode_long(pgn, data, load_vehicle_library(library))


def _decode_long(pgn: int, data: bytes, lib: ctypes.CDLL) -> List[Value]:
    # A message of more than one frame (a VIN), through vexa_vehicle_decode.
    values = (_Value * 16)()
    n = lib.vexa_vehicle_decode(pgn, data, len(data), values, len(values))
    out = []
    buf = ctypes.create_string_buffer(64)
    for v in values[: max(0, min(n, len(values)))]:
        p = v.param.contents
        # The whole text, however long (a VIN may have 200 characters).
        width = lib.vexa_vehicle_value_format(ctypes.byref(v), buf, len(buf))
        text = buf.raw[:width]
        if width >= len(buf):
            whole = ctypes.create_string_buffer(width + 1)
            lib.vexa_vehicle_value_format(ctypes.byref(v), whole, len(whole))
            text = whole.raw[:width]
        out.append(Value(p.spn, p.pgn, _text(p.name), _text(p.unit), v.status, v.raw,
                         v.value if v.status == VALID and p.kind == KIND_NUMBER else None, _text(text)))
    return out


# vexa_vehicle_frame and vexa_vehicle_batch_value as raw bytes.
_FRAME = struct.Struct("=IB8s3x")
_BATCH_VALUE = struct.Struct("=IHBBIId")
# Text room per value of a batch (the library's bound).
_BATCH_TEXT = 64
# Frames per library call.
_BATCH_FRAMES = 1024


class _BatchDecoder:
    """vexa_vehicle_decode_batch of one library, with what every value of a
    parameter shares (SPN, PGN, name, unit, its kind) taken from the table
    once, and buffers per thread.  The library formats the texts."""

    def __init__(self, lib: ctypes.CDLL) -> None:
        self._lib = lib
        self._decode = lib.vexa_vehicle_decode_batch
        self._params = []
        pgns = []
        for i in range(lib.vexa_vehicle_param_count()):
            p = lib.vexa_vehicle_param_at(i).contents
            pgns.append(p.pgn)
            self._params.append((p.spn, p.pgn, _text(p.name), _text(p.unit), p.kind == KIND_NUMBER))
        self._pgns = pgns
        self._local = threading.local()

    def _buffers(self):
        b = getattr(self._local, "buffers", None)
        if b is None:
            frames = ctypes.create_string_buffer(_FRAME.size * _BATCH_FRAMES)
            # A frame gives at most as many values as a PGN has parameters.
            room = _BATCH_FRAMES * max([1] + [self._pgns.count(pgn) for pgn in self._pgns])
            values = ctypes.create_string_buffer(_BATCH_VALUE.size * room)
            text = ctypes.create_string_buffer(_BATCH_TEXT * room)
            b = self._local.buffers = (frames, values, room, memoryview(values), ctypes.c_size_t(0), text,
                                       memoryview(text))
        return b

    def __call__(self, records: Sequence[Tuple[int, bytes]]) -> List[List[Value]]:
        frames, values, room, view, done, text, text_view = self._buffers()
        # The values are plain immutable objects without cycles, made in
        # bulk: the cycle collector, which would run every few hundred of
        # them, is paused for the call (as it was, it is put back).
        paused = gc.isenabled()
        if paused:
            gc.disable()
        try:
            return self._decode_all(records, frames, values, room, view, done, text, text_view)
        finally:
            if paused:
                gc.enable()

    def _decode_all(self, records, frames, values, room, view, done, text, text_view) -> List[List[Value]]:
        # A list per record that has values; None for the others until the end.
        out: List = [None] * len(records)
        longer: List[int] = []
        pack, unpack = _FRAME.pack_into, _BATCH_VALUE.iter_unpack
        params, new, set_dict = self._params, object.__new__, object.__setattr__
        text_room = len(text)
        for start in range(0, len(records), _BATCH_FRAMES):
            chunk = records[start:start + _BATCH_FRAMES]
            try:
                for i, (pgn, data) in enumerate(chunk):
                    size = len(data)
                    if size > 8:
                        # More than a frame (a VIN): decoded on its own below.
                        longer.append(start + i)
                        size = 0
                    pack(frames, i * 16, pgn, size, data)
            except struct.error:
                raise ValueError("a record is a PGN of 0..2**32-1 and its data") from None
            n = self._decode(frames, len(chunk), values, room, text, text_room, ctypes.byref(done))
            if n <= 0:
                continue
            last = _BATCH_VALUE.unpack_from(values, (n - 1) * _BATCH_VALUE.size)
            # Every text of the chunk in one piece (one character per byte).
            texts = str(text_view[:last[5] + last[3]], "ascii", "replace")
            for frame, param, status, text_len, raw, offset, number in unpack(view[:n * _BATCH_VALUE.size]):
                spn, pgn, name, unit, is_number = params[param]
                if status or not is_number:
                    number = None
                # A frozen Value, built without its checks of every field
                # (its fields in their order, in one dictionary display).
                v = new(Value)
                set_dict(v, "__dict__", {"spn": spn, "pgn": pgn, "name": name, "unit": unit, "status": status,
                                         "raw": raw, "value": number, "text": texts[offset:offset + text_len]})
                if start:
                    frame += start
                got = out[frame]
                if got is None:
                    out[frame] = [v]
                else:
                    got.append(v)
        for i in longer:
            out[i] = _decode_long(records[i][0], bytes(records[i][1]), self._lib)
        if None in out:
            out = [values or [] for values in out]
        return out


_decoders: Dict[int, _BatchDecoder] = {}


def decode_batch(records: Sequence[Tuple[int, bytes]], library: Optional[str] = None) -> List[List[Value]]:
    """Decodes many messages at once: for each (pgn, data) record what
    decode(pgn, data) gives, in the order of `records`.  Records of up to 8
    data bytes (single frames) go to the library many per call; longer ones
    (a VIN) one by one.

    :raises ValueError: for a PGN out of range or data that is not bytes.
    """
    lib = load_vehicle_library(library)
    decoder = _decoders.get(id(lib))
    if decoder is None:
        with _lock:
            decoder = _decoders.setdefault(id(lib), _BatchDecoder(lib))
    if not isinstance(records, (list, tuple)):
        records = list(records)
    return decoder(records)


def decode_dm1(data: bytes, library: Optional[str] = None) -> Tuple[Lamps, List[Dtc]]:
    """The lamps and active trouble codes of a DM1 message.

    :raises ValueError: for fewer than 2 bytes.
    """
    lib = load_vehicle_library(library)
    data = bytes(data)
    lamps = _Lamps()
    n = lib.vexa_vehicle_decode_dm1(data, len(data), ctypes.byref(lamps), None, 0)
    if n < 0:
        raise ValueError("a DM1 message has at least 2 bytes")
    dtcs = (_Dtc * max(n, 1))()
    lib.vexa_vehicle_decode_dm1(data, len(data), None, dtcs, n)
    return (Lamps(*(getattr(lamps, name) for name, _ in _Lamps._fields_)),
            [Dtc(d.spn, d.fmi, d.oc, d.cm) for d in dtcs[:n]])


def decode_vin(data: bytes, library: Optional[str] = None) -> str:
    """The VIN of a VI message (the text before its '*')."""
    lib = load_vehicle_library(library)
    data = bytes(data)
    buf = ctypes.create_string_buffer(len(data) + 1)  # always room for the whole text
    n = lib.vexa_vehicle_decode_vin(data, len(data), buf, len(buf))
    return _text(buf.raw[:max(n, 0)])


def request(pgn: int, destination: int = GLOBAL, source: int = 0xF9,
            library: Optional[str] = None) -> J1939TxMsg:
    """The request (PGN 59904) for `pgn`, ready for vexa_can_sdk_j1939_write."""
    lib = load_vehicle_library(library)
    msg = J1939TxMsg()
    pgn, destination, source = _ranged("pgn", pgn, 32), _ranged("destination", destination, 8), _ranged(
        "source", source, 8)
    if lib.vexa_vehicle_build_request(pgn, destination, source, ctypes.byref(msg)) != 0:
        raise ValueError(f"no such PGN: {pgn:#x}")
    return msg


class J1939Board:
    """J1939 on both CAN ports of a board, through libvexa_can_sdk.so.5.

    Opening lets all board traffic through (``g_isReady``).  Use as a
    context manager; :meth:`frames` yields (port, record, time_ms).
    :meth:`write` sends the frame that vexa_can_sdk_j1939_write sends, as
    a CAN frame (see :func:`vexa_can._library.j1939_tx_record`)."""

    def __init__(self, channel: str, baudrate: int = 115200, library: Optional[str] = None) -> None:
        self._lib = _library.load_library(library)
        # The connection closes with close(), when the board is collected
        # without it, or at interpreter exit: never under the library's
        # workers.
        self._conn = _library.Connection(self, self._lib, channel, termios_speed(baudrate))
        if not self._conn.is_open:
            raise OSError(f"cannot open the Vexa board on {channel}: {_library.open_failure(channel)}")
        self._handle = self._conn.handle
        _library.flag(self._lib, "g_isReady").value = 1

    def close(self) -> None:
        self._conn.close()

    def __enter__(self) -> "J1939Board":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _call(self, fn, *args) -> int:
        if not self._conn.is_open:
            raise OSError("the board is closed")
        return fn(self._handle, *args)

    def write(self, msg: J1939TxMsg) -> None:
        rec, reserved = _library.j1939_tx_record(msg), ctypes.c_uint8(0)
        if self._call(self._lib.vexa_can_sdk_write_raw_data, rec, ctypes.byref(reserved)) != 0:
            raise OSError("the board did not take the J1939 frame")

    def frames(self, seconds: float) -> Iterator[Tuple[int, J1939Msg, int]]:
        """The records of both ports for `seconds`, as they are read, each
        with its port and the monotonic clock in milliseconds (one time base
        for every call, as a Reassembler fed from several calls needs)."""
        start = time.monotonic()
        length = ctypes.c_int(0)
        reads: Sequence = ((1, self._lib.vexa_can_sdk_j1939_read_amount, self._lib.vexa_can_sdk_j1939_read),
                           (2, self._lib.vexa_can_sdk_j1939_read_can2_amount, self._lib.vexa_can_sdk_j1939_read_can2))
        while time.monotonic() - start < seconds:
            idle = True
            for port, amount, read in reads:
                if self._call(amount) <= 0:
                    continue
                rec = J1939Msg()
                if self._call(read, ctypes.byref(rec), ctypes.byref(length)) == 0:
                    idle = False
                    yield port, rec, int(time.monotonic() * 1000)
            if idle:
                time.sleep(0.002)


# ---- a node on the bus: address claim, transfers sent and answered ----------

PGN_ADDRESS_CLAIMED = 0xEE00
PGN_ACKNOWLEDGEMENT = 0xE800
PGN_DM2, PGN_DM3, PGN_DM5, PGN_DM11 = 0xFECB, 0xFECC, 0xFECE, 0xFED3
NULL_ADDRESS = 0xFE
CLAIM_IDLE, CLAIM_PENDING, CLAIM_CLAIMED, CLAIM_CANNOT = 0, 1, 2, 3
TX_IDLE, TX_RUNNING, TX_DONE, TX_ABORTED, TX_TIMED_OUT = 0, 1, 2, 3, 4
ACK, NACK, ACCESS_DENIED, CANNOT_RESPOND = 0, 1, 2, 3


class _NameFields(ctypes.Structure):
    _fields_ = [("identity_number", ctypes.c_uint32), ("manufacturer_code", ctypes.c_uint16),
                ("ecu_instance", ctypes.c_uint8), ("function_instance", ctypes.c_uint8),
                ("function", ctypes.c_uint8), ("vehicle_system", ctypes.c_uint8),
                ("vehicle_system_instance", ctypes.c_uint8), ("industry_group", ctypes.c_uint8),
                ("arbitrary_address_capable", ctypes.c_uint8)]


class _NodeConfig(ctypes.Structure):
    _fields_ = [("name", ctypes.c_uint64), ("port", ctypes.c_uint8), ("preferred", ctypes.c_uint8),
                ("first", ctypes.c_uint8), ("last", ctypes.c_uint8)]


class _TxStatus(ctypes.Structure):
    _fields_ = [("state", ctypes.c_uint8), ("abort_reason", ctypes.c_uint8), ("destination", ctypes.c_uint8),
                ("pgn", ctypes.c_uint32), ("size", ctypes.c_uint16), ("packets_sent", ctypes.c_uint8)]


class _Peer(ctypes.Structure):
    _fields_ = [("address", ctypes.c_uint8), ("port", ctypes.c_uint8), ("name", ctypes.c_uint64),
                ("time_ms", ctypes.c_uint64)]


class _Ack(ctypes.Structure):
    _fields_ = [("control", ctypes.c_uint8), ("group_function", ctypes.c_uint8), ("address", ctypes.c_uint8),
                ("pgn", ctypes.c_uint32)]


_SIGNATURES.update({
    "vexa_vehicle_name_make": (ctypes.c_uint64, [ctypes.POINTER(_NameFields)]),
    "vexa_vehicle_name_split": (ctypes.c_int, [ctypes.c_uint64, ctypes.POINTER(_NameFields)]),
    "vexa_vehicle_decode_ack": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Ack)]),
    "vexa_vehicle_node_create": (ctypes.c_void_p, [ctypes.POINTER(_NodeConfig)]),
    "vexa_vehicle_node_destroy": (None, [ctypes.c_void_p]),
    "vexa_vehicle_node_start": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64]),
    "vexa_vehicle_node_feed": (
        ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint8, ctypes.POINTER(J1939Msg), ctypes.c_uint64,
                       ctypes.POINTER(_Message)]),
    "vexa_vehicle_node_poll": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64]),
    "vexa_vehicle_node_take": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64, ctypes.POINTER(J1939TxMsg)]),
    "vexa_vehicle_node_deadline": (ctypes.c_uint64, [ctypes.c_void_p]),
    "vexa_vehicle_node_state": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint8)]),
    "vexa_vehicle_node_send": (
        ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_char_p,
                       ctypes.c_size_t, ctypes.c_uint64]),
    "vexa_vehicle_node_request": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint64]),
    "vexa_vehicle_node_tx_status": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_TxStatus)]),
    "vexa_vehicle_node_peers": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_Peer), ctypes.c_size_t]),
})

_NAME_FIELDS = [name for name, _ in _NameFields._fields_]


def make_name(library: Optional[str] = None, **fields: int) -> int:
    """The 64-bit NAME (J1939-81) of the fields given (the others 0):
    identity_number, manufacturer_code, ecu_instance, function_instance,
    function, vehicle_system, vehicle_system_instance, industry_group,
    arbitrary_address_capable; each cut to its width."""
    unknown = set(fields) - set(_NAME_FIELDS)
    if unknown:
        raise TypeError(f"no NAME field {', '.join(sorted(unknown))}")
    f = _NameFields(**{k: int(v) for k, v in fields.items()})
    return load_vehicle_library(library).vexa_vehicle_name_make(ctypes.byref(f))


def split_name(name: int, library: Optional[str] = None) -> Dict[str, int]:
    """The fields of a NAME."""
    f = _NameFields()
    load_vehicle_library(library).vexa_vehicle_name_split(_ranged("name", name, 64), ctypes.byref(f))
    return {k: getattr(f, k) for k in _NAME_FIELDS}


@dataclass(frozen=True)
class Ack:
    control: int  # ACK, NACK, ACCESS_DENIED, CANNOT_RESPOND
    group_function: int
    address: int  # the node that asked
    pgn: int      # the group asked for


def decode_ack(data: bytes, library: Optional[str] = None) -> Ack:
    """An acknowledgement (PGN 59392) of 8 bytes."""
    a, data = _Ack(), bytes(data)
    if load_vehicle_library(library).vexa_vehicle_decode_ack(data, len(data), ctypes.byref(a)) != 0:
        raise ValueError("an acknowledgement has 8 bytes")
    return Ack(a.control, a.group_function, a.address, a.pgn)


@dataclass(frozen=True)
class Peer:
    address: int
    port: int
    name: int
    time_ms: int


class Node:
    """A J1939 node (libvexa_vehicle's): it claims `preferred` (then the
    addresses first..last) with `name`, answers transfers to it and sends
    its own.  Feed it every frame read with a monotonic time in
    milliseconds, poll it when none comes, and write what take() hands
    out (e.g. with J1939Board.write)."""

    def __init__(self, name: int, port: int = 1, preferred: int = 0xF9, first: int = 0xFA, last: int = 0xFD,
                 library: Optional[str] = None) -> None:
        self._lib = load_vehicle_library(library)
        config = _NodeConfig(_ranged("name", name, 64), _ranged("port", port, 8), _ranged("preferred", preferred, 8),
                             _ranged("first", first, 8), _ranged("last", last, 8))
        self._node = self._lib.vexa_vehicle_node_create(ctypes.byref(config))
        if not self._node:
            raise ValueError("a node lives on port 1 or 2 and prefers an address of 0..253")

    def __del__(self) -> None:
        node, self._node = getattr(self, "_node", None), None
        if node:
            self._lib.vexa_vehicle_node_destroy(node)

    def start(self, time_ms: int) -> None:
        """Sends the claim of the preferred address."""
        self._lib.vexa_vehicle_node_start(self._node, _ranged("time_ms", time_ms, 64))

    def feed_record(self, port: int, rec: J1939Msg, time_ms: int) -> Optional[Message]:
        out = _Message()
        port, time_ms = _ranged("port", port, 8), _ranged("time_ms", time_ms, 64)
        if self._lib.vexa_vehicle_node_feed(self._node, port, ctypes.byref(rec), time_ms, ctypes.byref(out)) != 1:
            return None
        return Message(out.pgn, out.port, out.priority, out.source_address, out.destination_address,
                       bool(out.transported), out.time_ms, ctypes.string_at(out.data, out.len))

    def feed(self, port: int, can_id: int, data: bytes, time_ms: int) -> Optional[Message]:
        """The message this frame completes, or None."""
        return self.feed_record(port, record(can_id, data), time_ms)

    def poll(self, time_ms: int) -> None:
        self._lib.vexa_vehicle_node_poll(self._node, _ranged("time_ms", time_ms, 64))

    def take(self, time_ms: int) -> List[J1939TxMsg]:
        """The frames due by `time_ms`, to be sent in this order."""
        frames, time_ms = [], _ranged("time_ms", time_ms, 64)
        while True:
            msg = J1939TxMsg()
            if self._lib.vexa_vehicle_node_take(self._node, time_ms, ctypes.byref(msg)) != 1:
                return frames
            frames.append(msg)

    def deadline(self) -> Optional[int]:
        """When the node next has something to do; None: nothing."""
        t = self._lib.vexa_vehicle_node_deadline(self._node)
        return None if t == (1 << 64) - 1 else t

    def state(self) -> Tuple[int, int]:
        """(CLAIM_..., the address it claimed; 254 when it cannot claim)."""
        address = ctypes.c_uint8(0)
        state = self._lib.vexa_vehicle_node_state(self._node, ctypes.byref(address))
        return state, address.value

    def send(self, pgn: int, data: bytes, time_ms: int, destination: int = GLOBAL, priority: int = 6) -> None:
        """Starts sending `data` (one frame, a broadcast or a connection-mode
        transfer, by its length and destination); see tx_status()."""
        data = bytes(data)
        r = self._lib.vexa_vehicle_node_send(self._node, _ranged("pgn", pgn, 32), _ranged("priority", priority, 8),
                                             _ranged("destination", destination, 8), data, len(data),
                                             _ranged("time_ms", time_ms, 64))
        if r == -2:
            raise RuntimeError("a transfer of the node's is still running")
        if r == -3:
            raise RuntimeError("the node has no address of its own (yet)")
        if r != 0:
            raise ValueError("bad PGN, priority or length (0..1785 bytes)")

    def request(self, pgn: int, time_ms: int, destination: int = GLOBAL) -> None:
        """Sends the request for `pgn` to `destination` from the node's address."""
        r = self._lib.vexa_vehicle_node_request(self._node, _ranged("pgn", pgn, 32),
                                                _ranged("destination", destination, 8),
                                                _ranged("time_ms", time_ms, 64))
        if r == -3:
            raise RuntimeError("the node has no address of its own (yet)")
        if r != 0:
            raise ValueError(f"no such PGN: {pgn:#x}")

    def tx_status(self) -> Dict[str, int]:
        s = _TxStatus()
        self._lib.vexa_vehicle_node_tx_status(self._node, ctypes.byref(s))
        return {name: getattr(s, name) for name, _ in _TxStatus._fields_}

    def peers(self) -> List[Peer]:
        """The other nodes' claims, by address."""
        buf = (_Peer * 254)()
        n = self._lib.vexa_vehicle_node_peers(self._node, buf, len(buf))
        return [Peer(p.address, p.port, p.name, p.time_ms) for p in buf[:max(n, 0)]]
