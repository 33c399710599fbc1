"""OBD-II and UDS through vexa_can.diag: the simulated ECUs (vexa-sim
--diag) over the vexa python-can interface, and python-can's virtual bus
with a hand-played ECU."""

import threading

import can
import pytest

from vexa_can import diag
from vexa_can.bus import VexaBus


def test_trouble_codes_readiness_and_clearing_through_the_board(start_sim):
    with VexaBus(start_sim("--diag")) as bus:
        d = diag.Diagnostics(bus)
        assert d.dtcs() == {0x7E8: ["P0301", "P0420"], 0x7E9: ["P0700", "U0100"]}
        assert d.dtcs("pending") == {0x7E8: ["P0171"], 0x7E9: []}
        ready = d.readiness()
        assert ready[0x7E8].mil and ready[0x7E8].dtc_count == 2 and not ready[0x7E8].compression_ignition
        catalyst = next(m for m in ready[0x7E8].monitors if m.name == "catalyst")
        assert catalyst.supported and not catalyst.complete
        assert d.vin() == {0x7E8: "1HGCM82633A004352", 0x7E9: "1HGCM82633A004352"}
        info = d.info()
        assert info[0x7E8].calibration_ids == ["ENG-CAL-00012345", "ENG-OBD-00000042"]
        assert info[0x7E9].cvns == [0x0BADF00D] and info[0x7E9].ecu_name == "TCM-TransmissionCtl"
        ff = d.freeze_frame()
        assert list(ff) == [0x7E8] and ff[0x7E8].dtc == "P0301"
        assert [(v.name, v.value, v.unit) for v in ff[0x7E8].values] == [
            ("coolant temperature", 83, "degC"), ("engine speed", 1000, "rpm"), ("vehicle speed", 50, "km/h")]
        assert d.read_did(0xF18C, to=0x7E1) == b"TC0000098765"
        assert d.uds_dtcs()[0] == ("P0301", 0, 0x09)
        assert d.session(3) == b"\x00\x32\x01\xf4"
        d.tester_present(to=0x7E1)
        with pytest.raises(diag.DiagnosticError, match="subFunctionNotSupported"):
            d.session(9)
        with pytest.raises(diag.DiagnosticError, match="refused: requestOutOfRange"):
            d.read_did(0x1234)
        assert all(r.positive for r in d.clear().values())
        assert d.dtcs() == {0x7E8: [], 0x7E9: []}


def test_29_bit_ecus(start_sim):
    with VexaBus(start_sim("--diag-29bit")) as bus:
        d = diag.Diagnostics(bus, extended=True)
        assert d.dtcs("permanent") == {0x18DAF110: ["P0301"], 0x18DAF118: []}


def test_any_python_can_bus():
    """An ECU played by hand on a virtual bus: a multi-frame answer after
    the tester's flow control."""
    channel = "vexa-diag-test"
    tester = can.Bus(interface="virtual", channel=channel)
    ecu = can.Bus(interface="virtual", channel=channel)
    answer = bytes([0x43, 3, 0x03, 0x01, 0x41, 0x23, 0x80, 0x01])

    def play():
        req = ecu.recv(timeout=5)
        assert req is not None and req.arbitration_id == 0x7DF and req.data[:2] == b"\x01\x03"
        ecu.send(can.Message(arbitration_id=0x7E8, is_extended_id=False,
                             data=bytes([0x10, len(answer)]) + answer[:6]))
        fc = ecu.recv(timeout=5)
        assert fc is not None and fc.arbitration_id == 0x7E0 and fc.data[0] == 0x30
        ecu.send(can.Message(arbitration_id=0x7E8, is_extended_id=False, data=bytes([0x21]) + answer[6:]))

    t = threading.Thread(target=play)
    t.start()
    try:
        assert diag.Diagnostics(tester, wait=0.3).dtcs() == {0x7E8: ["P0301", "C0123", "B0001"]}
    finally:
        t.join(10)
        tester.shutdown()
        ecu.shutdown()
    assert diag.dtc_text(0xC100) == "U0100"
    assert diag.nrc_name(0x78) == "requestCorrectlyReceivedResponsePending"
