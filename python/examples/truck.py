"""Prints what a truck's J1939 bus says: decoded parameters, active faults
and the VIN.

    vexa-sim --truck &            # prints the device path, e.g. /dev/pts/7
    python3 examples/truck.py /dev/pts/7 [seconds]

It needs the vexa_can package and the two libraries, found as the package
says (installed, or named by VEXA_CAN_SDK_LIBRARY and VEXA_VEHICLE_LIBRARY);
what it cannot load or open it reports in one line.
"""

import sys
import time

import can

from vexa_can import vehicle

# The example's NAME (J1939-81): an off-board diagnostic-service tool
# (function 129), free to take another address, as vexa's own.
NAME = dict(identity_number=0x1F939, manufacturer_code=0x7FF, function=129, arbitrary_address_capable=1)


def main(channel: str, seconds: float) -> int:
    rx = vehicle.Reassembler()
    node = vehicle.Node(vehicle.make_name(**NAME))
    values, faults, vin = {}, {}, None
    with vehicle.J1939Board(channel) as board:
        # A request goes out from an address of our own, claimed first
        # (J1939-81); the node answers what comes for that address.
        node.start(int(time.monotonic() * 1000))
        asked = False
        for port, rec, time_ms in board.frames(seconds):
            mine = node.feed_record(port, rec, time_ms)
            node.poll(time_ms)
            if not asked and node.state()[0] == vehicle.CLAIM_CLAIMED:
                node.request(vehicle.PGN_VI, time_ms)
                asked = True
            for frame in node.take(time_ms):
                board.write(frame)
            if mine is not None and mine.pgn == vehicle.PGN_VI:
                vin = vehicle.decode_vin(mine.data)
            msg = rx.feed_record(port, rec, time_ms)
            if msg is None:
                continue
            if msg.pgn == vehicle.PGN_DM1:
                faults[msg.source] = vehicle.decode_dm1(msg.data)[1]
            elif msg.pgn == vehicle.PGN_VI:
                vin = vehicle.decode_vin(msg.data)
            for v in vehicle.decode(msg.pgn, msg.data):
                values[v.name] = v.text
    for name, text in sorted(values.items()):
        print(f"{name:40} {text}")
    for source, dtcs in sorted(faults.items()):
        for d in dtcs:
            print(f"fault from {source:#04x}: SPN {d.spn} FMI {d.fmi} OC {d.oc}")
    print(f"VIN {vin or '(no answer)'}")
    return 0


if __name__ == "__main__":
    if not 2 <= len(sys.argv) <= 3:
        sys.exit("usage: truck.py DEVICE [SECONDS]")
    try:
        sys.exit(main(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 3.0))
    except (OSError, ValueError, can.CanError) as e:
        sys.exit(f"truck.py: {e}")
