// vexa obd dtc | readiness | clear and vexa uds end to end: the tool over a
// real pseudo-terminal against the simulated engine and transmission ECUs,
// which answer over ISO-TP on raw CAN.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "child.hpp"
#include "vexa_sim.hpp"
#include "vexa_sim_diag.hpp"

using vexa::sim::Board;
using vexa::sim::DiagVehicle;
using vexa::sim::Frame;
using vexa::test::Result;

namespace {

class DiagTool : public ::testing::Test {
protected:
    Result vexa(std::vector<std::string> args) {
        args.insert(args.begin(), VEXA_TOOL);
        args.push_back("--port");
        args.push_back(board.path());
        return vexa::test::run(args);
    }

    // The host's CAN frames (short 0x01) to `id`, as identifier + 8 data bytes.
    std::vector<std::vector<std::uint8_t>> sent_to(std::uint32_t id) {
        std::vector<std::vector<std::uint8_t>> out;
        for (const Frame& f : board.received()) {
            const std::uint32_t to = std::uint32_t{f.bytes[4]} << 24 | f.bytes[5] << 16 | f.bytes[6] << 8 | f.bytes[7];
            if (f.type() == 0x01 && to == id) out.emplace_back(f.bytes.begin() + 11, f.bytes.begin() + 19);
        }
        return out;
    }

    Board board;
};

using Bytes = std::vector<std::uint8_t>;

TEST_F(DiagTool, DtcListsOfEachEcuApartInTextAndJson) {
    DiagVehicle vehicle(board, false);
    // Five codes, one of each letter: a first frame and a consecutive frame.
    vexa::sim::DiagEcu e = vehicle.ecu(0);
    e.stored = {0x0301, 0x4123, 0x8001, 0xC100, 0x1234};
    vehicle.set_ecu(0, e);
    Result r = vexa({"obd", "dtc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7E8 stored: P0301 C0123 B0001 U0100 P1234\n7E9 stored: P0700 U0100\n");
    // A functional single frame padded with 0xCC; a flow control to the
    // engine's physical identifier for its multi-frame list, none to the
    // transmission's single frame.
    EXPECT_EQ(sent_to(0x7DF), (std::vector<Bytes>{{0x01, 0x03, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}}));
    EXPECT_EQ(sent_to(0x7E0), (std::vector<Bytes>{{0x30, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}}));
    EXPECT_TRUE(sent_to(0x7E1).empty());

    r = vexa({"obd", "dtc", "--pending", "--permanent", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"port\":\"" + board.path() +
                         "\",\"ecus\":[{\"ecu\":\"7E8\",\"pending\":[\"P0171\"],\"permanent\":[\"P0301\"]},"
                         "{\"ecu\":\"7E9\",\"pending\":[],\"permanent\":[]}]}\n");
}

TEST_F(DiagTool, DtcOver29BitIdentifiers) {
    DiagVehicle vehicle(board, true);
    const Result r = vexa({"obd", "dtc", "--29bit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "18DAF110 stored: P0301 P0420\n18DAF118 stored: P0700 U0100\n");
    // 11-bit requests reach no ECU of a 29-bit vehicle.
    const Result none = vexa({"obd", "dtc", "--wait", "0.2"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "vexa: no OBD-II ECU answered on " + board.path() + "\n");
}

TEST_F(DiagTool, ReadinessOfEachEcu) {
    DiagVehicle vehicle(board, false);
    const Result r = vexa({"obd", "readiness"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "7E8 MIL on, 2 confirmed codes, spark ignition\n"
              "  misfire                incomplete\n"
              "  fuel system            complete\n"
              "  components             complete\n"
              "  catalyst               incomplete\n"
              "  evaporative system     complete\n"
              "  oxygen sensor          incomplete\n"
              "  oxygen sensor heater   complete\n"
              "  EGR system             complete\n"
              "7E9 MIL on, 2 confirmed codes, spark ignition\n"
              "  components             complete\n");
}

// Clearing takes longer than the wait for replies: the ECUs' "response
// pending" keeps the tool waiting for their answer.
TEST_F(DiagTool, ClearNeedsYesAndWaitsThroughResponsePending) {
    DiagVehicle vehicle(board, false);
    vehicle.set_slow(std::chrono::milliseconds(900));
    Result r = vexa({"obd", "clear"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "vexa: obd clear erases the trouble codes, freeze frames and readiness of every ECU: give --yes to do it\n");
    EXPECT_TRUE(sent_to(0x7DF).empty());

    r = vexa({"obd", "clear", "--yes", "--wait", "0.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7E8 cleared\n7E9 cleared\n");
    EXPECT_TRUE(vehicle.ecu(0).stored.empty());
    EXPECT_TRUE(vehicle.ecu(0).pending.empty());
    EXPECT_EQ(vehicle.ecu(0).permanent, std::vector<std::uint16_t>{0x0301});  // cleared by the ECU alone
    r = vexa({"obd", "dtc"});
    EXPECT_EQ(r.out, "7E8 stored: none\n7E9 stored: none\n");
}

TEST_F(DiagTool, UdsReadsIdentifiersAndNamesRefusals) {
    DiagVehicle vehicle(board, false);
    Result r = vexa({"uds", "read-did", "0xF190"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "F190 1HGCM82633A004352\n");
    // The VIN answer is a multi-frame transfer to the tester's flow control.
    EXPECT_EQ(sent_to(0x7E0).size(), 2u);

    r = vexa({"uds", "read-did", "0xF187", "--to", "0x7E1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"did\":61831,\"text\":\"28100-RCL-A11\",\"hex\":\"32383130302D52434C2D413131\"}\n");

    r = vexa({"uds", "read-did", "0xF191"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vexa: 7E8 refused: requestOutOfRange (0x31)\n");

    r = vexa({"uds", "dtc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "P0301-00 status 09 confirmed\nP0420-00 status 09 confirmed\nP0171-00 status 04 pending\n");

    EXPECT_EQ(vexa({"uds", "clear"}).status, 2);
    r = vexa({"uds", "clear", "--yes", "--to", "0x7E1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vehicle.ecu(1).stored.empty());
    EXPECT_FALSE(vehicle.ecu(0).stored.empty());
}

TEST_F(DiagTool, FreezeFrameOfTheEcuThatStoredOne) {
    DiagVehicle vehicle(board, false);
    Result r = vexa({"obd", "freeze-frame"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "7E8 freeze frame of P0301\n"
              "  05 coolant temperature             83.00 degC\n"
              "  0C engine speed                  1000.00 rpm\n"
              "  0D vehicle speed                   50.00 km/h\n");
    ASSERT_EQ(vexa({"obd", "clear", "--yes"}).status, 0);
    r = vexa({"obd", "freeze-frame", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"port\":\"" + board.path() + "\",\"freeze_frames\":[]}\n");
}

TEST_F(DiagTool, InfoOfEveryEcu) {
    DiagVehicle vehicle(board, true);
    const Result r = vexa({"obd", "info", "--29bit"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "18DAF110 VIN 1HGCM82633A004352\n"
              "18DAF110 calibration ENG-CAL-00012345\n"
              "18DAF110 calibration ENG-OBD-00000042\n"
              "18DAF110 CVN 1234ABCD\n"
              "18DAF110 CVN 00C0FFEE\n"
              "18DAF110 ECU name ECM-EngineControl\n"
              "18DAF118 VIN 1HGCM82633A004352\n"
              "18DAF118 calibration TCM-CAL-00000777\n"
              "18DAF118 CVN 0BADF00D\n"
              "18DAF118 ECU name TCM-TransmissionCtl\n");
}

// The board's own OBD-II channel keeps answering beside the ECUs.
TEST_F(DiagTool, BoardObdChannelCarriesOn) {
    DiagVehicle vehicle(board, false);
    const Result r = vexa({"obd", "--pid", "0x0C"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0C engine speed                   1726 rpm\n");
}

}  // namespace
