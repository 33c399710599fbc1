"""python-can bus for the Vexa vehicle-interface board.

The board carries each CAN frame over its serial link as the 16 payload
bytes of a short frame (type 0x01 to the bus, 0x81 from the bus), which the
library hands over as a ``vexa_can_sdk_can_msg`` record.  This bus maps that
record to :class:`can.Message` as follows:

=========================  ==========  ======================================
record field               frame byte  can.Message
=========================  ==========  ======================================
``id``                     4..7        ``arbitration_id`` (big-endian on the
                                       link).  Received ids are cut to their
                                       29 identifier bits.
``info[0]``                8           identifier type: 1 for a 29-bit
                                       identifier (``is_extended_id``), 0 for
                                       an 11-bit one.  A received frame
                                       counts as extended also when its id
                                       does not fit 11 bits.
``info[1]``                9           sent as 0, not read: the board's frame
                                       has no remote-request flag, so remote
                                       frames cannot be sent and received
                                       frames are data frames.
``info[2]``                10          ``dlc``, 0..8; a received value above
                                       8 reads as 8 (classic CAN: 9..15 mean
                                       eight bytes).
``data[0..7]``             11..18      ``data``: the first ``dlc`` bytes.
                                       Sent frames are padded with zeros.
``prefix``                 3           sent as the bus's ``prefix`` option
                                       (default 0); not reported on receive,
                                       as can.Message has no field for it.
=========================  ==========  ======================================

This is the layout in which the library sends its own CAN frames (a J1939
message goes out with frame byte 8 = 1, byte 9 = 0 and the length in byte
10).  CAN FD and error frames are not carried.

Channels.  Besides raw CAN the board hands over the J1939 messages that it
receives on its two CAN ports, each port in a queue of its own
(``vexa_can_sdk_j1939_read`` and ``_read_can2``).  One bus delivers them
all, as python-can's tools expect of a bus; ``Message.channel`` says where a
message came from:

==================  =================  =====================================
``channels`` name   Message.channel    what
==================  =================  =====================================
``can``             ``DEV``            raw CAN frames (``DEV`` is the bus's
                                       device path, as before)
``j1939p1``         ``DEV:1``          J1939 messages of CAN port 1
``j1939p2``         ``DEV:2``          J1939 messages of CAN port 2
``j1939``                              both J1939 ports
==================  =================  =====================================

The bus option ``channels`` (a comma-separated text, as config files and
the command-line tools give it, or a sequence of names) selects what
``recv`` delivers; the default is all of them (``"can,j1939"``).  A J1939
message is a 29-bit ``can.Message``: ``arbitration_id`` is the identifier
the board reported (cut to 29 bits), ``dlc`` its length byte (above 8 reads
as 8), ``data`` the first ``dlc`` data bytes; the PGN the board sent along
is not kept, as the identifier holds it.  Messages of all channels come out
in the order in which the bus took them from the library.

Sending.  The board has one command for a CAN frame out, and a J1939
message is such a frame (29-bit identifier, ``vexa_can_sdk_j1939_write``
sends byte for byte what the table above gives); so every message is sent
through ``vexa_can_sdk_write_raw_data``, whatever its ``channel``, and a
failed write is reported as an exception, not on the console.  A message
whose ``channel`` names one of the bus's J1939 channels must have a 29-bit
identifier.  The frame names no CAN port: which port it goes out on is the
board's setting (``prefix`` is passed on as frame byte 3).

Receiving.  The bus has no thread of its own: recv takes the messages of
the selected channels from the library's queues on the caller's thread, in
batches (up to 4096 raw CAN frames in one library call, and the J1939
messages queued), and hands them out one by one; a recv that finds nothing
sleeps in the library's wait on the selected queues
(``vexa_can_sdk_wait_slots``), which reads the board's serial device on the
calling thread while it waits, so an idle bus costs nothing and a message
reaches recv without passing through another thread; it ends at once when
the board goes away.  With raw CAN alone (``channels="can"``) it sleeps in
the library's raw CAN wait instead (``vexa_can_sdk_read_raw_data_array_wait``),
which takes the frames itself, in the same call.  The queues
hold 5400 frames each, times ``buffer_multiplier``, the oldest dropped when
full.  ``fileno()`` gives the library's receive descriptor
(``vexa_can_sdk_rx_fd``) to ``can.Notifier`` on an asyncio loop
(``loop.add_reader``) or to select(): it stays readable while recv(0) has
a message to give.  Received messages
carry ``is_rx`` and a host ``timestamp``: ``time.time()`` when recv took
their batch from the library.
"""

import collections
import ctypes
import errno
import logging
import math
import os
import struct
import termios
import threading
import time
from typing import Any, Deque, Dict, Iterable, List, Optional, Tuple, Union

import can
from can import CanInitializationError, CanInterfaceNotImplementedError, CanOperationError, Message

from . import _library
from ._library import ID_TYPE_EXTENDED, CanMsg, J1939Msg

log = logging.getLogger("can.vexa")
# python-can's bus logs each message that its recv hands over, at level 9.
_BUS_LOG = logging.getLogger("can.bus")

INTERFACE = "vexa"
DEFAULT_BAUDRATE = 115200

STANDARD_ID_MAX = 0x7FF
EXTENDED_ID_MAX = 0x1FFFFFFF
MAX_DLC = 8
# The library's largest receive queue is 113400 bytes times the multiplier,
# which must fit a signed 32-bit value.
MAX_BUFFER_MULTIPLIER = 18937

# recv gives the library's waits at most this many milliseconds at a time;
# longer waits (and waits without a timeout) go in slices.
RECV_SLICE_MS = 500

RAW_CAN = "can"
J1939_PORTS = {"j1939p1": 1, "j1939p2": 2}
CHANNEL_GROUPS = {RAW_CAN: (RAW_CAN,), "j1939": tuple(J1939_PORTS)}
CHANNELS = (RAW_CAN, *J1939_PORTS)


def termios_speed(baudrate: Any) -> int:
    """The termios code (B115200 ...) of a serial speed in bit/s."""
    try:
        rate = int(baudrate)
    except (TypeError, ValueError):
        raise ValueError(f"serial speed must be a number of bit/s, not {baudrate!r}") from None
    code = getattr(termios, f"B{rate}", None) if rate > 0 else None
    if code is None:
        raise ValueError(f"unsupported serial speed: {baudrate!r} bit/s")
    return code


def wait_slice_ms(remaining: Optional[float]) -> int:
    """Milliseconds for one library wait: what is left of the timeout
    (None: none), rounded up, within 0..RECV_SLICE_MS."""
    if remaining is None:
        return RECV_SLICE_MS
    if remaining <= 0:
        return 0
    return min(RECV_SLICE_MS, math.ceil(remaining * 1000))


def parse_channels(value: Union[None, str, Iterable[str]]) -> Tuple[str, ...]:
    """The channel names (see the module's table) that a ``channels``
    option selects, in the order of CHANNELS; None selects all.

    :raises ValueError: for an unknown name or an empty selection.
    """
    if value is None:
        return CHANNELS
    names = value.split(",") if isinstance(value, str) else list(value)
    chosen = set()
    for name in names:
        name = str(name).strip().lower()
        if name in CHANNEL_GROUPS:
            chosen.update(CHANNEL_GROUPS[name])
        elif name in CHANNELS:
            chosen.add(name)
        elif name:
            raise ValueError(f"unknown channel {name!r}: choose from {', '.join([RAW_CAN, 'j1939', *J1939_PORTS])}")
    if not chosen:
        raise ValueError("channels selects nothing")
    return tuple(c for c in CHANNELS if c in chosen)


def message_to_record(msg: Message, prefix: int = 0) -> CanMsg:
    """A can.Message as the board's CAN frame record.

    :raises ValueError: for what the board cannot carry.
    """
    if msg.is_fd or msg.is_error_frame or msg.is_remote_frame:
        raise ValueError("the board sends classic CAN data frames only")
    limit = EXTENDED_ID_MAX if msg.is_extended_id else STANDARD_ID_MAX
    if not 0 <= msg.arbitration_id <= limit:
        kind = "29-bit" if msg.is_extended_id else "11-bit"
        raise ValueError(f"arbitration id 0x{msg.arbitration_id:X} does not fit {kind}")
    data = bytes(msg.data or b"")
    if len(data) > MAX_DLC or not 0 <= msg.dlc <= MAX_DLC:
        raise ValueError(f"a CAN frame carries at most {MAX_DLC} data bytes")
    rec = CanMsg()
    rec.prefix = prefix
    rec.id = msg.arbitration_id
    rec.info[0] = ID_TYPE_EXTENDED if msg.is_extended_id else 0
    rec.info[1] = 0
    rec.info[2] = max(msg.dlc, len(data))
    ctypes.memmove(rec.data, data, len(data))
    return rec


def raw_message(ident: int, kind: int, dlc: int, data: bytes, channel: Any, timestamp: float) -> Message:
    """A received CAN frame as a can.Message, from its record's id,
    info[0], info[2] and data."""
    ident &= EXTENDED_ID_MAX
    if dlc > MAX_DLC:
        dlc = MAX_DLC
    return Message(timestamp=timestamp, arbitration_id=ident,
                   is_extended_id=kind == ID_TYPE_EXTENDED or ident > STANDARD_ID_MAX, dlc=dlc,
                   data=data[:dlc], channel=channel, is_rx=True, check=False)


def record_to_message(rec: CanMsg, channel: Any = None, timestamp: float = 0.0) -> Message:
    """A received CAN frame record as a can.Message."""
    return raw_message(rec.id, rec.info[0], rec.info[2], bytes(rec.data), channel, timestamp)


def j1939_to_message(rec: J1939Msg, channel: Any = None, timestamp: float = 0.0) -> Message:
    """A received J1939 record as a 29-bit can.Message."""
    dlc = min(rec.len, MAX_DLC)
    return Message(
        timestamp=timestamp,
        arbitration_id=rec.id & EXTENDED_ID_MAX,
        is_extended_id=True,
        dlc=dlc,
        data=bytes(rec.data[:dlc]),
        channel=channel,
        is_rx=True,
        check=False,
    )


# The library's CAN frame record as raw bytes: prefix, 3 pad bytes, id
# (native order), info[3], data[8], 1 pad byte.
_CAN_RECORD = struct.Struct("=B3xIBBB8sx")
assert _CAN_RECORD.size == ctypes.sizeof(CanMsg)
# Frames taken from the library per call, and J1939 messages per port and
# drain (one call each: the library has no many-messages J1939 read).
DRAIN_FRAMES = 4096
DRAIN_J1939 = 256
RAW_SLOTS = 1 << 6  # rb_idx_raw_can_data
J1939_SLOTS = {1: 1 << 1, 2: 1 << 2}  # rb_idx_j1939_data, rb_idx_j1939_data_can2


class _Receiver:
    """What the bus takes from the library, on the threads that call recv:
    no thread of its own.  Messages are drained from the library's queues in
    batches into `pending`, oldest first; a recv that finds nothing sleeps
    in the library's waits, which read the device on the calling thread and
    end when the connection closes.  The library's receive descriptor is
    kept for fileno()."""

    def __init__(self, conn: _library.Connection, names: Tuple[str, ...], channel_names: Dict[str, str]) -> None:
        lib = conn.lib
        self.conn = conn
        self.pending: Deque[Message] = collections.deque()
        self.lock = threading.Lock()
        self._handle = conn.handle
        self._raw_channel = channel_names[RAW_CAN] if RAW_CAN in names else None
        self._records = (CanMsg * DRAIN_FRAMES)()
        self._view = memoryview(self._records).cast("B")
        self._read_array = lib.vexa_can_sdk_read_raw_data_array
        self._j1939 = []
        for name, port in J1939_PORTS.items():
            if name in names:
                read, amount = ((lib.vexa_can_sdk_j1939_read, lib.vexa_can_sdk_j1939_read_amount) if port == 1 else
                                (lib.vexa_can_sdk_j1939_read_can2, lib.vexa_can_sdk_j1939_read_can2_amount))
                self._j1939.append((channel_names[name], read, amount, J1939_SLOTS[port]))
        self._j1939_slots = sum(slot for _channel, _read, _amount, slot in self._j1939)
        self._j1939_rec, self._length = J1939Msg(), ctypes.c_int(0)
        self._slots = (RAW_SLOTS if self._raw_channel else 0) | sum(
            J1939_SLOTS[port] for name, port in J1939_PORTS.items() if name in names)
        self.fd = lib.vexa_can_sdk_rx_fd(self._handle, self._slots)
        self._clear = lib.vexa_can_sdk_rx_fd_clear
        # recv sleeps in the library's waits, which read the device
        # themselves: with raw CAN alone in the raw CAN wait (which takes the
        # frames, into records of its own: a drain on another thread may
        # fill `_records` meanwhile), with J1939 too in the wait on several
        # queues (which says which ones hold frames).  Both end at once when
        # the connection closes.
        self._read_array_wait = lib.vexa_can_sdk_read_raw_data_array_wait
        self._wait_slots = lib.vexa_can_sdk_wait_slots
        if not self._j1939:
            self._wait_records = (CanMsg * DRAIN_FRAMES)()
            self._wait_view = memoryview(self._wait_records).cast("B")
        self.closed = False

    def drain(self, slots: int = -1) -> int:
        """Takes what the selected queues hold (of those in the bit set
        `slots`) into `pending`, with one host time for the batch; how many
        messages.  Under `lock`."""
        got = 0
        now = time.time()
        pending = self.pending
        if self._raw_channel is not None and slots & RAW_SLOTS:
            n = self._read_array(self._handle, self._records, DRAIN_FRAMES)
            if n > 0:
                self._add_raw(self._view[:n * _CAN_RECORD.size], now)
                got += n
        if not slots & self._j1939_slots:
            return got
        handle, rec, length = self._handle, self._j1939_rec, self._length
        for channel, read, amount, slot in self._j1939:
            if not slots & slot:
                continue
            k = amount(handle)
            for _ in range(min(k, DRAIN_J1939)):
                if read(handle, ctypes.byref(rec), ctypes.byref(length)) != 0:
                    break
                pending.append(j1939_to_message(rec, channel, now))
                got += 1
        return got

    def _add_raw(self, records: memoryview, now: float) -> None:
        """Raw CAN frame records, laid end to end, as messages into `pending`."""
        channel = self._raw_channel
        append = self.pending.append
        for _prefix, ident, kind, _flags, dlc, data in _CAN_RECORD.iter_unpack(records):
            append(raw_message(ident, kind, dlc, data, channel, now))

    def rearm(self) -> bool:
        """After a drain that found nothing: arms the descriptor; True when
        frames came meanwhile (drain again)."""
        return self._clear(self._handle) == 1

    def wait(self, ms: int) -> None:
        """Sleeps until frames may be there, shutdown, or `ms` pass, in the
        library's waits, and takes what they found."""
        if self.closed:
            return
        if not self._j1939:
            n = self._read_array_wait(self._handle, self._wait_records, DRAIN_FRAMES, ms)
            if n > 0:
                with self.lock:
                    self._add_raw(self._wait_view[:n * _CAN_RECORD.size], time.time())
                    # A full batch: more may be queued behind it.
                    if n == DRAIN_FRAMES:
                        self.drain()
            return
        held = self._wait_slots(self._handle, self._slots, ms)
        if held > 0:
            with self.lock:
                # Only the queues that hold frames.
                self.drain(held)

    def close(self) -> None:
        """Ends every wait later (the connection's close ends those in
        progress)."""
        with self.lock:
            self.closed = True


class VexaBus(can.BusABC):
    """A Vexa board on a serial port, as a python-can bus.

    :param channel: the board's serial device, such as ``/dev/ttyUSB0``;
        None takes the first port that port discovery finds.
    :param baudrate: serial speed to the board in bit/s (not the CAN bit
        rate, which is the board's own setting).
    :param library: path of libvexa_can_sdk.so.5 (default: see
        :func:`vexa_can.load_library`).
    :param prefix: frame byte 3 of every frame sent (0..255).
    :param buffer_multiplier: scales the library's receive queues (5400
        frames each by default).
    :param channels: what recv delivers: raw CAN (``can``) and the J1939
        messages of CAN ports 1 and 2 (``j1939p1``, ``j1939p2``, or both as
        ``j1939``), as a comma-separated text or a sequence; default all.
        See :mod:`vexa_can.bus`.

    Opening checks that a board answers (a firmware-version query of up to
    about 4 s), and lets all board traffic through (``g_isReady``).  The
    port is the bus's alone: while a bus (or another program using the
    library) holds it, opening another raises can.CanInitializationError
    "DEV is in use by another program".  A board that goes away (unplugged)
    turns ``state`` to ``can.BusState.ERROR``; recv() then hands over what
    came before and raises can.CanOperationError.
    """

    def __init__(
        self,
        channel: Optional[str] = None,
        baudrate: Any = DEFAULT_BAUDRATE,
        can_filters: Optional[can.typechecking.CanFilters] = None,
        library: Optional[str] = None,
        prefix: Any = 0,
        buffer_multiplier: Any = 1,
        channels: Union[None, str, Iterable[str]] = None,
        **kwargs: Any,
    ) -> None:
        if kwargs.get("fd"):
            raise CanInterfaceNotImplementedError("the Vexa board carries classic CAN frames only")
        if kwargs.get("bitrate") is not None:
            log.warning("bitrate ignored: the CAN bit rate is set on the board, not through this bus")
        speed = termios_speed(baudrate)
        prefix = int(prefix, 0) if isinstance(prefix, str) else int(prefix)
        if not 0 <= prefix <= 0xFF:
            raise ValueError(f"prefix must be a byte, not {prefix}")
        multiplier = int(buffer_multiplier)
        if not 1 <= multiplier <= MAX_BUFFER_MULTIPLIER:
            raise ValueError(f"buffer_multiplier must be 1..{MAX_BUFFER_MULTIPLIER}, not {multiplier}")
        selected = parse_channels(channels)
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

        self._lib = _library.load_library(library)
        if channel is None:
            ports = self._ports(self._lib)
            if not ports:
                raise CanInitializationError("no Vexa board found: give the serial device as channel")
            channel = ports[0]
        self.channel = channel
        self._prefix = prefix
        self._reserved = ctypes.c_uint8(0)
        self._shut_lock = threading.Lock()
        self._shut = False
        self.channel_names = {RAW_CAN: channel, **{name: f"{channel}:{port}" for name, port in J1939_PORTS.items()}}
        self._j1939_channels = {self.channel_names[name] for name in J1939_PORTS}
        self._selected = selected

        self._conn = _library.Connection(self, self._lib, channel, speed, multiplier)
        if not self._conn.is_open:
            if self._conn.open_errno == errno.EBUSY:
                raise CanInitializationError(f"{channel} is in use by another program")
            raise CanInitializationError(
                f"cannot open the Vexa board on {channel}: {_library.open_failure(channel)}")
        self._handle = self._conn.handle
        self._receiver = _Receiver(self._conn, selected, self.channel_names)
        # Until this flag is 1 the library passes only identity replies and
        # acknowledgements; it is process-wide and stays 1.
        _library.flag(self._lib, "g_isReady").value = 1

        version = (ctypes.c_uint8 * 5)()
        if self._lib.vexa_can_sdk_get_fw_ver(self._handle, 0, version) != 0:
            self._conn.close()
            raise CanInitializationError(f"no answer from a Vexa board on {channel}")
        self.firmware_version = tuple(version)
        self.channel_info = f"Vexa board on {channel}, firmware {'.'.join(map(str, version))}"

    # Library calls on the record may run while shutdown() closes it: the
    # library makes them give up (-1) and frees nothing they use, and the
    # record itself lives as long as the bus.
    def _enter(self) -> None:
        if not self._conn.is_open:
            raise CanOperationError("the bus is shut down")

    def send(self, msg: Message, timeout: Optional[float] = None) -> None:
        """Sends one frame; the board sends no answer, so `timeout` is unused.
        A board that stops reading fails the send after about 1 s (the
        library's bound on a write).

        :raises ValueError: for a frame the board cannot carry.
        :raises can.CanOperationError: when the bus is shut down, or the
            serial device does not take the frame in time.
        """
        rec = message_to_record(msg, self._prefix)
        if msg.channel in self._j1939_channels and not msg.is_extended_id:
            raise ValueError(f"a J1939 message on {msg.channel} has a 29-bit identifier")
        self._enter()
        rc = self._lib.vexa_can_sdk_write_raw_data(self._handle, rec, ctypes.byref(self._reserved))
        if rc != 0:
            raise CanOperationError(f"the board's serial device {self.channel} did not take the frame")

    def recv(self, timeout: Optional[float] = None) -> Optional[Message]:
        # When there is nothing for python-can's own recv to do (no filters,
        # no receive log), a message already drained from the library goes
        # out at once, and the others without its loop around them.
        r = self._receiver
        if self._filters is None and not r.closed and not _BUS_LOG.isEnabledFor(can.BusABC.RECV_LOGGING_LEVEL):
            pending = r.pending
            if pending:
                try:
                    return pending.popleft()
                except IndexError:  # another thread's recv took it
                    pass
            if timeout is not None and timeout <= 0:
                return self._recv_internal(timeout)[0]
            # Nothing drained: one library wait at once, which takes what
            # comes; the general loop only when it brought nothing, with
            # what is left of the timeout.
            start = time.monotonic()
            r.wait(wait_slice_ms(timeout))
            if pending:
                try:
                    return pending.popleft()
                except IndexError:
                    pass
            return self._recv_internal(None if timeout is None else timeout - (time.monotonic() - start))[0]
        return super().recv(timeout)

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[Message], bool]:
        r = self._receiver
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        waited = False
        while True:
            self._enter()
            left = None if deadline is None else deadline - time.monotonic()
            ends = left is not None and left <= 0
            with r.lock:
                if r.pending:
                    return r.pending.popleft(), False
                if ends:
                    # About to give up: take what is there, and arm the
                    # descriptor once nothing is (it is readable while a
                    # message is to come).  Otherwise the library's waits
                    # take a queued frame at once, and what came with it.
                    if r.drain():
                        return r.pending.popleft(), False
                    if r.rearm():
                        continue
            if (waited or ends) and self._gone():
                # Nothing more comes, and what came before the end is taken.
                raise CanOperationError(f"the Vexa board on {self.channel} went away")
            if ends:
                return None, False
            r.wait(wait_slice_ms(left))
            # What the wait took, at once (taken without the lock, as recv
            # does).
            if r.pending:
                try:
                    return r.pending.popleft(), False
                except IndexError:  # another thread's recv took it
                    pass
            waited = True

    def fileno(self) -> int:
        """A descriptor that is readable while recv has a message to give
        (the library's receive descriptor), for select(), can.Notifier and
        asyncio's ``loop.add_reader``: no thread needed.  Take messages with
        recv(0) while it is readable.  It belongs to the bus: do not read or
        close it, and stop watching it before shutdown().
        """
        if self._receiver.fd < 0:
            raise NotImplementedError("the library gives no receive descriptor here")
        return self._receiver.fd

    @property
    def dropped(self) -> int:
        """Messages of the bus's channels that the library dropped because
        its queue was full (a reader that fell behind loses the oldest, as a
        SocketCAN socket does), since the bus opened."""
        slots = self._receiver._slots
        return sum(max(0, self._lib.vexa_can_sdk_slot_dropped(self._handle, slot))
                   for slot in range(64) if slots >> slot & 1)

    def _gone(self) -> bool:
        # The library's reader has ended: the device hung up or failed.
        return self._lib.vexa_can_sdk_reader_state(self._handle, None) > 0

    @property
    def state(self) -> can.BusState:
        """``can.BusState.ERROR`` once the board went away (unplugged, or its
        serial device failed): recv() then raises can.CanOperationError.
        Otherwise ``can.BusState.ACTIVE``."""
        return can.BusState.ERROR if self._gone() else can.BusState.ACTIVE

    @state.setter
    def state(self, new_state: can.BusState) -> None:
        raise NotImplementedError("the Vexa board has no passive or listen-only state")

    def shutdown(self) -> None:
        """Closes the connection; later calls do nothing.  A send or recv
        that another thread has in progress ends at once with
        can.CanOperationError."""
        with self._shut_lock:
            if self._shut:
                return
            self._shut = True
        super().shutdown()
        receiver = getattr(self, "_receiver", None)
        if receiver is not None:
            receiver.close()
        self._conn.close()
        if receiver is not None:
            receiver.pending.clear()

    def __del__(self) -> None:
        if getattr(self, "_conn", None) is not None:
            self.shutdown()

    @staticmethod
    def _ports(lib: ctypes.CDLL) -> List[str]:
        if not os.path.isdir(_library.USB_SERIAL_DIR):
            return []
        return _library.usb_serial_ports(lib)

    @staticmethod
    def _detect_available_configs() -> List[can.typechecking.AutoDetectedConfig]:
        try:
            lib = _library.load_library()
        except CanInterfaceNotImplementedError:
            return []
        return [{"interface": INTERFACE, "channel": port} for port in VexaBus._ports(lib)]
