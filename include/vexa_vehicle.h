/*
 * vexa_vehicle.h - vehicle data from J1939 messages: the transport protocol
 * (receiving side), active diagnostic trouble codes (DM1) and parameters in
 * engineering units.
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
 * Threads: a reassembly context is used by one thread at a time; different
 * contexts are independent.  The decoders and the parameter table may be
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
