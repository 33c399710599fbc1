"""The vehicle library's J1939 node through vexa_can.vehicle: a claim on
hand-built frames, and the VIN of one ECU of the simulated truck by
connection mode."""

import time

import pytest

from vexa_can import vehicle

TOOL = vehicle.make_name(function=129, identity_number=7, arbitrary_address_capable=1)


def test_names_and_the_claim_contest():
    assert vehicle.split_name(TOOL)["function"] == 129
    assert vehicle.split_name(TOOL)["arbitrary_address_capable"] == 1
    with pytest.raises(TypeError):
        vehicle.make_name(colour=3)
    node = vehicle.Node(TOOL)
    node.start(0)
    claim = node.take(0)
    assert [(m.id, bytes(m.data)) for m in claim] == [(0x18EEFFF9, TOOL.to_bytes(8, "little"))]
    # A lower NAME claims 0xF9: the node moves to 0xFA.
    node.feed(1, 0x18EEFFF9, (TOOL - 1).to_bytes(8, "little"), 10)
    assert [m.id for m in node.take(10)] == [0x18EEFFFA]
    node.poll(260)
    assert node.state() == (vehicle.CLAIM_CLAIMED, 0xFA)
    assert node.peers() == [vehicle.Peer(0xF9, 1, TOOL - 1, 10)]
    assert vehicle.decode_ack(bytes([1, 0xFF, 0xFF, 0xFF, 0xFA, 0xCC, 0xFE, 0])) == vehicle.Ack(
        vehicle.NACK, 0xFF, 0xFA, vehicle.PGN_DM3)


def test_the_vin_of_one_ecu(start_sim):
    path = start_sim("--truck")
    node = vehicle.Node(TOOL)
    now = lambda: int(time.monotonic() * 1000)
    node.start(now())
    vin, asked = None, False
    with vehicle.J1939Board(path) as board:
        for port, rec, t in board.frames(5.0):
            msg = node.feed_record(port, rec, t)
            node.poll(now())
            if not asked and node.state()[0] == vehicle.CLAIM_CLAIMED:
                node.request(vehicle.PGN_VI, now(), destination=0x00)
                asked = True
            for frame in node.take(now()):
                board.write(frame)
            if msg is not None and msg.pgn == vehicle.PGN_VI:
                assert msg.transported and msg.destination == 0xF9
                vin = vehicle.decode_vin(msg.data)
                break
    assert vin == "1XKYDP9X1LJ123456"
