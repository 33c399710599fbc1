/* The vehicle header compiled as C99: it stands alone, and its records have
 * their fields in the declared order with natural alignment. */
#include "vexa_vehicle.h"

#include <string.h>

#include "c_layout.h"

int main(void) {
    /* The expected offset runs along one record, so it goes back to 0 before each struct, and the
       lines have to follow the declared order. Here pgn is at 0, the five bytes at 4 to 8, len at
       10 after one byte of padding, and time_ms at 16 where a uint64_t aligns to 8. */
    off = 0;
    EXPECT_FIELD(vexa_vehicle_message, pgn, uint32_t);
    EXPECT_FIELD(vexa_vehicle_message, port, uint8_t);
    EXPECT_FIELD(vexa_vehicle_message, priority, uint8_t);
    EXPECT_FIELD(vexa_vehicle_message, source_address, uint8_t);
    EXPECT_FIELD(vexa_vehicle_message, destination_address, uint8_t);
    EXPECT_FIELD(vexa_vehicle_message, transported, uint8_t);
    EXPECT_FIELD(vexa_vehicle_message, len, uint16_t);
    EXPECT_FIELD(vexa_vehicle_message, time_ms, uint64_t);
    EXPECT_FIELD(vexa_vehicle_message, data, const uint8_t *);
    off = 0;
    EXPECT_FIELD(vexa_vehicle_dtc, spn, uint32_t);
    EXPECT_FIELD(vexa_vehicle_dtc, fmi, uint8_t);
    EXPECT_FIELD(vexa_vehicle_dtc, oc, uint8_t);
    EXPECT_FIELD(vexa_vehicle_dtc, cm, uint8_t);
    /* With 8-byte pointers status is at 8, raw at 12 after three bytes of padding, value at 16,
       text at 24 and text_len at 32. */
    off = 0;
    EXPECT_FIELD(vexa_vehicle_value, param, const vexa_vehicle_param *);
    EXPECT_FIELD(vexa_vehicle_value, status, uint8_t);
    EXPECT_FIELD(vexa_vehicle_value, raw, uint32_t);
    EXPECT_FIELD(vexa_vehicle_value, value, double);
    EXPECT_FIELD(vexa_vehicle_value, text, const uint8_t *);
    EXPECT_FIELD(vexa_vehicle_value, text_len, uint16_t);
    off = 0;
    EXPECT_FIELD(vexa_vehicle_node_config, name, uint64_t);
    EXPECT_FIELD(vexa_vehicle_node_config, port, uint8_t);
    EXPECT_FIELD(vexa_vehicle_node_config, preferred, uint8_t);
    EXPECT_FIELD(vexa_vehicle_node_config, first, uint8_t);
    EXPECT_FIELD(vexa_vehicle_node_config, last, uint8_t);
    off = 0;
    EXPECT_FIELD(vexa_vehicle_tx_status, state, uint8_t);
    EXPECT_FIELD(vexa_vehicle_tx_status, abort_reason, uint8_t);
    EXPECT_FIELD(vexa_vehicle_tx_status, destination, uint8_t);
    EXPECT_FIELD(vexa_vehicle_tx_status, pgn, uint32_t);
    EXPECT_FIELD(vexa_vehicle_tx_status, size, uint16_t);
    EXPECT_FIELD(vexa_vehicle_tx_status, packets_sent, uint8_t);
    /* Two single bytes, then padding up to the 64-bit name at 8. */
    off = 0;
    EXPECT_FIELD(vexa_vehicle_peer, address, uint8_t);
    EXPECT_FIELD(vexa_vehicle_peer, port, uint8_t);
    EXPECT_FIELD(vexa_vehicle_peer, name, uint64_t);
    EXPECT_FIELD(vexa_vehicle_peer, time_ms, uint64_t);

    /* A C caller's node claims its address. */
    {
        vexa_vehicle_name_fields nf;
        memset(&nf, 0, sizeof nf);
        nf.function = 129;
        /* The initialiser goes by position, so it relies on the field order checked above: the
           NAME, port 1, preferred address 0xF9, then the range 0xFA to 0xFB. */
        vexa_vehicle_node_config c = {vexa_vehicle_name_make(&nf), 1, 0xF9, 0xFA, 0xFB};
        vexa_vehicle_node *node = vexa_vehicle_node_create(&c);
        vexa_can_sdk_j1939_tx_msg claim;
        /* The order of the tests matters: a null node stops the chain before it is used, and claim
           is read only once take has filled it. 0x18EEFFF9 is priority 6, PGN 0xEE00, to all
           (0xFF), from 0xF9. Byte 5 of the NAME is its function, 129. */
        if (node == NULL || vexa_vehicle_node_start(node, 0) != 0 || vexa_vehicle_node_take(node, 0, &claim) != 1 ||
            claim.id != 0x18EEFFF9u || claim.data[5] != 129) {
            printf("an address claim through the C interface failed\n");
            ++failures;
        }
        vexa_vehicle_node_destroy(node);
    }

    off = 0;
    EXPECT_FIELD(vexa_isotp_frame, id, uint32_t);
    EXPECT_FIELD(vexa_isotp_frame, extended, uint8_t);
    EXPECT_FIELD(vexa_isotp_frame, len, uint8_t);
    /* The type carries the array's length; bytes need no alignment, so data follows len directly,
       at 6. */
    EXPECT_FIELD(vexa_isotp_frame, data, uint8_t[8]);
    off = 0;
    EXPECT_FIELD(vexa_diag_reply, rx_id, uint32_t);
    EXPECT_FIELD(vexa_diag_reply, extended, uint8_t);
    EXPECT_FIELD(vexa_diag_reply, kind, uint8_t);
    EXPECT_FIELD(vexa_diag_reply, nrc, uint8_t);
    EXPECT_FIELD(vexa_diag_reply, len, uint16_t);
    EXPECT_FIELD(vexa_diag_reply, data, const uint8_t *);
    off = 0;
    EXPECT_FIELD(vexa_obd_monitor, name, const char *);
    EXPECT_FIELD(vexa_obd_monitor, supported, uint8_t);
    EXPECT_FIELD(vexa_obd_monitor, complete, uint8_t);
    off = 0;
    EXPECT_FIELD(vexa_obd_readiness, mil, uint8_t);
    EXPECT_FIELD(vexa_obd_readiness, dtc_count, uint8_t);
    EXPECT_FIELD(vexa_obd_readiness, compression_ignition, uint8_t);
    EXPECT_FIELD(vexa_obd_readiness, count, uint8_t);
    /* The four bytes before it are followed by padding where pointers take 8 bytes, as each
       monitor starts with one. */
    EXPECT_FIELD(vexa_obd_readiness, monitors, vexa_obd_monitor[VEXA_OBD_MONITORS]);
    off = 0;
    EXPECT_FIELD(vexa_obd_pid, pid, uint8_t);
    EXPECT_FIELD(vexa_obd_pid, bytes, uint8_t);
    EXPECT_FIELD(vexa_obd_pid, name, const char *);
    EXPECT_FIELD(vexa_obd_pid, unit, const char *);
    EXPECT_FIELD(vexa_obd_pid, scale, double);
    EXPECT_FIELD(vexa_obd_pid, offset, double);

    /* A C caller sends a request through an ISO-TP context and names a code. */
    vexa_isotp *tp = vexa_isotp_create(NULL);
    const uint8_t request[2] = {0x01, 0x01};
    vexa_isotp_frame out;
    /* Five characters and the terminating zero. */
    char code[6];
    /* The two request bytes fit a single frame, whose first byte is their count, 2. In 0x0301 the
       top two bits are 0, which gives the letter P, and the rest gives the digits 0301. */
    if (tp == NULL || vexa_isotp_send(tp, VEXA_ISOTP_OBD_FUNCTIONAL_11, 0, request, 2, 0) != 0 ||
        vexa_isotp_take(tp, 0, &out) != 1 || out.id != 0x7DF || out.data[0] != 2 ||
        vexa_obd_dtc_text(0x0301, code, sizeof code) != 5 || strcmp(code, "P0301") != 0) {
        printf("ISO-TP through the C interface failed\n");
        ++failures;
    }
    vexa_isotp_destroy(tp);

    /* A C caller decodes a single-frame DM1 from a record it fed. */
    vexa_vehicle_rx *rx = vexa_vehicle_rx_create();
    vexa_can_sdk_j1939_msg f;
    /* Fields not set below keep all ones, so the result must not depend on them. */
    memset(&f, 0xFF, sizeof f);
    f.id = 0x18FECA00u;
    f.len = 8;
    /* Two lamp bytes, then one code: SPN 0x6E = 110, FMI 0, count 1. The two 0xFF bytes left are
       too few for a second code of four, so one is expected though d has room for two. */
    const uint8_t dm1[8] = {0x04, 0xFF, 0x6E, 0x00, 0x00, 0x01, 0xFF, 0xFF};
    memcpy(f.data, dm1, 8);
    vexa_vehicle_message m;
    vexa_vehicle_dtc d[2];
    /* The message is decoded before the receiver is destroyed, as its data is a pointer and not an
       array in the record. */
    if (rx == NULL || vexa_vehicle_rx_feed(rx, 1, &f, 0, &m) != 1 || m.pgn != VEXA_VEHICLE_PGN_DM1 ||
        vexa_vehicle_decode_dm1(m.data, m.len, NULL, d, 2) != 1 || d[0].spn != 110) {
        printf("DM1 through the C interface failed\n");
        ++failures;
    }
    vexa_vehicle_rx_destroy(rx);
    if (failures == 0) printf("vexa_vehicle.h as C99: ok\n");
    /* A failed check adds to the count and the run goes on, so one run reports each failure and
       the exit code still tells. */
    return failures == 0 ? 0 : 1;
}
