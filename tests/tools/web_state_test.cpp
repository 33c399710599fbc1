// vexa web's state: what the page gets for the messages fed, the bounds
// that hold whatever the bus carries, and who may send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web_state.hpp"

using vexa::tool::WebState;

namespace {

// The record's data points into the caller's vector and is not copied here, so that vector has to
// outlive the call that reads the message. Fields not set below stay zero.
vexa_vehicle_message message(std::uint32_t pgn, std::uint8_t port, std::uint8_t source,
                             const std::vector<std::uint8_t>& data) {
    vexa_vehicle_message m{};
    m.pgn = pgn;
    m.port = port;
    m.source_address = source;
    m.destination_address = VEXA_VEHICLE_GLOBAL;
    m.len = static_cast<std::uint16_t>(data.size());
    m.data = data.data();
    return m;
}

// A plain text search: a match depends on the exact order, spelling and number format of the JSON
// fields.
bool has(const std::string& json, const std::string& part) { return json.find(part) != std::string::npos; }

// The JSON object of one series in `json`.
std::string series_of(const std::string& json, const std::string& key) {
    // Cuts from the object's opening brace to the first closing one, which is the whole object
    // only while a series holds no nested object and no brace in a string. A missing series gives
    // an empty string, so the checks on it fail.
    const std::size_t at = json.find("{\"key\":\"" + key + "\"");
    if (at == std::string::npos) return {};
    return json.substr(at, json.find('}', at) - at + 1);
}

TEST(WebStateValues, StatusOfEachRawRangeIsShownAsSuch) {
    // Raw 128 is 128 - 40 = 88. 0xFA is the highest raw value that is still a number: 250 - 40 =
    // 210. The cases above it are a status, and their value is null.
    struct Case {
        std::uint8_t raw;
        const char* status;
        const char* value;
        const char* text;
    };
    // ET1 coolant: one byte, offset -40.
    const Case cases[] = {
        {128, "valid", "88", "88 degC"},
        {0xFA, "valid", "210", "210 degC"},
        {0xFB, "reserved", "null", "reserved"},
        {0xFE, "error", "null", "error"},
        {0xFF, "not available", "null", "not available"},
    };
    for (const Case& c : cases) {
        WebState s;
        const std::vector<std::uint8_t> d{c.raw, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        s.j1939_message(message(65262, 1, 0x00, d), 1.0);
        // The key reads port 1, source address 00 in hex, SPN 110.
        const std::string j = series_of(s.update_json(1.0), "j1939/1/00/110");
        EXPECT_TRUE(has(j, std::string("\"status\":\"") + c.status + "\"")) << j;
        // The comma ends the number: without it 88 would also match 880 or 88.5.
        EXPECT_TRUE(has(j, std::string("\"value\":") + c.value + ",")) << j;
        EXPECT_TRUE(has(j, std::string("\"text\":\"") + c.text + "\"")) << j;
    }
}

TEST(WebStateValues, HistoryHoldsOnePointPerSecondOfTheLastFiveMinutes) {
    WebState s;
    // EEC1 at 50 a second for 400 s: engine speed 1000 rpm + t.
    std::vector<std::uint8_t> d(8, 0xFF);
    for (int i = 0; i < 400 * 50; ++i) {
        const double t = i / 50.0;
        // Engine speed is 0.125 rpm per bit. At t = 100 that is 1100 / 0.125 = 8800 = 0x2260, sent
        // low byte first: 0x60 in d[3], 0x22 in d[4].
        const auto raw = static_cast<std::uint16_t>((1000 + t) / 0.125);
        d[3] = static_cast<std::uint8_t>(raw);
        d[4] = static_cast<std::uint8_t>(raw >> 8);
        s.j1939_message(message(61444, 1, 0x00, d), t);
    }
    const std::string j = s.snapshot_json(400.0);
    const std::string speed = series_of(j, "j1939/1/00/190");
    const std::string history = speed.substr(speed.find("\"history\":"));
    std::size_t points = 0;
    // Starts at the bracket that opens the array and looks beyond it, so the inner brackets are
    // counted, one per point. The loop's condition does all the work.
    for (std::size_t at = history.find('['); (at = history.find('[', at + 1)) != std::string::npos;) ++points;
    EXPECT_EQ(points, WebState::kHistory);
    // The oldest point kept is five minutes old; the newest the latest second.
    EXPECT_TRUE(has(history, "[100.000,1100]")) << history.substr(0, 80);
    // The last message is at 399.98, yet the point is [399.000,1399]: the first message of a
    // second makes its point and later ones do not replace it. Seconds 100 to 399 are the 300
    // points kept.
    EXPECT_TRUE(has(history, "[399.000,1399]")) << history.substr(history.size() - 80);
    // An update carries only the latest point.
    EXPECT_TRUE(has(series_of(s.update_json(400.0), "j1939/1/00/190"), "\"point\":[399.000,1399]"));
}

TEST(WebStateBounds, SeriesRowsAndSendersStayBoundedAndFade) {
    WebState s;
    const std::vector<std::uint8_t> et1{128, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<std::uint8_t> dm1{0x04, 0xFF, 110, 0, 0, 3};
    for (int port = 1; port <= 2; ++port) {
        // 254 is the null address and 255 the global one, so 0 to 253 are the addresses a node can
        // own. Two ports make 508 sources, each with one coolant series and one DM1.
        for (int sa = 0; sa < 254; ++sa) {
            s.j1939_message(message(65262, static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(sa), et1), 1.0);
            s.j1939_message(message(VEXA_VEHICLE_PGN_DM1, static_cast<std::uint8_t>(port),
                                    static_cast<std::uint8_t>(sa), dm1), 1.0);
        }
    }
    // Each identifier is a row of its own, so the excess over the row limit has to show up in
    // rows_dropped.
    for (std::uint32_t id = 0; id < 5000; ++id) {
        s.traffic(vexa::tool::can_row(id), et1.data(), 8, 1.0);
    }
    EXPECT_EQ(s.series_count(), WebState::kMaxSeries);
    // A series refused for lack of room counts once here: kept and dropped add up to the 508 fed.
    EXPECT_EQ(s.series_dropped(), 2u * 254 - WebState::kMaxSeries);
    EXPECT_EQ(s.rows().size(), WebState::kMaxRows);
    EXPECT_EQ(s.senders(), 2u * 254);  // one DM1 per port and source address
    const std::string j = s.update_json(1.0);
    EXPECT_TRUE(has(j, "\"rows_dropped\":" + std::to_string(5000 - WebState::kMaxRows))) << j.substr(j.size() - 100);

    // Silent for long enough, each goes; a new series then has room.
    s.update_json(1.0 + WebState::kFade * 6 + 1);
    EXPECT_EQ(s.series_count(), 0u);
    EXPECT_EQ(s.senders(), 0u);
    EXPECT_EQ(s.rows().size(), 0u);
    s.j1939_message(message(65262, 1, 0x42, et1), 100.0);
    EXPECT_EQ(s.series_count(), 1u);
}

TEST(WebStateFaults, EachSenderWithItsLampsAndCodes) {
    WebState s;
    // Amber warning on, two codes; and a sender with none and its MIL on.
    const std::vector<std::uint8_t> engine{0x04, 0xFF, 110, 0, 0, 3, 100, 0, 1, 1};
    // 0x40 is 01 00 00 00, the malfunction lamp. The all-zero code means no code and has to give
    // an empty list, not an SPN 0.
    const std::vector<std::uint8_t> cluster{0x40, 0xFF, 0, 0, 0, 0};
    s.j1939_message(message(VEXA_VEHICLE_PGN_DM1, 1, 0x00, engine), 1.0);
    s.j1939_message(message(VEXA_VEHICLE_PGN_DM1, 2, 0x17, cluster), 1.5);
    const std::string j = s.update_json(2.0);
    EXPECT_TRUE(has(j, "{\"port\":1,\"source\":0,\"lamps\":{\"malfunction\":\"off\",\"red_stop\":\"off\","
                       "\"amber_warning\":\"on\"")) << j;
    EXPECT_TRUE(has(j, "{\"source\":0,\"spn\":110,\"fmi\":0,\"oc\":3,\"port\":1,\"name\":\"Engine Coolant Temperature\""));
    EXPECT_TRUE(has(j, "{\"source\":0,\"spn\":100,\"fmi\":1,\"oc\":1,\"port\":1,\"name\":\"Engine Oil Pressure\""));
    // The source is decimal here, 0x17 being 23, while the series keys have it in hex.
    EXPECT_TRUE(has(j, "{\"port\":2,\"source\":23,\"lamps\":{\"malfunction\":\"on\"")) << j;
    EXPECT_TRUE(has(j, "\"codes\":[]}")) << j;
    // OBD-II trouble codes: none read until a reader hands them over.
    EXPECT_TRUE(has(j, "\"obd_faults\":null"));
}

// A negative mil stands for unknown: the count becomes -1 too, and the page gets null for both.
WebState::ObdEcu obd_ecu(std::uint32_t id, int mil, std::vector<WebState::ObdFault> faults, bool extended = false) {
    WebState::ObdEcu e;
    e.ecu = id;
    e.extended = extended;
    e.mil = mil;
    // The size has to be read before the next line moves the vector away.
    e.dtc_count = mil < 0 ? -1 : static_cast<int>(faults.size());
    e.faults = std::move(faults);
    return e;
}

TEST(WebStateObdFaults, PerEcuWithKindAndMilRoundAfterRound) {
    WebState s;
    s.obd_faults({}, 1.0);
    EXPECT_TRUE(has(s.update_json(1.0), "\"obd_faults\":[]")) << "read, and no ECU answered";

    // P0301 is both stored and permanent and stays two entries: the kind is part of what tells
    // codes apart.
    s.obd_faults({obd_ecu(0x7E8, 1, {{"P0301", "stored"}, {"P0171", "pending"}, {"P0301", "permanent"}}),
                  obd_ecu(0x18DAF118, -1, {}, true)},
                 2.0);
    std::string j = s.update_json(2.0);
    EXPECT_TRUE(has(j, "{\"ecu\":\"7E8\",\"answering\":true,\"answered\":2.000,\"mil\":true,\"dtc_count\":3,"
                       "\"codes\":[{\"code\":\"P0301\",\"kind\":\"stored\"},{\"code\":\"P0171\",\"kind\":\"pending\"},"
                       "{\"code\":\"P0301\",\"kind\":\"permanent\"}],\"codes_dropped\":0}")) << j;
    EXPECT_TRUE(has(j, "{\"ecu\":\"18DAF118\",\"answering\":true,\"answered\":2.000,\"mil\":null,\"dtc_count\":null,"
                       "\"codes\":[]")) << j;

    // Cleared: the next round has only the permanent code.  The 29-bit ECU
    // is silent: shown as not answering with what it said last, then gone.
    s.obd_faults({obd_ecu(0x7E8, 0, {{"P0301", "permanent"}})}, 7.0);
    j = s.update_json(7.0);
    EXPECT_TRUE(has(j, "{\"ecu\":\"7E8\",\"answering\":true,\"answered\":7.000,\"mil\":false,\"dtc_count\":1,"
                       "\"codes\":[{\"code\":\"P0301\",\"kind\":\"permanent\"}],")) << j;
    EXPECT_TRUE(has(j, "{\"ecu\":\"18DAF118\",\"answering\":false,\"answered\":2.000,")) << j;
    // The 29-bit ECU last answered at 2.0, so it has been silent for kFade * 6 + 1 seconds, while
    // 7E8 answers again and stays.
    s.obd_faults({obd_ecu(0x7E8, 0, {})}, 2.0 + WebState::kFade * 6 + 1);
    j = s.update_json(2.0 + WebState::kFade * 6 + 1);
    EXPECT_FALSE(has(j, "18DAF118")) << j;
    EXPECT_EQ(s.obd_ecus(), 1u);
}

TEST(WebStateObdFaults, EcusAndCodesAreBounded) {
    WebState s;
    std::vector<WebState::ObdEcu> many;
    std::vector<WebState::ObdFault> codes(WebState::kMaxObdCodes + 5, WebState::ObdFault{"P0100", "stored"});
    // Three ECUs too many, each with five codes too many, so both limits are passed in one round.
    for (std::uint32_t id = 0; id < WebState::kMaxObdEcus + 3; ++id) many.push_back(obd_ecu(0x700 + id, 1, codes));
    s.obd_faults(many, 1.0);
    EXPECT_EQ(s.obd_ecus(), WebState::kMaxObdEcus);
    const std::string j = s.update_json(1.0);
    EXPECT_TRUE(has(j, "\"codes_dropped\":5}")) << j.substr(0, 400);
    std::size_t shown = 0;
    // The product below is reached only if each ECU kept has a full list and the ECUs dropped
    // leave no codes behind.
    for (std::size_t at = j.find("\"code\":\"P0100\""); at != std::string::npos; at = j.find("\"code\":\"P0100\"", at + 1)) {
        ++shown;
    }
    EXPECT_EQ(shown, WebState::kMaxObdEcus * WebState::kMaxObdCodes);
}

TEST(WebStateConnection, GoneWithItsReasonAndBackWithTheIdentity) {
    WebState s;
    EXPECT_TRUE(has(s.update_json(0), "\"connection\":{\"state\":\"connecting\""));
    WebState::Identity id;
    id.port = "/dev/ttyUSB0";
    id.firmware = "1.2.3.4.5";
    s.connected(id, 1.0);
    EXPECT_TRUE(has(s.update_json(1.0), "\"connection\":{\"state\":\"connected\",\"why\":\"\",\"since\":1.000}"));
    s.disconnected("the board on /dev/ttyUSB0 went away", 5.0);
    s.disconnected("the board on /dev/ttyUSB0 went away", 6.0);  // still the same absence
    // The time is that of the first report, 5.000; the repeat at 6.0 does not move it.
    EXPECT_TRUE(has(s.update_json(6.0), "\"connection\":{\"state\":\"gone\",\"why\":\"the board on /dev/ttyUSB0 went "
                                       "away\",\"since\":5.000}"));
    s.connected(id, 9.0);
    const std::string j = s.update_json(9.0);
    EXPECT_TRUE(has(j, "\"state\":\"connected\",\"why\":\"\",\"since\":9.000"));
    EXPECT_TRUE(has(j, "\"identity\":{\"port\":\"/dev/ttyUSB0\",\"firmware\":\"1.2.3.4.5\""));
}

TEST(WebListen, AddressesAndTheirFaults) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // Brackets come off an IPv6 host. Without them "::1:80" is refused, as the port's colon cannot
    // be told from the address's own. 65535 is the highest port; 0 is accepted.
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080}, {"0.0.0.0:0", true, "0.0.0.0", 0},
        {"[::1]:80", true, "::1", 80},              {"localhost:65535", true, "localhost", 65535},
        {"127.0.0.1", false, "", 0},                {"127.0.0.1:65536", false, "", 0},
        {":8080", false, "", 0},                    {"::1:80", false, "", 0},
        {"127.0.0.1:x", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        int port = -1;
        // An empty reason means success. The host and port are compared only then, so nothing is
        // fixed here about what a refusal leaves in them.
        const std::string why = vexa::tool::parse_listen(c.text, host, port);
        EXPECT_EQ(why.empty(), c.ok) << c.text << ": " << why;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    EXPECT_TRUE(vexa::tool::is_loopback("127.0.0.1"));
    EXPECT_TRUE(vexa::tool::is_loopback("::1"));
    EXPECT_FALSE(vexa::tool::is_loopback("0.0.0.0"));
    EXPECT_FALSE(vexa::tool::is_loopback("192.168.1.5"));
}

TEST(WebAccess, SendingNeedsTheHeaderAndOffLoopbackTheToken) {
    using vexa::tool::SendAccess;
    using vexa::tool::send_access;
    // One differs in its last letter and one is a mere prefix, so the comparison has to cover the
    // whole token and its length.
    const std::string token = "s3cret-token", wrong = "s3cret-tokeN", shorter = "s3cret";
    // The arguments are: on loopback or not, the token set (empty for none), the token sent (null
    // for none), and whether the header came. With no token set, off loopback is read-only even
    // for a request that brings one.
    EXPECT_EQ(send_access(true, "", nullptr, true), SendAccess::allowed);
    EXPECT_EQ(send_access(true, "", nullptr, false), SendAccess::no_header);
    EXPECT_EQ(send_access(false, "", nullptr, true), SendAccess::read_only);
    EXPECT_EQ(send_access(false, "", &token, true), SendAccess::read_only);
    EXPECT_EQ(send_access(false, token, &token, true), SendAccess::allowed);
    EXPECT_EQ(send_access(false, token, &token, false), SendAccess::no_header);
    EXPECT_EQ(send_access(false, token, nullptr, true), SendAccess::refused);
    EXPECT_EQ(send_access(false, token, &wrong, true), SendAccess::refused);
    EXPECT_EQ(send_access(false, token, &shorter, true), SendAccess::refused);
    EXPECT_EQ(send_access(true, token, nullptr, true), SendAccess::refused);  // a token binds on loopback too

    using vexa::tool::host_allowed;
    EXPECT_TRUE(host_allowed("127.0.0.1:8080", "127.0.0.1", 8080));
    EXPECT_TRUE(host_allowed("localhost:8080", "127.0.0.1", 8080));
    EXPECT_TRUE(host_allowed("[::1]:8080", "::1", 8080));
    EXPECT_TRUE(host_allowed("127.0.0.2:8080", "127.0.0.2", 8080));
    EXPECT_FALSE(host_allowed("127.0.0.1:8081", "127.0.0.1", 8080));
    EXPECT_FALSE(host_allowed("attacker.example:8080", "127.0.0.1", 8080));
    EXPECT_FALSE(host_allowed("", "127.0.0.1", 8080));
}

}  // namespace
