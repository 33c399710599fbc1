"""ctypes binding of the parts of libvexa_can_sdk.so.5 that the bus uses.

The library is found, in this order: the path given to `load_library` (or to
`VexaBus` as ``library=``), the path in the environment variable
``VEXA_CAN_SDK_LIBRARY``, then ``libvexa_can_sdk.so.5`` through the dynamic
linker (an installed library, ``LD_LIBRARY_PATH``) and finally
``/usr/local/lib/libvexa_can_sdk.so.5``, where ``cmake --install`` puts it by
default.

Console output: the library prints some of its failures to standard output
while its exported byte ``g_quiet_print_flag`` is 0 ("open /dev/x fail",
"waiting version packet timeout", "calling read fail" when a board goes
away, "calling vexa_can_sdk_serial_write fail" ...).  While this package has
a connection open (from the start of its open on), it holds that flag at 1,
so the library prints none of them into the application's output; the
package reports failures as exceptions instead (and on the ``can.vexa``
logger).  The flag is process-wide: a program that also calls the library
directly has those messages silenced while a bus or board of this package is
open; when the last one closes, the flag gets back the value it had when the
first one opened.  The package calls nothing that prints to standard error
whatever the flag holds (the OBD-II and J1939 commands): it sends J1939
messages as the CAN frames that they are (see :func:`j1939_tx_record`), and
the J1939 reads print nothing.  What still reaches the terminal comes only
from such calls made by the application itself.
"""

import ctypes
import errno
import fcntl
import os
import threading
import weakref
from typing import Any, Callable, Dict, List, Optional

from can import CanInterfaceNotImplementedError

SONAME = "libvexa_can_sdk.so.5"
LIBRARY_ENV = "VEXA_CAN_SDK_LIBRARY"
_FALLBACK_PATHS = ("/usr/local/lib/" + SONAME,)

# vexa_can_sdk_get_usb_serial_port fills a text buffer of this size.
PORT_LIST_SIZE = 4096
# Directory that port discovery scans; without it there is nothing to find.
USB_SERIAL_DIR = "/sys/bus/usb-serial/devices/"

# The connection record is opaque to Python: the library needs a zeroed one
# that stays in place while the connection is open.  Its size depends on the
# platform's pthread types (2952 bytes on x86-64 Linux); this block is
# larger than the record on every Linux target and 8-byte aligned.
_HANDLE_WORDS = 2048


class CanMsg(ctypes.Structure):
    """vexa_can_sdk_can_msg: the 16 payload bytes of a CAN frame on the link."""

    _fields_ = [
        ("prefix", ctypes.c_uint8),  # frame byte 3
        ("id", ctypes.c_uint32),  # frame bytes 4..7 (big-endian on the link)
        ("info", ctypes.c_uint8 * 3),  # frame bytes 8..10
        ("data", ctypes.c_uint8 * 8),  # frame bytes 11..18
    ]


class J1939Msg(ctypes.Structure):
    """vexa_can_sdk_j1939_msg: one J1939 frame as the board library reads it."""

    _fields_ = [
        ("id", ctypes.c_uint32),
        ("priority", ctypes.c_uint8),
        ("data_page", ctypes.c_uint8),
        ("pdu_format", ctypes.c_uint8),
        ("pdu_specific", ctypes.c_uint8),
        ("source_address", ctypes.c_uint8),
        ("pgn", ctypes.c_uint32),
        ("len", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


class J1939TxMsg(ctypes.Structure):
    """vexa_can_sdk_j1939_tx_msg: one J1939 frame to send."""

    _fields_ = [
        ("prefix", ctypes.c_uint8),
        ("priority", ctypes.c_uint8),
        ("source_address", ctypes.c_uint8),
        ("id", ctypes.c_uint32),
        ("len", ctypes.c_uint8),
        ("data", ctypes.c_uint8 * 8),
    ]


# info[0] of a CAN frame record with a 29-bit identifier.
ID_TYPE_EXTENDED = 1


def j1939_tx_record(msg: J1939TxMsg) -> CanMsg:
    """The CAN frame record that sends `msg` exactly as
    vexa_can_sdk_j1939_write would: the board's CAN frame-out command with
    prefix, id, info 1, 0, len and the eight data bytes.  Sent through
    vexa_can_sdk_write_raw_data, a failed write is reported under
    g_quiet_print_flag instead of always on standard error."""
    rec = CanMsg()
    rec.prefix = msg.prefix
    rec.id = msg.id
    rec.info[0] = ID_TYPE_EXTENDED
    rec.info[1] = 0
    rec.info[2] = msg.len
    ctypes.memmove(rec.data, msg.data, 8)
    return rec


def new_handle() -> ctypes.Array:
    """A zeroed (closed) connection record."""
    return (ctypes.c_uint64 * _HANDLE_WORDS)()


class _Quiet:
    """Holds a library's g_quiet_print_flag at 1 while this package has a
    connection of it open (or opening), and puts back what it found when the
    last one closes."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._held: Dict[int, List[int]] = {}  # id(lib): [connections, value found]

    def hold(self, lib: ctypes.CDLL) -> None:
        quiet = flag(lib, "g_quiet_print_flag")
        with self._lock:
            held = self._held.setdefault(id(lib), [0, 0])
            if held[0] == 0:
                held[1] = quiet.value
                quiet.value = 1
            held[0] += 1

    def release(self, lib: ctypes.CDLL) -> None:
        with self._lock:
            held = self._held[id(lib)]
            held[0] -= 1
            if held[0] == 0:
                flag(lib, "g_quiet_print_flag").value = held[1]


_quiet = _Quiet()


def open_failure(path: str) -> str:
    """Why a device could not be opened as the board's serial line, found out
    after the library's open failed (the library says it on the console
    only, which the package keeps quiet)."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError as e:
        if e.errno == errno.EBUSY:
            return f"{path} is in use by another program"
        return e.strerror or str(e)
    try:
        if not os.isatty(fd):
            return "not a serial device"
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return f"{path} is in use by another program"
        except OSError:
            pass
    finally:
        os.close(fd)
    return "the library could not set up the device"


class Connection:
    """One open connection record of the library, for the object that owns it.

    The library's workers use the record until it is closed, so the owner
    must never take the record with it: the record lives here, and is closed
    by the owner's own close, when the owner is collected without one, or at
    interpreter exit (before modules are torn down), whichever comes first.
    Closing may run while other threads call the library on the record: the
    library makes those calls give up (-1), and the record stays in place as
    long as this object does.  While it is open the library's console
    messages are held back (see the module's notes).
    """

    def __init__(self, owner: Any, lib: ctypes.CDLL, channel: str, speed: int, multiplier: int = 1) -> None:
        self.lib = lib
        self.handle = new_handle()
        self._lock = threading.Lock()
        self._on_close: List[Callable[[], None]] = []
        _quiet.hold(lib)
        self.is_open = lib.vexa_can_sdk_init(self.handle, os.fsencode(channel), speed, multiplier) == 0
        # Why the open failed: EBUSY when another program holds the device.
        self.open_errno = 0 if self.is_open else ctypes.get_errno()
        if not self.is_open:
            _quiet.release(lib)
        # Holds this object, not the owner: runs close() once the owner goes,
        # or at exit.
        self._finalizer = weakref.finalize(owner, self.close) if self.is_open else None

    def on_close(self, fn: Callable[[], None]) -> None:
        """Runs `fn` after the record is closed, however that happens (it
        must not refer to the owner, or the owner is never collected)."""
        self._on_close.append(fn)

    def close(self) -> None:
        """Closes the record; later calls do nothing."""
        with self._lock:
            was_open, self.is_open = self.is_open, False
        if was_open:
            self._finalizer.detach()
            self.lib.vexa_can_sdk_deinit(self.handle)
            for fn in self._on_close:
                fn()
            _quiet.release(self.lib)


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    c_handle = ctypes.c_void_p
    sigs = {
        "vexa_can_sdk_init": (ctypes.c_int, [c_handle, ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32]),
        "vexa_can_sdk_deinit": (ctypes.c_int, [c_handle]),
        "vexa_can_sdk_get_fw_ver": (ctypes.c_int, [c_handle, ctypes.c_uint8, ctypes.POINTER(ctypes.c_uint8)]),
        "vexa_can_sdk_write_raw_data": (ctypes.c_int, [c_handle, CanMsg, ctypes.POINTER(ctypes.c_uint8)]),
        "vexa_can_sdk_read_raw_data_wait": (
            ctypes.c_int,
            [c_handle, ctypes.POINTER(CanMsg), ctypes.POINTER(ctypes.c_int), ctypes.c_uint16],
        ),
        "vexa_can_sdk_raw_data_amount": (ctypes.c_int, [c_handle]),
        "vexa_can_sdk_read_raw_data_array": (ctypes.c_int, [c_handle, ctypes.POINTER(CanMsg), ctypes.c_uint16]),
        "vexa_can_sdk_read_raw_data_array_wait": (
            ctypes.c_int, [c_handle, ctypes.POINTER(CanMsg), ctypes.c_uint16, ctypes.c_int]),
        "vexa_can_sdk_rx_fd": (ctypes.c_int, [c_handle, ctypes.c_uint64]),
        "vexa_can_sdk_rx_fd_clear": (ctypes.c_int, [c_handle]),
        "vexa_can_sdk_wait_slots": (ctypes.c_int64, [c_handle, ctypes.c_uint64, ctypes.c_int]),
        "vexa_can_sdk_get_usb_serial_port": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]),
        "vexa_can_sdk_j1939_read_amount": (ctypes.c_int, [c_handle]),
        "vexa_can_sdk_j1939_read_can2_amount": (ctypes.c_int, [c_handle]),
        "vexa_can_sdk_j1939_read": (ctypes.c_int, [c_handle, ctypes.POINTER(J1939Msg), ctypes.POINTER(ctypes.c_int)]),
        "vexa_can_sdk_j1939_read_can2": (
            ctypes.c_int, [c_handle, ctypes.POINTER(J1939Msg), ctypes.POINTER(ctypes.c_int)]),
        "vexa_can_sdk_reader_state": (ctypes.c_int, [c_handle, ctypes.POINTER(ctypes.c_int)]),
        "vexa_can_sdk_slot_dropped": (ctypes.c_int64, [c_handle, ctypes.c_int]),
    }
    for name, (restype, argtypes) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


_loaded: Dict[str, ctypes.CDLL] = {}
_load_lock = threading.Lock()


def _candidates(path: Optional[str]) -> List[str]:
    if path:
        return [os.fspath(path)]
    env = os.environ.get(LIBRARY_ENV)
    if env:
        return [env]
    return [SONAME, *_FALLBACK_PATHS]


def load_library(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads libvexa_can_sdk (once per path) and declares the calls used here.

    :raises can.CanInterfaceNotImplementedError: when it cannot be loaded.
    """
    errors = []
    with _load_lock:
        for candidate in _candidates(path):
            lib = _loaded.get(candidate)
            if lib is not None:
                return lib
            try:
                lib = _declare(ctypes.CDLL(candidate, use_errno=True))
            except (OSError, AttributeError) as e:
                errors.append(f"{candidate}: {e}")
                continue
            _loaded[candidate] = lib
            return lib
    raise CanInterfaceNotImplementedError(
        f"cannot load the Vexa board library ({'; '.join(errors)}); "
        f"install {SONAME} or set {LIBRARY_ENV} to its path"
    )


def flag(lib: ctypes.CDLL, name: str) -> ctypes.c_uint8:
    """One of the library's exported uint8 flags (g_isReady, g_quiet_print_flag)."""
    return ctypes.c_uint8.in_dll(lib, name)


def usb_serial_ports(lib: ctypes.CDLL) -> List[str]:
    """The board's serial ports as port discovery reports them ([] on failure)."""
    text = ctypes.create_string_buffer(PORT_LIST_SIZE)
    count = ctypes.c_int(0)
    if lib.vexa_can_sdk_get_usb_serial_port(text, ctypes.byref(count)) != 0:
        return []
    return [line for line in text.value.decode("ascii", "replace").split("\n") if line][: count.value]
