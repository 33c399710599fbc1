/*
 * vexa_vehicle.h - vehicle data from J1939 messages: the transport protocol
 * (receiving side), active diagnostic trouble codes (DM1) and parameters in
 * engineering units; and a node that takes part on the bus (address claim,
 * transfers it sends and answers, requests, acknowledgements, DM2/DM5).
 *
 * The library works on the vexa_can_sdk_j1939_msg records that the board
 * library's J1939 reads fill (vexa_can_sdk_j1939_read, ..._read_can2).  It
 * has no threads and reads no clock: the application feeds it each record
 * with the CAN port it came from and the time it was read, and takes out the
 * messages that the record completes.  Everything else is a pure function
 * over plain records.
 *
 *   vexa_vehicle_rx *rx = vexa_vehicle_rx_create();
 *   while (vexa_can_sdk_j1939_read(&h, &frame, &len) == 0) {
 *       vexa_vehicle_message m;
 *       if (vexa_vehicle_rx_feed(rx, 1, &frame, now_ms(), &m) == 1) {
 *           vexa_vehicle_value v[16];
 *           int n = vexa_vehicle_decode(m.pgn, m.data, m.len, v, 16);
 *           ...
 *       }
 *   }
 *   vexa_vehicle_rx_destroy(rx);
 *
 * Byte and bit positions follow J1939's own numbering: byte 1 is the first
 * data byte, bit 1 the least significant bit of a byte.
 *
 * Threads: a reassembly context (and a node) is used by one thread at a
 * time; different ones are independent.  The decoders and the parameter table may be
 * used from any thread.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef VEXA_VEHICLE_H
#define VEXA_VEHICLE_H

#include <stddef.h>
#include <stdint.h>

#include "vexa_can_sdk.h"

#if defined(_WIN32)
#  if defined(VEXA_VEHICLE_BUILDING)
#    define VEXA_VEHICLE_API __declspec(dllexport)
#  else
#    define VEXA_VEHICLE_API __declspec(dllimport)
#  endif
#else
#  define VEXA_VEHICLE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Messages and the transport protocol                                       */
/* ------------------------------------------------------------------------ */

/* The longest message the transport protocol carries: 255 packets of 7. */
#define VEXA_VEHICLE_MAX_MESSAGE 1785
/* Transfers that one context reassembles at once, over both ports. */
#define VEXA_VEHICLE_MAX_TRANSFERS 32
/* The global destination address. */
#define VEXA_VEHICLE_GLOBAL 0xFF

/* Parameter groups of the transport protocol and of requests. */
#define VEXA_VEHICLE_PGN_REQUEST 0xEA00u /* 59904 */
#define VEXA_VEHICLE_PGN_TP_DT 0xEB00u   /* 60160 */
#define VEXA_VEHICLE_PGN_TP_CM 0xEC00u   /* 60416 */
#define VEXA_VEHICLE_PGN_DM1 0xFECAu     /* 65226 */
#define VEXA_VEHICLE_PGN_VI 0xFEECu      /* 65260 */

/* Listener timeouts in milliseconds (J1939-21).  A broadcast transfer ends
 * when T1 passes between two of its packets (or after its announcement).
 * A connection-mode transfer ends when the receiver has not answered a
 * request to send within T3, no data packet follows a clear to send within
 * T2, T1 passes between data packets, the next clear to send does not come
 * within T3 of the last packet of a window, or a hold (clear to send with 0
 * packets) is not followed by another clear to send within T4.  The
 * responder's 200 ms response time (Tr) is the two nodes' business: the
 * sender tolerates a late answer until its own T3, and so does a listener. */
#define VEXA_VEHICLE_T1_MS 750
#define VEXA_VEHICLE_T2_MS 1250
#define VEXA_VEHICLE_T3_MS 1250
#define VEXA_VEHICLE_T4_MS 1050

/* One complete J1939 message: a single frame as it came, or a transfer's
 * reassembled data. */
typedef struct vexa_vehicle_message {
    uint32_t pgn;                /* 18 bits: data page, PDU format, and PDU specific for PDU 2 */
    uint8_t port;                /* the CAN port given to the feed */
    uint8_t priority;            /* of the frame (for a transfer: of its last packet) */
    uint8_t source_address;
    uint8_t destination_address; /* VEXA_VEHICLE_GLOBAL for PDU 2 and broadcast transfers */
    uint8_t transported;         /* 1: reassembled from a transfer, 0: a single frame */
    uint16_t len;                /* bytes at data, 0..1785 */
    uint64_t time_ms;            /* the time given with its last frame */
    const uint8_t *data;         /* inside the context: valid until its next feed, poll or reset */
} vexa_vehicle_message;

/* What a context has seen since it was created or reset. */
typedef struct vexa_vehicle_rx_stats {
    uint32_t frames;            /* records fed */
    uint32_t messages;          /* single-frame messages handed out */
    uint32_t transfers;         /* transfers completed and handed out */
    uint32_t timed_out;         /* transfers dropped for a missed timeout */
    uint32_t aborted;           /* dropped for a connection abort, replaced by a new announcement,
                                   or left when a clear to send took another PGN */
    uint32_t sequence_errors;   /* dropped for a data packet out of sequence (skipped or repeated) */
    uint32_t rejected;          /* announcements refused: bad size or packet count, or no room */
    uint32_t stray_packets;     /* control messages of no open transfer, data packets of none or
                                   outside a clear-to-send window (not taken) */
} vexa_vehicle_rx_stats;

typedef struct vexa_vehicle_rx vexa_vehicle_rx; /* a reassembly context */

/* A new context with room for VEXA_VEHICLE_MAX_TRANSFERS transfers; its
 * storage is allocated here once, never while frames are fed.  NULL when
 * the memory is not there. */
VEXA_VEHICLE_API vexa_vehicle_rx *vexa_vehicle_rx_create(void);
/* Frees a context; does nothing for NULL. */
VEXA_VEHICLE_API void vexa_vehicle_rx_destroy(vexa_vehicle_rx *rx);
/* Drops every open transfer and clears the counters. */
VEXA_VEHICLE_API void vexa_vehicle_rx_reset(vexa_vehicle_rx *rx);

/*
 * Feeds one received record.  `port` is the CAN port it was read from (1 or
 * 2: transfers on different ports are kept apart), `now_ms` the caller's
 * monotonic time in milliseconds (never going back).  The PGN, source and
 * destination come from frame->id (frame->pgn is not used); at most 8 data
 * bytes of frame->len count.
 *
 * Transport frames (TP.CM 0xEC00, TP.DT 0xEB00) are taken in, as J1939-21
 * runs them:
 *  - A broadcast announcement (BAM) opens a transfer per (port, source); a
 *    new one from the same source replaces it.
 *  - A request to send opens a connection-mode session per (port,
 *    originator, responder).  One for the PGN already announced replaces
 *    that announcement; one for another PGN is kept beside the session,
 *    which it does not end: the responder's clear to send names the PGN it
 *    takes (the others between the two nodes are then dropped), and an
 *    abort from either side ends the transfer of the PGN it names.
 *  - Data packets count only inside the window that a clear to send opened
 *    (a broadcast's from its announcement on); packets before it, past its
 *    end or during a hold are not taken and count as strays.  Each packet
 *    must carry the next sequence number.
 *  - An announcement of size 0 or above 1785, or whose packet count does not
 *    match its size, is refused and changes nothing.
 * A transfer that times out, is aborted or misses a packet is dropped whole
 * and counted.  Every other frame is a message by itself.
 *
 * The context sees a session through the frames fed to it.  An application
 * that is itself the responder sends the clear-to-send and end-of-message
 * messages, and the board does not hand back the frames it sends: feed each
 * frame you send too, as a record with its id, len and data (nothing else of
 * the record is read), with the port it went out on and the time it was
 * sent.  Otherwise the session's data packets are never inside a window.
 *
 * Returns 1 with *out filled when the record completes a message, 0 when it
 * completes none, -1 for a NULL argument.  Timeouts are checked against
 * now_ms first.
 */
VEXA_VEHICLE_API int vexa_vehicle_rx_feed(vexa_vehicle_rx *rx, uint8_t port, const vexa_can_sdk_j1939_msg *frame,
                                          uint64_t now_ms, vexa_vehicle_message *out);
/* Drops the transfers whose timeout has passed at now_ms (for quiet times,
 * when nothing is fed).  Returns how many, or -1 for NULL. */
VEXA_VEHICLE_API int vexa_vehicle_rx_poll(vexa_vehicle_rx *rx, uint64_t now_ms);
/* Transfers open now (0..VEXA_VEHICLE_MAX_TRANSFERS), or -1 for NULL. */
VEXA_VEHICLE_API int vexa_vehicle_rx_open_transfers(const vexa_vehicle_rx *rx);
/* Copies the counters; -1 for a NULL argument. */
VEXA_VEHICLE_API int vexa_vehicle_rx_stats_get(const vexa_vehicle_rx *rx, vexa_vehicle_rx_stats *stats);

/* The request (PGN 59904) for `pgn` from `source` to `destination`
 * (VEXA_VEHICLE_GLOBAL: every node), priority 6, ready for
 * vexa_can_sdk_j1939_write: out->id, len 3 and the requested PGN in data
 * bytes 1..3, least significant first; data bytes 4..8 are 0xFF; prefix,
 * priority and source_address of *out are set too (prefix 0).  -1 for a
 * NULL out or a pgn above 0x3FFFF. */
VEXA_VEHICLE_API int vexa_vehicle_build_request(uint32_t pgn, uint8_t destination, uint8_t source,
                                                vexa_can_sdk_j1939_tx_msg *out);

/* ------------------------------------------------------------------------ */
/* DM1: active diagnostic trouble codes                                      */
/* ------------------------------------------------------------------------ */

/* Lamp status (2 bits) and flash (2 bits), named as J1939-73 names them. */
enum {
    VEXA_VEHICLE_LAMP_OFF = 0,
    VEXA_VEHICLE_LAMP_ON = 1,
    VEXA_VEHICLE_LAMP_RESERVED = 2,
    VEXA_VEHICLE_LAMP_NOT_AVAILABLE = 3,
    VEXA_VEHICLE_LAMP_ERROR = VEXA_VEHICLE_LAMP_RESERVED /* former name of value 2, which is no error */
};
enum {
    VEXA_VEHICLE_FLASH_SLOW = 0,          /* slow flash, 1 Hz */
    VEXA_VEHICLE_FLASH_FAST = 1,          /* fast flash, 2 Hz or faster */
    VEXA_VEHICLE_FLASH_RESERVED = 2,
    VEXA_VEHICLE_FLASH_NOT_AVAILABLE = 3  /* unavailable / do not flash */
};

/* The four lamps of a DM1 (data bytes 1 and 2). */
typedef struct vexa_vehicle_lamps {
    uint8_t malfunction;          /* MIL: byte 1 bits 7-8 */
    uint8_t red_stop;             /* byte 1 bits 5-6 */
    uint8_t amber_warning;        /* byte 1 bits 3-4 */
    uint8_t protect;              /* byte 1 bits 1-2 */
    uint8_t malfunction_flash;    /* byte 2, same positions */
    uint8_t red_stop_flash;
    uint8_t amber_warning_flash;
    uint8_t protect_flash;
} vexa_vehicle_lamps;

/* One trouble code of 4 bytes: FMI in bits 1-5 of the third byte; SPN
 * conversion method (CM) in bit 8 and occurrence count in bits 1-7 of the
 * fourth.  The CM bit tells how the 19 SPN bits lie in bytes 1-3
 * (J1939-73; bits of the SPN counted 1-19 from its least significant):
 *   CM 0, version 4: SPN bits 1-8 in the first byte, 9-16 in the second,
 *        17-19 in bits 6-8 of the third.
 *   CM 1, one of the versions before it, which the code itself does not
 *        tell apart: version 1 puts SPN bits 12-19 in the first byte, 4-11
 *        in the second, 1-3 in bits 6-8 of the third; version 2 swaps the
 *        first two bytes; version 3 is the version 4 layout.
 * A code is decoded in the layout its cm field names: version 4 for cm 0,
 * version 1 for cm 1. */
typedef struct vexa_vehicle_dtc {
    uint32_t spn;   /* 19 bits */
    uint8_t fmi;    /* failure mode identifier, 0..31 */
    uint8_t oc;     /* occurrence count, 0..126; 127: not available */
    uint8_t cm;     /* conversion method bit: 0 SPN in the version 4 layout, 1 in the version 1 layout */
} vexa_vehicle_dtc;

/*
 * Decodes a DM1 (or any message of the same layout: DM2, DM12, ...) of
 * `len` bytes.  Fills *lamps (when not NULL) and up to `max` codes into
 * dtcs.  A code of SPN 0 and FMI 0, and one of all 0xFF bytes (padding),
 * stand for no fault and are left out; so are trailing bytes short of a
 * code.  Returns the number of codes in the message (more than `max` when
 * they did not all fit), or -1 for a NULL data, a NULL dtcs with max above
 * 0, or len below 2.
 */
VEXA_VEHICLE_API int vexa_vehicle_decode_dm1(const uint8_t *data, size_t len, vexa_vehicle_lamps *lamps,
                                             vexa_vehicle_dtc *dtcs, size_t max);

/* ------------------------------------------------------------------------ */
/* Parameters                                                                */
/* ------------------------------------------------------------------------ */

enum {
    VEXA_VEHICLE_KIND_NUMBER = 0, /* raw * resolution + offset */
    VEXA_VEHICLE_KIND_TEXT = 1    /* ASCII up to a '*' delimiter or the end */
};

/* One parameter (suspect parameter number) of a parameter group.  A number
 * of 1 to 4 whole bytes is little-endian from start_byte on; a shorter one
 * lies inside start_byte from start_bit on. */
typedef struct vexa_vehicle_param {
    const char *name;
    const char *unit;           /* "" for text */
    uint32_t spn;
    uint32_t pgn;
    const char *group;          /* the parameter group's acronym, e.g. "EEC1" */
    uint8_t kind;               /* VEXA_VEHICLE_KIND_ */
    uint8_t start_byte;         /* 1..8 */
    uint8_t start_bit;          /* 1..8 */
    uint8_t bits;               /* 1..32; 0 for text */
    double resolution;
    double offset;
    /* Raw ranges (J1939-71): up to valid_max a value, then reserved, then
     * error_min..error_max "error", na_min..na_max "not available".  For 8
     * bits: 0xFA, 0xFE..0xFE, 0xFF..0xFF; 16 bits: 0xFAFF, 0xFE00..0xFEFF,
     * 0xFF00..0xFFFF; 32 bits: 0xFAFFFFFF, 0xFE000000..0xFEFFFFFF,
     * 0xFF000000..0xFFFFFFFF. */
    uint32_t valid_max;
    uint32_t error_min;
    uint32_t error_max;
    uint32_t na_min;
    uint32_t na_max;
} vexa_vehicle_param;

/* Number of parameters in the table, and the parameter at index i (NULL
 * past the end).  Sorted by PGN, then by position. */
VEXA_VEHICLE_API size_t vexa_vehicle_param_count(void);
VEXA_VEHICLE_API const vexa_vehicle_param *vexa_vehicle_param_at(size_t i);
/* The parameter of an SPN, or NULL. */
VEXA_VEHICLE_API const vexa_vehicle_param *vexa_vehicle_param_find(uint32_t spn);

enum {
    VEXA_VEHICLE_VALID = 0,
    VEXA_VEHICLE_ERROR = 1,          /* the sender reports an error */
    VEXA_VEHICLE_NOT_AVAILABLE = 2,  /* not available, or beyond the message's length */
    VEXA_VEHICLE_RESERVED = 3        /* above the valid range, below the error range */
};

/* One decoded parameter. */
typedef struct vexa_vehicle_value {
    const vexa_vehicle_param *param;
    uint8_t status;        /* VEXA_VEHICLE_VALID ...; value only means something when VALID */
    uint32_t raw;          /* the raw number (0 for text) */
    double value;          /* raw * resolution + offset */
    const uint8_t *text;   /* KIND_TEXT: the text inside the decoded data, not NUL-terminated */
    uint16_t text_len;
} vexa_vehicle_value;

/* Decodes every table parameter of `pgn` from `len` bytes of data into up
 * to `max` values, in table order.  Returns the number of table parameters
 * of that PGN (0 for a PGN not in the table), or -1 for a NULL data with
 * len above 0 or a NULL out with max above 0. */
VEXA_VEHICLE_API int vexa_vehicle_decode(uint32_t pgn, const uint8_t *data, size_t len, vexa_vehicle_value *out,
                                         size_t max);

/* The value as text into buf (always NUL-terminated when size > 0): the
 * number with the decimals its resolution needs, at most 4, and the unit
 * ("1726.125 rpm"; a decimal point whatever the application's locale), the
 * text of a text parameter (every byte of it as it came, control bytes and
 * NUL included), or "error", "not available", "reserved".  Returns the length that the whole text needs (as snprintf),
 * or -1 for a NULL value or parameter. */
VEXA_VEHICLE_API int vexa_vehicle_value_format(const vexa_vehicle_value *value, char *buf, size_t size);

/* The longest VIN (SPN 237) is 200 characters, and a buffer of
 * VEXA_VEHICLE_VIN_SIZE bytes holds the VIN of any message this library
 * hands out (a VI message of VEXA_VEHICLE_MAX_MESSAGE bytes with no '*'). */
#define VEXA_VEHICLE_VIN_MAX 200
#define VEXA_VEHICLE_VIN_SIZE (VEXA_VEHICLE_MAX_MESSAGE + 1)

/* The VIN of a VI message (PGN 65260): every byte before the first '*' (all
 * `len` bytes when there is none), copied as it came (control bytes, NUL
 * included) and NUL-terminated into vin.  Returns its length, which is at
 * most `len`, so that a size of len + 1 always suffices.  When `size` is not
 * above that length, nothing is copied, vin is set to "" (when size > 0)
 * and the result is -1: a VIN is never handed back cut.  -1 also for a
 * NULL argument. */
VEXA_VEHICLE_API int vexa_vehicle_decode_vin(const uint8_t *data, size_t len, char *vin, size_t size);

/* ------------------------------------------------------------------------ */
/* ISO-TP (ISO 15765-2): segmented transfers over raw CAN frames             */
/* ------------------------------------------------------------------------ */

/*
 * An ISO-TP context runs transfers in both directions over pairs of CAN
 * identifiers (a channel: the identifier it sends with, the one it receives
 * on), up to VEXA_ISOTP_MAX_CHANNELS at once, each with one transfer in
 * each direction.  Like the J1939 reassembly it has no threads and reads no
 * clock: the application feeds every received CAN frame with its time, takes
 * the frames the context wants sent (vexa_isotp_take) and calls
 * vexa_isotp_poll when nothing comes; vexa_isotp_deadline says when the
 * context next has something to do.
 *
 *   vexa_isotp *tp = vexa_isotp_create(NULL);
 *   vexa_isotp_open(tp, 0x7E0, 0x7E8, 0);
 *   vexa_isotp_send(tp, 0x7E0, 0, req, 2, now_ms());
 *   for (;;) {
 *       vexa_isotp_frame f;
 *       while (vexa_isotp_take(tp, now_ms(), &f) == 1) send f (write_raw_data);
 *       read a CAN frame into f with a wait up to vexa_isotp_deadline(tp), then
 *       if (vexa_isotp_feed(tp, &f, now_ms(), &m) == 1) m is a whole message;
 *   }
 *
 * Frames: single frame [0x0L data] (L 1..7), first frame [0x1H LL data]
 * (12-bit length, 8..4095), consecutive frames [0x2N data] (N the sequence
 * number 1..15, 0, 1, ...), flow control [0x3S BS STmin] (S 0 clear to
 * send, 1 wait, 2 overflow).  The receiving side answers a first frame with
 * a clear to send of its own block size and STmin, and again after each
 * block; a first frame longer than VEXA_ISOTP_MAX_MESSAGE (the 32-bit
 * length form) is refused with an overflow.  A consecutive frame out of
 * sequence (one lost or repeated) ends the reception.  The sending side
 * keeps the receiver's STmin between consecutive frames (0xF1..0xF9, 100 to
 * 900 us, is 1 ms here; a reserved value is 127 ms), stops after each block
 * for the next flow control, accepts up to max_wait wait frames in a row and
 * gives up on an overflow.
 *
 * Timeouts (ms; a transfer fails when the time is past its deadline, so at
 * the deadline itself it lives): N_As, a frame due to be sent that nobody
 * took; N_Bs, the flow control awaited after a first frame or a block; N_Cr,
 * the next consecutive frame awaited after the flow control was taken or a
 * consecutive frame came.
 *
 * OBD-II (ISO 15765-4): vexa_isotp_listen_obd makes a context take
 * transfers from every ECU response identifier (0x7E8..0x7EF; 0x18DAF1xx)
 * without an open channel: the channel opens on its first frame, with the
 * ECU's physical request identifier (0x7E0..0x7E7; 0x18DAxxF1) for the flow
 * control.  A functional request (0x7DF, 0x18DB33F1) is a single frame and
 * needs no channel.
 *
 * Threads: a context is used by one thread at a time.
 */
#define VEXA_ISOTP_MAX_MESSAGE 4095
#define VEXA_ISOTP_MAX_CHANNELS 16
#define VEXA_ISOTP_OBD_FUNCTIONAL_11 0x7DFu
#define VEXA_ISOTP_OBD_FUNCTIONAL_29 0x18DB33F1u

/* One classic CAN frame. */
typedef struct vexa_isotp_frame {
    uint32_t id;       /* 11 or 29 bits */
    uint8_t extended;  /* 1: 29-bit identifier */
    uint8_t len;       /* 0..8 */
    uint8_t data[8];
} vexa_isotp_frame;

/* The settings of a context.  The defaults (vexa_isotp_options_default):
 * block size 0 (the sender need not stop), STmin 0, padding on with 0xCC
 * (ISO 15765-4 wants every diagnostic frame 8 bytes long; 0xCC is what
 * Linux's can-isotp pads with), N_As = N_Bs = N_Cr = 1000 ms, 10 wait
 * frames in a row. */
typedef struct vexa_isotp_options {
    uint8_t block_size;  /* of the flow control sent: frames per block, 0 no limit */
    uint8_t st_min;      /* of the flow control sent, coded as on the bus */
    uint8_t padding;     /* 1: frames sent are filled to 8 bytes with pad_byte; 0: only what they carry */
    uint8_t pad_byte;
    uint8_t max_wait;    /* wait frames accepted in a row (N_WFTmax) */
    uint16_t n_as_ms;
    uint16_t n_bs_ms;
    uint16_t n_cr_ms;
} vexa_isotp_options;

/* One whole message received. */
typedef struct vexa_isotp_message {
    uint32_t rx_id;       /* the identifier it came on */
    uint32_t tx_id;       /* the channel's identifier for sending back */
    uint8_t extended;
    uint16_t len;         /* 1..4095 */
    uint64_t time_ms;     /* the time given with its last frame */
    const uint8_t *data;  /* inside the context: valid until the channel's next reception begins */
} vexa_isotp_message;

/* The state of a channel's sending side. */
enum {
    VEXA_ISOTP_TX_IDLE = 0,      /* nothing sent yet, or the last message went out whole */
    VEXA_ISOTP_TX_BUSY = 1,      /* a message is going out */
    VEXA_ISOTP_TX_TIMEOUT = 2,   /* the last one failed: N_As or N_Bs passed */
    VEXA_ISOTP_TX_OVERFLOW = 3,  /* the receiver refused it (flow control overflow) */
    VEXA_ISOTP_TX_WAITS = 4,     /* more wait frames than max_wait */
    VEXA_ISOTP_TX_INVALID = 5    /* a flow control of an unknown status */
};

typedef struct vexa_isotp_stats {
    uint32_t frames;           /* fed */
    uint32_t messages;         /* received whole */
    uint32_t sent;             /* messages sent whole */
    uint32_t rx_timeouts;      /* receptions dropped for N_Cr (or their flow control for N_As) */
    uint32_t tx_failed;        /* sends that failed (any state 2..5) */
    uint32_t sequence_errors;  /* receptions dropped for a consecutive frame out of sequence */
    uint32_t overflows;        /* first frames refused as too long */
    uint32_t interrupted;      /* receptions replaced by a new single or first frame */
    uint32_t ignored;          /* frames of no channel, stray or malformed */
} vexa_isotp_stats;

typedef struct vexa_isotp vexa_isotp; /* an ISO-TP context */

VEXA_VEHICLE_API void vexa_isotp_options_default(vexa_isotp_options *options);
/* A context with the options given (NULL: the defaults); its storage is
 * allocated here once.  NULL when the memory is not there. */
VEXA_VEHICLE_API vexa_isotp *vexa_isotp_create(const vexa_isotp_options *options);
VEXA_VEHICLE_API void vexa_isotp_destroy(vexa_isotp *tp);
/* Closes every channel, ends every transfer and clears the counters. */
VEXA_VEHICLE_API void vexa_isotp_reset(vexa_isotp *tp);
/* Opens the channel sending on tx_id and receiving on rx_id (0 if the
 * context already has it).  -1 for NULL or when all channels are taken. */
VEXA_VEHICLE_API int vexa_isotp_open(vexa_isotp *tp, uint32_t tx_id, uint32_t rx_id, uint8_t extended);
/* Opens channels on the first frames from OBD-II response identifiers (on:
 * 1) or stops doing so (0).  -1 for NULL. */
VEXA_VEHICLE_API int vexa_isotp_listen_obd(vexa_isotp *tp, int on);
/* The physical request identifier of an OBD-II response identifier
 * (0x7E8 -> 0x7E0, 0x18DAF110 -> 0x18DA10F1), 0 for any other. */
VEXA_VEHICLE_API uint32_t vexa_isotp_obd_request_id(uint32_t response_id, uint8_t extended);
/* Starts sending `len` bytes (1..4095) on the channel of tx_id; a single
 * frame (up to 7 bytes) also goes out on an identifier of no channel, such
 * as a functional request (up to 8 such frames wait to be taken).  0 when
 * started, -1 for a NULL argument, a bad length, a longer message without a
 * channel, a channel still busy or 8 single frames waiting. */
VEXA_VEHICLE_API int vexa_isotp_send(vexa_isotp *tp, uint32_t tx_id, uint8_t extended, const uint8_t *data,
                                     size_t len, uint64_t now_ms);
/* The channel's sending state (VEXA_ISOTP_TX_...), -1 for NULL or no such channel. */
VEXA_VEHICLE_API int vexa_isotp_tx_state(const vexa_isotp *tp, uint32_t tx_id, uint8_t extended);
/* Feeds one received CAN frame.  1 with *out filled when it completes a
 * message, 0 otherwise, -1 for a NULL argument.  Timeouts are checked
 * against now_ms first. */
VEXA_VEHICLE_API int vexa_isotp_feed(vexa_isotp *tp, const vexa_isotp_frame *frame, uint64_t now_ms,
                                     vexa_isotp_message *out);
/* The next frame due at now_ms, 1 with *out filled (send it now), 0 when
 * none is due.  Timeouts are checked first. */
VEXA_VEHICLE_API int vexa_isotp_take(vexa_isotp *tp, uint64_t now_ms, vexa_isotp_frame *out);
/* Ends the transfers whose timeout passed at now_ms; returns how many, -1 for NULL. */
VEXA_VEHICLE_API int vexa_isotp_poll(vexa_isotp *tp, uint64_t now_ms);
/* The earliest time at which a frame becomes due or a timeout passes
 * (UINT64_MAX: none), for the caller's wait. */
VEXA_VEHICLE_API uint64_t vexa_isotp_deadline(const vexa_isotp *tp);
VEXA_VEHICLE_API int vexa_isotp_stats_get(const vexa_isotp *tp, vexa_isotp_stats *stats);

/* A CAN frame to and from the board's raw CAN record: info[0] 1 for a
 * 29-bit identifier, info[2] the length (as the board hands frames over and
 * takes them with vexa_can_sdk_write_raw_data).  0, or -1 for NULL. */
VEXA_VEHICLE_API int vexa_isotp_frame_from_can(const vexa_can_sdk_can_msg *msg, vexa_isotp_frame *out);
VEXA_VEHICLE_API int vexa_isotp_frame_to_can(const vexa_isotp_frame *frame, vexa_can_sdk_can_msg *out);

/* ------------------------------------------------------------------------ */
/* OBD-II and UDS diagnostics over ISO-TP                                    */
/* ------------------------------------------------------------------------ */

/* What a diagnostic response says about the request of service `sid`. */
enum {
    VEXA_DIAG_OTHER = 0,     /* not an answer to that service */
    VEXA_DIAG_POSITIVE = 1,  /* sid + 0x40 */
    VEXA_DIAG_NEGATIVE = 2,  /* 0x7F sid NRC */
    VEXA_DIAG_PENDING = 3    /* 0x7F sid 0x78: the answer comes later, wait on (P2*) */
};
/* Classifies a response; *nrc (when not NULL) gets the negative response
 * code of a negative or pending one. */
VEXA_VEHICLE_API int vexa_diag_response_kind(const uint8_t *data, size_t len, uint8_t sid, uint8_t *nrc);
/* The ISO 14229 name of a negative response code ("serviceNotSupported",
 * "requestCorrectlyReceivedResponsePending", ...); "ISOSAEReserved" for one
 * not defined, "vehicleManufacturerSpecific" for 0xF0..0xFE. */
VEXA_VEHICLE_API const char *vexa_diag_nrc_name(uint8_t nrc);

/* Time the tester waits for an answer (P2) and, after a response pending,
 * for the next (P2*), ISO 15765-4 / ISO 14229-2. */
#define VEXA_DIAG_P2_MS 50
#define VEXA_DIAG_P2_STAR_MS 5000

/*
 * A diagnostic request and its replies over an ISO-TP context of its own,
 * clock-free like the context: one request at a time, to an ECU's physical
 * identifier or to the functional one (every ECU; replies from each kept
 * apart by identifier).  The caller pumps frames as for vexa_isotp and
 * takes each final reply (positive or negative) from vexa_diag_feed until
 * vexa_diag_done.  A response pending (0x7F sid 0x78) is no final reply:
 * it extends the wait to VEXA_DIAG_P2_STAR_MS from its arrival.  A
 * physical request is done with the final reply of its ECU; a functional
 * one when its wait is over and no reply is still coming in.
 */
typedef struct vexa_diag vexa_diag;
typedef struct vexa_diag_reply {
    uint32_t rx_id;       /* the ECU's response identifier */
    uint8_t extended;
    uint8_t kind;         /* VEXA_DIAG_POSITIVE or VEXA_DIAG_NEGATIVE */
    uint8_t nrc;          /* of a negative reply */
    uint16_t len;
    const uint8_t *data;  /* the whole response, service byte first; valid until the next feed */
} vexa_diag_reply;
/* NULL options: the ISO-TP defaults.  NULL when the memory is not there. */
VEXA_VEHICLE_API vexa_diag *vexa_diag_create(const vexa_isotp_options *options);
VEXA_VEHICLE_API void vexa_diag_destroy(vexa_diag *d);
/* Starts a request of `len` bytes to `to` (0x7DF or 0x18DB33F1: every ECU).
 * `from` is the ECU's response identifier of a physical request; 0 takes
 * the OBD-II one (0x7E0 -> 0x7E8, 0x18DA10F1 -> 0x18DAF110).  `wait_ms` is
 * how long replies are awaited (P2; the tester's link adds its delay, so
 * more than VEXA_DIAG_P2_MS is usual).  A request still running is
 * abandoned.  0, or -1 for a NULL argument, a bad length or no `from`. */
VEXA_VEHICLE_API int vexa_diag_request(vexa_diag *d, uint32_t to, uint32_t from, uint8_t extended,
                                       const uint8_t *request, size_t len, uint32_t wait_ms, uint64_t now_ms);
/* Feeds a received CAN frame: 1 with *out filled for a final reply, 0 otherwise, -1 for NULL. */
VEXA_VEHICLE_API int vexa_diag_feed(vexa_diag *d, const vexa_isotp_frame *frame, uint64_t now_ms,
                                    vexa_diag_reply *out);
/* The next frame to send (1), or 0. */
VEXA_VEHICLE_API int vexa_diag_take(vexa_diag *d, uint64_t now_ms, vexa_isotp_frame *out);
/* 1 once the request is over (also when its sending failed), 0 while it runs, -1 for NULL. */
VEXA_VEHICLE_API int vexa_diag_done(vexa_diag *d, uint64_t now_ms);
/* When to come back at the latest (a frame due, a timeout, the end of the wait). */
VEXA_VEHICLE_API uint64_t vexa_diag_deadline(const vexa_diag *d);

/* An OBD-II trouble code as two bytes on the bus (J2012): bits 15-14 the
 * letter (0 P powertrain, 1 C chassis, 2 B body, 3 U network), bits 13-12
 * the first digit, then three hexadecimal digits.  Its text ("P0301") into
 * buf of at least 6 bytes; returns 5, or -1 for NULL or a smaller buf. */
VEXA_VEHICLE_API int vexa_obd_dtc_text(uint16_t code, char *buf, size_t size);
/* The code of a text such as "P0301" or "u3fff"; 0 with *code set, -1 when
 * it is no trouble code. */
VEXA_VEHICLE_API int vexa_obd_dtc_parse(const char *text, uint16_t *code);
/* The trouble codes of a response to service 03, 07 or 0A (0x43/0x47/0x4A,
 * the count, then two bytes a code).  Codes 0x0000 (padding) are left out.
 * Up to `max` into codes; returns the number in the response (which may
 * exceed max), -1 for NULL, a response of another service or one whose
 * length does not match its count. */
VEXA_VEHICLE_API int vexa_obd_decode_dtcs(const uint8_t *data, size_t len, uint16_t *codes, size_t max);

/* A service 01/02 PID of SAE J1979 with a linear scaling: the value of
 * its `bytes` data bytes (big-endian) times scale plus offset. */
typedef struct vexa_obd_pid {
    uint8_t pid;
    uint8_t bytes;      /* 1..4 */
    const char *name;   /* "engine speed" */
    const char *unit;   /* "rpm" */
    double scale;
    double offset;
} vexa_obd_pid;
/* The PID's row, or NULL for one not in the table. */
VEXA_VEHICLE_API const vexa_obd_pid *vexa_obd_pid_find(uint8_t pid);
/* Its value from `len` data bytes: 0, or -1 for NULL or too few bytes. */
VEXA_VEHICLE_API int vexa_obd_pid_value(const vexa_obd_pid *pid, const uint8_t *data, size_t len, double *value);

/* The readiness monitors of service 01 PID 01 (data bytes A B C D). */
#define VEXA_OBD_MONITORS 11
typedef struct vexa_obd_monitor {
    const char *name;   /* "misfire", "catalyst", "EGR/VVT system", ... */
    uint8_t supported;
    uint8_t complete;   /* 1: ready (its test ran); only meaningful when supported */
} vexa_obd_monitor;
typedef struct vexa_obd_readiness {
    uint8_t mil;                  /* malfunction indicator lamp on */
    uint8_t dtc_count;            /* confirmed emissions-related codes, 0..127 */
    uint8_t compression_ignition; /* 1: diesel monitors, 0: spark ignition */
    uint8_t count;                /* monitors below: 3 common, then 8 of the ignition type */
    vexa_obd_monitor monitors[VEXA_OBD_MONITORS];
} vexa_obd_readiness;
/* Decodes A..D of PID 01 (len at least 4); 0, or -1 for NULL or short data. */
VEXA_VEHICLE_API int vexa_obd_decode_readiness(const uint8_t *data, size_t len, vexa_obd_readiness *out);


/* ------------------------------------------------------------------------ */
/* A node on the bus: address claim, transfers sent and answered, requests   */
/* ------------------------------------------------------------------------ */

/* Parameter groups of network management, acknowledgement and diagnostics. */
#define VEXA_VEHICLE_PGN_ADDRESS_CLAIMED 0xEE00u /* 60928 */
#define VEXA_VEHICLE_PGN_ACKNOWLEDGEMENT 0xE800u /* 59392 */
#define VEXA_VEHICLE_PGN_DM2 0xFECBu             /* 65227: previously active trouble codes */
#define VEXA_VEHICLE_PGN_DM3 0xFECCu             /* 65228: clear previously active codes */
#define VEXA_VEHICLE_PGN_DM5 0xFECEu             /* 65230: diagnostic readiness */
#define VEXA_VEHICLE_PGN_DM11 0xFED3u            /* 65235: clear active codes */

/* The null address: the source of a "cannot claim" message. */
#define VEXA_VEHICLE_NULL_ADDRESS 0xFE
/* A node's wait after its claim before it sends anything else (J1939-81). */
#define VEXA_VEHICLE_CLAIM_MS 250
/* Gap between the packets of a broadcast transfer the node sends (J1939-21:
 * 50 to 200 ms). */
#define VEXA_VEHICLE_BAM_GAP_MS 50
/* Packets the node takes per clear to send when it receives a transfer. */
#define VEXA_VEHICLE_WINDOW 16
/* Other nodes a node keeps in its table of claims. */
#define VEXA_VEHICLE_MAX_PEERS 254

/* The fields of a 64-bit NAME (J1939-81), least significant first. */
typedef struct vexa_vehicle_name_fields {
    uint32_t identity_number;          /* 21 bits: bits 0-20 */
    uint16_t manufacturer_code;        /* 11 bits: 21-31 */
    uint8_t ecu_instance;              /* 3 bits: 32-34 */
    uint8_t function_instance;         /* 5 bits: 35-39 */
    uint8_t function;                  /* 8 bits: 40-47 (bit 48 is reserved, 0) */
    uint8_t vehicle_system;            /* 7 bits: 49-55 */
    uint8_t vehicle_system_instance;   /* 4 bits: 56-59 */
    uint8_t industry_group;            /* 3 bits: 60-62 */
    uint8_t arbitrary_address_capable; /* 1 bit: 63 */
} vexa_vehicle_name_fields;

/* The NAME of `fields` (each field cut to its width); 0 for NULL. */
VEXA_VEHICLE_API uint64_t vexa_vehicle_name_make(const vexa_vehicle_name_fields *fields);
/* The fields of `name`; -1 for a NULL out. */
VEXA_VEHICLE_API int vexa_vehicle_name_split(uint64_t name, vexa_vehicle_name_fields *out);

/* A node's address claim. */
enum {
    VEXA_VEHICLE_CLAIM_IDLE = 0,     /* not started */
    VEXA_VEHICLE_CLAIM_PENDING = 1,  /* claimed, the 250 ms have not passed */
    VEXA_VEHICLE_CLAIM_CLAIMED = 2,  /* the address is the node's */
    VEXA_VEHICLE_CLAIM_CANNOT = 3    /* no address left: "cannot claim" sent from 254 */
};

/* The state of the transfer a node sends. */
enum {
    VEXA_VEHICLE_TX_IDLE = 0,       /* none sent yet */
    VEXA_VEHICLE_TX_RUNNING = 1,
    VEXA_VEHICLE_TX_DONE = 2,       /* broadcast sent whole, or acknowledged by end of message */
    VEXA_VEHICLE_TX_ABORTED = 3,    /* the receiver aborted (reason in abort_reason); reason 2 when
                                       the node lost its address to another's claim */
    VEXA_VEHICLE_TX_TIMED_OUT = 4   /* the receiver stayed silent past T3 or T4; the node aborted (reason 3) */
};

/* Connection abort reasons (J1939-21) that a node sends or reports. */
enum {
    VEXA_VEHICLE_ABORT_BUSY = 1,            /* already in a session with that node */
    VEXA_VEHICLE_ABORT_RESOURCES = 2,       /* no room for another transfer */
    VEXA_VEHICLE_ABORT_TIMEOUT = 3,
    VEXA_VEHICLE_ABORT_CTS_WHILE_SENDING = 4,
    VEXA_VEHICLE_ABORT_BAD_SEQUENCE = 7,
    VEXA_VEHICLE_ABORT_TOO_LONG = 9         /* message size above 1785 bytes */
};

/* How the node is set up.  It claims `preferred` first; when it loses that
 * address and its NAME is arbitrary-address capable (bit 63), it tries the
 * free addresses from `first` to `last` in turn. */
typedef struct vexa_vehicle_node_config {
    uint64_t name;
    uint8_t port;       /* the CAN port it lives on (1 or 2); frames of the other port are only listened to */
    uint8_t preferred;  /* 0..253 */
    uint8_t first;      /* the range of further addresses; first > last: none */
    uint8_t last;
} vexa_vehicle_node_config;

/* What the node knows of the transfer it sends. */
typedef struct vexa_vehicle_tx_status {
    uint8_t state;         /* VEXA_VEHICLE_TX_ */
    uint8_t abort_reason;  /* for TX_ABORTED and TX_TIMED_OUT */
    uint8_t destination;
    uint32_t pgn;
    uint16_t size;
    uint8_t packets_sent;  /* data packets handed out, repeats included */
} vexa_vehicle_tx_status;

/* Another node, as its last claim named it. */
typedef struct vexa_vehicle_peer {
    uint8_t address;
    uint8_t port;
    uint64_t name;
    uint64_t time_ms;  /* of its last claim */
} vexa_vehicle_peer;

/* An acknowledgement (PGN 59392) as J1939-21 lays it out. */
enum {
    VEXA_VEHICLE_ACK = 0,
    VEXA_VEHICLE_NACK = 1,
    VEXA_VEHICLE_ACCESS_DENIED = 2,
    VEXA_VEHICLE_CANNOT_RESPOND = 3
};
typedef struct vexa_vehicle_ack {
    uint8_t control;        /* VEXA_VEHICLE_ACK ... */
    uint8_t group_function; /* byte 2 */
    uint8_t address;        /* byte 5: the node that asked */
    uint32_t pgn;           /* bytes 6-8: the group asked for */
} vexa_vehicle_ack;

/* The acknowledgement in `len` bytes (at least 8); -1 for NULL or short. */
VEXA_VEHICLE_API int vexa_vehicle_decode_ack(const uint8_t *data, size_t len, vexa_vehicle_ack *out);

/* DM5, diagnostic readiness 1 (J1939-73). */
typedef struct vexa_vehicle_dm5 {
    uint8_t active_codes;      /* byte 1: count of active trouble codes (0xFF n/a) */
    uint8_t previous_codes;    /* byte 2: count of previously active codes */
    uint8_t obd_compliance;    /* byte 3 */
    uint8_t monitors[5];       /* bytes 4-8 as sent: continuous and non-continuous monitors
                                  supported and their status */
} vexa_vehicle_dm5;

/* DM5 from `len` bytes (at least 8); -1 for NULL or short. */
VEXA_VEHICLE_API int vexa_vehicle_decode_dm5(const uint8_t *data, size_t len, vexa_vehicle_dm5 *out);

typedef struct vexa_vehicle_node vexa_vehicle_node; /* a node: claim, transfers, listener */

/*
 * A node on the bus, in fixed storage allocated here.  Like the reassembly
 * context it has no threads and reads no clock: feed it every record read
 * (both ports), poll it when nothing comes, and send what it hands out.
 *
 *   vexa_vehicle_node_start(n, now);
 *   for (;;) {
 *       read a record; vexa_vehicle_node_feed(n, port, &rec, now, &m) ...
 *       while (vexa_vehicle_node_take(n, now, &tx) == 1) vexa_can_sdk_j1939_write(&h, tx);
 *       sleep until a record comes or vexa_vehicle_node_deadline(n) ...
 *   }
 *
 * The node keeps the listener's reassembly for everything it hears.  A
 * request to send addressed to its own address is answered: clear-to-send
 * windows of VEXA_VEHICLE_WINDOW packets (fewer when the sender asks for
 * fewer), the end-of-message acknowledgement, and an abort for what it
 * cannot take (reason 9 for a size above 1785, 2 when it has no room, 7 for
 * a packet out of sequence, 3 when the sender stays silent past T1 or T2).
 * The frames it hands out are fed to its own reassembly as sent.  Only an
 * address it owns is answered for: not in the wait after its claim, and
 * nothing more once another node took it (what it was sending then ends,
 * VEXA_VEHICLE_TX_ABORTED with reason 2, and no abort goes out).
 *
 * NULL for a NULL config, a port other than 1 or 2, a preferred address
 * above 253, or no memory.
 */
VEXA_VEHICLE_API vexa_vehicle_node *vexa_vehicle_node_create(const vexa_vehicle_node_config *config);
VEXA_VEHICLE_API void vexa_vehicle_node_destroy(vexa_vehicle_node *node);

/* Sends the claim of the preferred address (J1939-81): the node owns it
 * VEXA_VEHICLE_CLAIM_MS later unless a node of a lower NAME claims it.  On
 * a claim of its address by a lower NAME it moves to the next free address
 * of its range, or sends "cannot claim" when none is left; to a higher NAME
 * it answers with its own claim.  A request for Address Claimed, global or
 * to it, is answered with its claim (or "cannot claim").  0, or -1 for
 * NULL. */
VEXA_VEHICLE_API int vexa_vehicle_node_start(vexa_vehicle_node *node, uint64_t now_ms);

/* Feeds one record read from `port`, as vexa_vehicle_rx_feed does (the
 * frames the node hands out need not be fed: it knows them).  Returns 1
 * with *out filled when it completes a message (claims and requests are
 * messages as well), 0 otherwise, -1 for a NULL argument. */
VEXA_VEHICLE_API int vexa_vehicle_node_feed(vexa_vehicle_node *node, uint8_t port,
                                            const vexa_can_sdk_j1939_msg *frame, uint64_t now_ms,
                                            vexa_vehicle_message *out);
/* Runs the timeouts at now_ms when nothing was fed.  0, or -1 for NULL. */
VEXA_VEHICLE_API int vexa_vehicle_node_poll(vexa_vehicle_node *node, uint64_t now_ms);
/* The next frame due by now_ms, ready for vexa_can_sdk_j1939_write (prefix
 * the node's port): 1 with *out filled, 0 when none is due, -1 for NULL.
 * Call it until it gives 0 after each feed and poll. */
VEXA_VEHICLE_API int vexa_vehicle_node_take(vexa_vehicle_node *node, uint64_t now_ms,
                                            vexa_can_sdk_j1939_tx_msg *out);
/* The earliest time at which the node has something to do (a frame due, a
 * timeout, the end of the claim's wait); UINT64_MAX when nothing; 0 for
 * NULL. */
VEXA_VEHICLE_API uint64_t vexa_vehicle_node_deadline(const vexa_vehicle_node *node);

/* VEXA_VEHICLE_CLAIM_ and the address it claimed (254 when it cannot
 * claim); -1 for NULL. */
VEXA_VEHICLE_API int vexa_vehicle_node_state(const vexa_vehicle_node *node, uint8_t *address);

/*
 * Sends a message of `len` bytes (0..1785) of `pgn` with `priority` (0..7)
 * to `destination` from the node's claimed address: one frame for up to 8
 * bytes, else a broadcast transfer when destination is
 * VEXA_VEHICLE_GLOBAL (packets VEXA_VEHICLE_BAM_GAP_MS apart), else a
 * connection-mode transfer to destination (request to send, the packets of
 * each clear to send, holds, its end of message or abort; the node aborts
 * with reason 3 when the receiver is silent past T3 after the request or a
 * window, or T4 after a hold).  The data are copied.  Returns 0 when
 * started, -1 for NULL data with len above 0, a len above 1785, a pgn above
 * 0x3FFFF or a priority above 7; -2 while a transfer it sends runs; -3
 * while the node has no address of its own.  A PDU 2 group of up to 8
 * bytes goes to all, as its identifier has no destination; a longer one
 * goes to `destination` by connection mode, as a PDU 1 group does. 
 */
VEXA_VEHICLE_API int vexa_vehicle_node_send(vexa_vehicle_node *node, uint32_t pgn, uint8_t priority,
                                            uint8_t destination, const uint8_t *data, size_t len,
                                            uint64_t now_ms);
/* The request for `pgn` to `destination` from the node's address, as
 * vexa_vehicle_build_request builds it; 0, -1 as build_request, -3 without
 * an address. */
VEXA_VEHICLE_API int vexa_vehicle_node_request(vexa_vehicle_node *node, uint32_t pgn, uint8_t destination,
                                               uint64_t now_ms);
/* The last transfer the node sent; -1 for a NULL argument. */
VEXA_VEHICLE_API int vexa_vehicle_node_tx_status(const vexa_vehicle_node *node, vexa_vehicle_tx_status *status);

/* The other nodes that claimed an address, by address: up to `max` into
 * peers.  Returns how many there are, or -1 for NULL node, or NULL peers
 * with max above 0.  A "cannot claim" removes its NAME from the table. */
VEXA_VEHICLE_API int vexa_vehicle_node_peers(const vexa_vehicle_node *node, vexa_vehicle_peer *peers, size_t max);
/* The reassembly counters of the node's listener; -1 for NULL. */
VEXA_VEHICLE_API int vexa_vehicle_node_rx_stats(const vexa_vehicle_node *node, vexa_vehicle_rx_stats *stats);

/* Batch decoding                                                            */
/* ------------------------------------------------------------------------ */

/* One single-frame message of a batch: its PGN and up to 8 data bytes. */
typedef struct vexa_vehicle_frame {
    uint32_t pgn;
    uint8_t len;      /* data bytes, 0..8 (above 8 reads as 8) */
    uint8_t data[8];
} vexa_vehicle_frame;

/* One decoded parameter of a batch: what vexa_vehicle_decode gives for it,
 * with the frame and the table entry it belongs to, and its text as
 * vexa_vehicle_value_format writes it. */
typedef struct vexa_vehicle_batch_value {
    uint32_t frame;        /* index of its frame in the batch */
    uint16_t param;        /* its parameter: vexa_vehicle_param_at(param) */
    uint8_t status;        /* VEXA_VEHICLE_VALID ... */
    uint8_t text_len;      /* length of its text (no NUL after it) ... */
    uint32_t raw;
    uint32_t text_offset;  /* ... which starts at text[text_offset] */
    double value;          /* raw * resolution + offset; only meaningful when VALID */
} vexa_vehicle_batch_value;

/*
 * Decodes every table parameter of `count` frames in one call, as
 * vexa_vehicle_decode would frame by frame, into out[0..n-1] in frame order
 * and, within a frame, in table order, and writes each value's text (as
 * vexa_vehicle_value_format gives it: "1726.125 rpm", "not available", the
 * text of a text parameter) into `text`, one after the other without NULs.
 * A frame's values are written all or none: decoding stops before the
 * first frame whose values or texts no longer fit in `max` values and
 * `text_size` bytes (64 bytes a value always suffice).  *frames_done (when
 * not NULL) receives the number of frames decoded, so that a caller goes on
 * from there.  Frames of PGNs not in the table give no values.  Returns n,
 * or -1 for a NULL frames with count above 0, a NULL out with max above 0
 * or a NULL text with max above 0.  No state, no allocation:
 * callable from any thread.
 */
VEXA_VEHICLE_API int vexa_vehicle_decode_batch(const vexa_vehicle_frame *frames, size_t count,
                                               vexa_vehicle_batch_value *out, size_t max, char *text,
                                               size_t text_size, size_t *frames_done);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_VEHICLE_H */
