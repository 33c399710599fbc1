"""python-can interface for the Vexa vehicle-interface board.

    import can
    with can.Bus(interface="vexa", channel="/dev/ttyUSB0", baudrate=115200) as bus:
        bus.send(can.Message(arbitration_id=0x123, data=b"\\x01\\x02", is_extended_id=False))
        print(bus.recv(timeout=1.0))

The bus talks to the board through libvexa_can_sdk.so.5 (see
:func:`load_library` for where it is looked for).  :mod:`vexa_can.bus`
documents how the board's CAN frame record maps to :class:`can.Message`, and
the bus's channels: raw CAN (``Message.channel`` the device path) and the
J1939 messages of CAN ports 1 and 2 (the path followed by ``:1``, ``:2``),
selected with ``channels="can,j1939"`` (the default: all).  The package
keeps the library's console messages out of the program's output (see
:mod:`vexa_can._library`).
:mod:`vexa_can.vehicle` decodes J1939 vehicle data (transport protocol, DM1
trouble codes, parameters, VIN) through libvexa_vehicle.so.1;
:mod:`vexa_can.diag` runs OBD-II and UDS diagnostics over ISO-TP on any
python-can bus through the same library.
"""

from ._library import LIBRARY_ENV, SONAME, load_library
from .bus import VexaBus

__version__ = "5.0.0"
__all__ = ["VexaBus", "load_library", "LIBRARY_ENV", "SONAME"]
