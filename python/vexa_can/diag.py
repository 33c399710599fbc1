"""OBD-II and UDS diagnostics over ISO-TP, on any python-can bus.

libvexa_vehicle.so.1 (ctypes) runs ISO-TP (ISO 15765-2) and the request
engine; this module sends its frames and feeds it what the bus receives, so
the same code runs against a board through the ``vexa`` interface, a
SocketCAN interface or any other::

    import can
    from vexa_can import diag

    with can.Bus(interface="vexa", channel="/dev/ttyUSB0") as bus:
        d = diag.Diagnostics(bus)
        print(d.dtcs())                     # {0x7E8: ['P0301', 'P0420'], 0x7E9: [...]}
        print(d.readiness()[0x7E8].mil)
        print(d.read_did(0xF190))           # b'1HGCM82633A004352'

Addressing is ISO 15765-4's: 11-bit (functional 0x7DF, ECUs 0x7E0-0x7E7
answering from 0x7E8-0x7EF) or, with ``extended=True``, 29-bit
(0x18DB33F1; 0x18DAxxF1 answered from 0x18DAF1xx).  Replies from several
ECUs are kept apart by their response identifier.  A "response pending"
(0x7F sid 0x78) extends the wait by 5 s.
"""

import ctypes
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import can

from .vehicle import load_vehicle_library

FUNCTIONAL_11 = 0x7DF
FUNCTIONAL_29 = 0x18DB33F1
POSITIVE, NEGATIVE = 1, 2


class _Frame(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("extended", ctypes.c_uint8), ("len", ctypes.c_uint8),
                ("data", ctypes.c_uint8 * 8)]


class _Reply(ctypes.Structure):
    _fields_ = [("rx_id", ctypes.c_uint32), ("extended", ctypes.c_uint8), ("kind", ctypes.c_uint8),
                ("nrc", ctypes.c_uint8), ("len", ctypes.c_uint16), ("data", ctypes.POINTER(ctypes.c_uint8))]


class _Monitor(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("supported", ctypes.c_uint8), ("complete", ctypes.c_uint8)]


class _Readiness(ctypes.Structure):
    _fields_ = [("mil", ctypes.c_uint8), ("dtc_count", ctypes.c_uint8), ("compression_ignition", ctypes.c_uint8),
                ("count", ctypes.c_uint8), ("monitors", _Monitor * 11)]


class _Pid(ctypes.Structure):
    _fields_ = [("pid", ctypes.c_uint8), ("bytes", ctypes.c_uint8), ("name", ctypes.c_char_p),
                ("unit", ctypes.c_char_p), ("scale", ctypes.c_double), ("offset", ctypes.c_double)]


_SIGNATURES = {
    "vexa_diag_create": (ctypes.c_void_p, [ctypes.c_void_p]),
    "vexa_diag_destroy": (None, [ctypes.c_void_p]),
    "vexa_diag_request": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint8,
                                         ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_uint64]),
    "vexa_diag_feed": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_Frame), ctypes.c_uint64,
                                      ctypes.POINTER(_Reply)]),
    "vexa_diag_take": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64, ctypes.POINTER(_Frame)]),
    "vexa_diag_done": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_uint64]),
    "vexa_diag_deadline": (ctypes.c_uint64, [ctypes.c_void_p]),
    "vexa_diag_nrc_name": (ctypes.c_char_p, [ctypes.c_uint8]),
    "vexa_obd_dtc_text": (ctypes.c_int, [ctypes.c_uint16, ctypes.c_char_p, ctypes.c_size_t]),
    "vexa_obd_decode_dtcs": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_uint16),
                                            ctypes.c_size_t]),
    "vexa_obd_decode_readiness": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Readiness)]),
    "vexa_isotp_obd_request_id": (ctypes.c_uint32, [ctypes.c_uint32, ctypes.c_uint8]),
    "vexa_obd_pid_find": (ctypes.POINTER(_Pid), [ctypes.c_uint8]),
    "vexa_obd_pid_value": (ctypes.c_int, [ctypes.POINTER(_Pid), ctypes.c_char_p, ctypes.c_size_t,
                                          ctypes.POINTER(ctypes.c_double)]),
}


def _lib(path: Optional[str] = None) -> ctypes.CDLL:
    lib = load_vehicle_library(path)
    if not getattr(lib, "_vexa_diag_declared", False):
        for name, (restype, argtypes) in _SIGNATURES.items():
            fn = getattr(lib, name)
            fn.restype = restype
            fn.argtypes = argtypes
        lib._vexa_diag_declared = True
    return lib


def dtc_text(code: int, library: Optional[str] = None) -> str:
    """A trouble code's two bytes as text: 0x0301 -> "P0301"."""
    buf = ctypes.create_string_buffer(8)
    _lib(library).vexa_obd_dtc_text(code & 0xFFFF, buf, len(buf))
    return buf.value.decode()


def nrc_name(nrc: int, library: Optional[str] = None) -> str:
    """The ISO 14229 name of a negative response code."""
    return _lib(library).vexa_diag_nrc_name(nrc & 0xFF).decode()


@dataclass
class Reply:
    ecu: int          # the response identifier
    positive: bool
    data: bytes       # the whole response, service byte first
    nrc: int = 0      # of a negative one

    @property
    def nrc_name(self) -> str:
        return nrc_name(self.nrc)


@dataclass
class PidValue:
    pid: int
    name: str
    value: float
    unit: str


@dataclass
class FreezeFrame:
    dtc: str                  # the code that stored it
    values: List[PidValue] = field(default_factory=list)


@dataclass
class VehicleInfo:
    vin: str = ""
    calibration_ids: List[str] = field(default_factory=list)
    cvns: List[int] = field(default_factory=list)
    ecu_name: str = ""


@dataclass
class Monitor:
    name: str
    supported: bool
    complete: bool


@dataclass
class Readiness:
    mil: bool
    dtc_count: int
    compression_ignition: bool
    monitors: List[Monitor] = field(default_factory=list)


class DiagnosticError(Exception):
    """No answer, or a negative one, to a request to one ECU."""


class Diagnostics:
    """Requests over ISO-TP on `bus`, one at a time."""

    def __init__(self, bus: can.BusABC, extended: bool = False, wait: float = 0.5,
                 library: Optional[str] = None) -> None:
        self._bus = bus
        self._lib = _lib(library)
        self._d = self._lib.vexa_diag_create(None)
        if not self._d:
            raise MemoryError("vexa_diag_create")
        self.extended = extended
        self.wait = wait
        self._start = time.monotonic()

    def __del__(self) -> None:
        d, self._d = getattr(self, "_d", None), None
        if d:
            self._lib.vexa_diag_destroy(d)

    def _now(self) -> int:
        return int((time.monotonic() - self._start) * 1000)

    @property
    def functional(self) -> int:
        return FUNCTIONAL_29 if self.extended else FUNCTIONAL_11

    def request(self, to: int, data: bytes, from_id: int = 0) -> List[Reply]:
        """Sends `data` to `to` (the functional identifier: every ECU) and
        gives the final replies, by ECU identifier."""
        lib, d = self._lib, self._d
        data = bytes(data)
        if lib.vexa_diag_request(d, to, from_id, int(self.extended), data, len(data),
                                 int(self.wait * 1000), self._now()) != 0:
            raise ValueError(f"cannot send {len(data)} bytes to {to:#x}")
        replies: List[Reply] = []
        frame, reply = _Frame(), _Reply()
        while lib.vexa_diag_done(d, self._now()) == 0:
            while lib.vexa_diag_take(d, self._now(), ctypes.byref(frame)) == 1:
                self._bus.send(can.Message(arbitration_id=frame.id, is_extended_id=bool(frame.extended),
                                           data=bytes(frame.data[:frame.len])))
            due = lib.vexa_diag_deadline(d)
            pause = max(0, min(due - self._now(), 20)) / 1000
            msg = self._bus.recv(timeout=pause)
            if msg is None or msg.is_error_frame or msg.is_remote_frame:
                continue
            frame.id = msg.arbitration_id
            frame.extended = int(msg.is_extended_id)
            frame.len = min(len(msg.data), 8)
            ctypes.memmove(frame.data, bytes(msg.data[:8]), frame.len)
            if lib.vexa_diag_feed(d, ctypes.byref(frame), self._now(), ctypes.byref(reply)) == 1:
                replies.append(Reply(reply.rx_id, reply.kind == POSITIVE, ctypes.string_at(reply.data, reply.len),
                                     reply.nrc))
        return sorted(replies, key=lambda r: r.ecu)

    def _one(self, data: bytes, to: Optional[int]) -> bytes:
        if to is None:
            to = 0x18DA10F1 if self.extended else 0x7E0
        replies = self.request(to, data)
        if not replies:
            raise DiagnosticError(f"no answer from {to:#x}")
        if not replies[0].positive:
            raise DiagnosticError(f"{replies[0].ecu:#x} refused: {replies[0].nrc_name} ({replies[0].nrc:#04x})")
        return replies[0].data

    # ---- OBD-II ----

    def dtcs(self, kind: str = "stored") -> Dict[int, List[str]]:
        """The trouble codes of every ECU: kind "stored" (service 03),
        "pending" (07) or "permanent" (0A)."""
        service = {"stored": 0x03, "pending": 0x07, "permanent": 0x0A}[kind]
        out: Dict[int, List[str]] = {}
        for r in self.request(self.functional, bytes([service])):
            if not r.positive:
                continue
            codes = (ctypes.c_uint16 * 128)()
            n = self._lib.vexa_obd_decode_dtcs(r.data, len(r.data), codes, 128)
            if n >= 0:
                out[r.ecu] = [dtc_text(c) for c in codes[:min(n, 128)]]
        return out

    def readiness(self) -> Dict[int, Readiness]:
        """MIL, code count and monitors of every ECU (service 01 PID 01)."""
        out: Dict[int, Readiness] = {}
        for r in self.request(self.functional, b"\x01\x01"):
            rd = _Readiness()
            if not r.positive or len(r.data) < 6 or r.data[1] != 1:
                continue
            if self._lib.vexa_obd_decode_readiness(r.data[2:], len(r.data) - 2, ctypes.byref(rd)) == 0:
                out[r.ecu] = Readiness(bool(rd.mil), rd.dtc_count, bool(rd.compression_ignition),
                                       [Monitor(m.name.decode(), bool(m.supported), bool(m.complete))
                                        for m in rd.monitors[:rd.count]])
        return out

    def clear(self) -> Dict[int, Reply]:
        """Clears the codes, freeze frames and readiness of every ECU (service 04)."""
        return {r.ecu: r for r in self.request(self.functional, b"\x04")}

    def vin(self) -> Dict[int, str]:
        """The VIN of every ECU that reports one (service 09 infotype 02)."""
        return {r.ecu: r.data[3:].rstrip(b"\0").decode("latin-1")
                for r in self.request(self.functional, b"\x09\x02") if r.positive and len(r.data) > 3}

    def _values(self, data: bytes, at: int, frame: bool) -> List[PidValue]:
        """The PIDs of a service 01 (or, with `frame`, 02) response from `at` on."""
        out = []
        while at + 1 + frame <= len(data):
            p = self._lib.vexa_obd_pid_find(data[at])
            v = ctypes.c_double()
            rest = data[at + 1 + frame:]
            if not p or self._lib.vexa_obd_pid_value(p, rest, len(rest), ctypes.byref(v)) != 0:
                break
            out.append(PidValue(p.contents.pid, p.contents.name.decode(), v.value, p.contents.unit.decode()))
            at += 1 + frame + p.contents.bytes
        return out

    def freeze_frame(self) -> Dict[int, FreezeFrame]:
        """The freeze frame (service 02, frame 0) of every ECU that stored
        one: its trouble code and the values it holds."""
        out: Dict[int, FreezeFrame] = {}
        for r in self.request(self.functional, b"\x02\x02\x00"):
            if not r.positive or len(r.data) < 5 or r.data[1] != 2 or r.data[3:5] == b"\0\0":
                continue
            ff = FreezeFrame(dtc_text(r.data[3] << 8 | r.data[4]))
            to = self._lib.vexa_isotp_obd_request_id(r.ecu, int(self.extended))
            supported = self.request(to, b"\x02\x00\x00", r.ecu)
            pids = []
            if supported and supported[0].positive and len(supported[0].data) >= 7:
                bitmap = int.from_bytes(supported[0].data[3:7], "big")
                pids = [n for n in range(1, 33) if bitmap >> (32 - n) & 1 and self._lib.vexa_obd_pid_find(n)]
            for i in range(0, len(pids), 3):
                request = bytes([0x02]) + b"".join(bytes([p, 0]) for p in pids[i:i + 3])
                for s in self.request(to, request, r.ecu):
                    if s.positive:
                        ff.values += self._values(s.data, 1, True)
            out[r.ecu] = ff
        return out

    def info(self) -> Dict[int, VehicleInfo]:
        """Service 09 of every ECU: VIN, calibration IDs, CVNs, ECU name."""
        out: Dict[int, VehicleInfo] = {}
        for infotype in (0x02, 0x04, 0x06, 0x0A):
            for r in self.request(self.functional, bytes([0x09, infotype])):
                if not r.positive or len(r.data) < 3 or r.data[1] != infotype:
                    continue
                info, body = out.setdefault(r.ecu, VehicleInfo()), r.data[3:]
                text = lambda b: b.rstrip(b"\0").decode("latin-1")  # noqa: E731
                if infotype == 0x02:
                    info.vin = text(body)
                elif infotype == 0x04:
                    info.calibration_ids = [text(body[i:i + 16]) for i in range(0, len(body) - 15, 16)]
                elif infotype == 0x06:
                    info.cvns = [int.from_bytes(body[i:i + 4], "big") for i in range(0, len(body) - 3, 4)]
                else:
                    info.ecu_name = text(body)
        return out

    # ---- UDS ----

    def session(self, session: int, to: Optional[int] = None) -> bytes:
        """DiagnosticSessionControl (0x10): 1 default, 2 programming, 3
        extended; gives the session parameter record (P2, P2*)."""
        return self._one(bytes([0x10, session & 0xFF]), to)[2:]

    def tester_present(self, to: Optional[int] = None) -> None:
        """TesterPresent (0x3E 0x00)."""
        self._one(b"\x3e\x00", to)

    def read_did(self, did: int, to: Optional[int] = None) -> bytes:
        """ReadDataByIdentifier (0x22): the identifier's data."""
        data = self._one(bytes([0x22, did >> 8 & 0xFF, did & 0xFF]), to)
        return data[3:]

    def uds_dtcs(self, to: Optional[int] = None, mask: int = 0xFF) -> List[tuple]:
        """ReadDTCInformation 0x19 0x02: (code text, failure type, status) of each."""
        data = self._one(bytes([0x19, 0x02, mask & 0xFF]), to)
        return [(dtc_text(data[i] << 8 | data[i + 1]), data[i + 2], data[i + 3]) for i in range(3, len(data) - 3, 4)]

    def uds_clear(self, to: Optional[int] = None) -> None:
        """ClearDiagnosticInformation (0x14) of every group."""
        self._one(b"\x14\xff\xff\xff", to)
