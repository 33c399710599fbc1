/*
 * vexa_can_sdk.h - host library for the Vexa vehicle-interface board.
 *
 * The board is reached over a serial link (one channel of a USB-to-UART
 * bridge).  Host and board exchange fixed-size frames: a short frame of
 * 21 bytes and a long frame of 27 bytes, each opened by 0x10 0x02, closed
 * by 0x10 0x03 and carrying a type byte at offset 2.
 *
 * Two export families:
 *   vexa_can_sdk_*  take an explicit connection record owned by the caller;
 *   KQ_VC_*         drive one process-wide connection.
 *
 * Results: 0 on success and -1 on failure unless a function says otherwise.
 * A null argument or a closed connection gives -1 with nothing sent.
 *
 * Console output: messages go to standard output and are printed only while
 * g_quiet_print_flag is 0.  The library never writes that flag; the
 * application does.
 *
 * Threads: each open connection runs four worker threads of its own.  Any
 * number of application threads may call data reads and commands on an open
 * connection, but replies carry nothing that ties them to their command:
 * two threads waiting on the same kind of reply (or on acknowledgements)
 * can take each other's answers.  vexa_can_sdk_init and vexa_can_sdk_deinit
 * must not run while another call uses the same record.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef VEXA_CAN_SDK_H
#define VEXA_CAN_SDK_H

#include <stddef.h>
#include <stdint.h>
#include <pthread.h>

#if defined(_WIN32)
#  if defined(VEXA_CAN_SDK_BUILDING)
#    define VEXA_CAN_SDK_API __declspec(dllexport)
#  else
#    define VEXA_CAN_SDK_API __declspec(dllimport)
#  endif
#else
#  define VEXA_CAN_SDK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Ring buffer                                                               */
/* ------------------------------------------------------------------------ */

/*
 * A fixed-capacity byte FIFO with its own mutex.  It moves bytes, not
 * frames: callers keep frames aligned by always adding and removing whole
 * frames of one size.  One thread may add while one other thread removes.
 * `available` tells an empty buffer (== capacity) from a full one (== 0).
 */
typedef struct vexa_can_sdk_rb {
    size_t capacity;         /* size of the storage block in bytes */
    size_t available;        /* free bytes */
    uint8_t *read_ptr;       /* oldest stored byte */
    uint8_t *write_ptr;      /* where the next byte goes */
    uint8_t *buffer;         /* storage block, owned by the record */
    pthread_mutex_t mutex;   /* guards the fields above and the storage */
} vexa_can_sdk_rb;

/* 0 on success; -1 for a null rb, a failed allocation or mutex creation. */
VEXA_CAN_SDK_API int vexa_can_sdk_rb_init(vexa_can_sdk_rb *rb, size_t size);
/* Releases the storage; afterwards the record reads as empty and must be
 * initialised again before it is used.  Does nothing for a null rb. */
VEXA_CAN_SDK_API void vexa_can_sdk_rb_free(vexa_can_sdk_rb *rb);
/* The counting operations return (size_t)-1 for a null argument. */
VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_available(vexa_can_sdk_rb *rb);
VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_size(vexa_can_sdk_rb *rb);
/* Stores up to len bytes (as many as fit) and returns how many. */
VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_add(vexa_can_sdk_rb *rb, const uint8_t *data, size_t len);
/* Drops up to len bytes from the front and returns how many. */
VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_delete(vexa_can_sdk_rb *rb, size_t len);
/* Copies up to count bytes from the front without removing them. */
VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_peek(vexa_can_sdk_rb *rb, uint8_t *buf, size_t count);
/* Copies up to count bytes from the front and removes them. */
VEXA_CAN_SDK_API size_t vexa_can_sdk_rb_pop(vexa_can_sdk_rb *rb, uint8_t *buf, size_t count);

/* ------------------------------------------------------------------------ */
/* Ring-buffer slots and packet counters of a connection                     */
/* ------------------------------------------------------------------------ */

/* Slot numbers of vexa_can_sdk_handle.rb.  Base capacity 113400 bytes
 * (5400 short or 4200 long frames) or 567 bytes (27 short or 21 long),
 * times the multiplier given to vexa_can_sdk_init. */
enum {
    rb_idx_received = 0,                          /* short intake */
    rb_idx_j1939_data = 1,
    rb_idx_j1939_data_can2 = 2,
    rb_idx_firmware_version = 3,
    rb_idx_ack = 4,
    rb_idx_filter_configuration = 5,
    rb_idx_raw_can_data = 6,
    rb_idx_uart_canbaudrate = 7,
    rb_idx_obd2_data = 8,
    rb_idx_j1939_filter_counts = 9,
    rb_idx_j1939_filter_mode_configurations = 10,
    rb_idx_j1708_data = 11,
    rb_idx_j1708_21_data = 12,
    rb_idx_j1708_filter_counts = 13,
    rb_idx_j1708_filter = 14,
    rb_idx_j1708_21_filter_counts = 15,
    rb_idx_j1708_21_filter = 16,
    rb_idx_j1708_ack = 17,
    rb_idx_acc_data = 18,
    rb_idx_acc_int_threshold_and_duration_data = 19,
    rb_idx_sensor_read_data = 20,
    rb_idx_acc_register_data = 21,
    rb_idx_gyro_data = 22,
    rb_idx_gyro_threshold_data = 23,
    rb_idx_gyro_duration_data = 24,
    rb_idx_gyro_register_data = 25,
    rb_idx_msgq_21 = 26,
    rb_idx_msgq_27 = 27,
    rb_idx_acc_set_ack = 28,
    rb_idx_acc_get_ack = 29,
    rb_idx_get_sku = 30,
    rb_idx_adr_err = 31,
    rb_idx_get_f_b_algor = 32,
    rb_idx_received_long = 33,                    /* long intake */
    rb_idx_max = 34
};

/* Indices of vexa_can_sdk_handle.pkt_cnt. */
enum {
    cnt_pkt_idx_firmware_version = 0,
    cnt_pkt_idx_ack = 1,
    cnt_pkt_idx_filter_configuration = 2,
    cnt_pkt_idx_raw_can_data = 3,
    cnt_pkt_idx_dropped_bytes = 4,
    cnt_pkt_idx_request_err_ack = 5,
    cnt_pkt_idx_obd2_data = 6,
    cnt_pkt_idx_j1939_data = 7,
    cnt_pkt_idx_j1939_filter_counts = 8,
    cnt_pkt_idx_j1939_filter_mode_configurations = 9,
    cnt_pkt_idx_j1708_data = 10,
    cnt_pkt_idx_j1708_21_data = 11,
    cnt_pkt_idx_j1708_filter_counts = 12,
    cnt_pkt_idx_j1708_filter = 13,
    cnt_pkt_idx_j1708_ack = 14,
    cnt_pkt_idx_acc_data = 15,
    cnt_pkt_idx_acc_int_threshold_and_duration_data = 16,
    cnt_pkt_idx_sensor_read_data = 17,
    cnt_pkt_idx_sensor_interrupt_and_trigger_data = 18,
    cnt_pkt_idx_acc_register_data = 19,
    cnt_pkt_idx_gyro_data = 20,
    cnt_pkt_idx_gyro_threshold_data = 21,
    cnt_pkt_idx_gyro_duration_data = 22,
    cnt_pkt_idx_gyro_register_data = 23,
    cnt_pkt_idx_msgq_21 = 24,
    cnt_pkt_idx_msgq_27 = 25,
    cnt_pkt_idx_uart_canbaudrate = 26,
    cnt_pkt_idx_accelerator_full_scale = 27,
    cnt_pkt_idx_accelerator_full_scale_get = 28,
    cnt_pkt_idx_max = 29
};

/* ------------------------------------------------------------------------ */
/* Connection record                                                         */
/* ------------------------------------------------------------------------ */

/*
 * One connection to a board.  The caller owns it and hands a zeroed record
 * (or one that vexa_can_sdk_deinit closed) to vexa_can_sdk_init.
 */
typedef struct vexa_can_sdk_handle {
    uint8_t is_open;                       /* 1 while open */
    pthread_t read_thread;
    pthread_t check_received_pkt_thread;
    pthread_t consume_pkt_thread;
    pthread_t send_msgq_thread;
    int32_t fd;                            /* Linux: descriptor; Windows: COM index */
    int32_t msgq_key;
    int32_t msgq_id;
    uint8_t current_mode;                  /* last mode set */
    int32_t consume_pkt;                   /* statistics mode: 0 off, 1 on */
    pthread_mutex_t lock;
    vexa_can_sdk_rb rb[34];                /* slots, indexed by rb_idx_* */
    int32_t j1939_filter_count;
    int32_t j1708_filter_count;
    int32_t pkt_cnt[29];                   /* indexed by cnt_pkt_idx_* */
} vexa_can_sdk_handle;

/* ------------------------------------------------------------------------ */
/* Exported flags                                                            */
/* ------------------------------------------------------------------------ */

/* Until this is 1, the only short frames delivered are firmware-version
 * replies (0xa1) and acknowledgements (0xa0); every other short frame is
 * counted as dropped.  KQ_VC_Init sets it; an application that opens its
 * connections with vexa_can_sdk_init sets it itself. */
VEXA_CAN_SDK_API extern uint8_t g_isReady;
/* Non-zero silences the library's standard-output messages. */
VEXA_CAN_SDK_API extern uint8_t g_quiet_print_flag;

/* ------------------------------------------------------------------------ */
/* Connection life                                                           */
/* ------------------------------------------------------------------------ */

/* Zeroes the library's own global connection record (also run at load). */
VEXA_CAN_SDK_API void vexa_can_sdk_library_init(void);
/*
 * Opens the serial device at `path` (Linux: a device node such as
 * /dev/ttyUSB0, with `speed` a termios code such as B115200; Windows: a name
 * such as COM5, with `speed` in bit/s), creates the 34 ring buffers scaled
 * by `multiplier` (1..18937) and starts the worker threads.
 * Returns 0, or -1 with a message.  A record that is already open is refused.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_init(vexa_can_sdk_handle *handle, const char *path,
                                       int32_t speed, int32_t multiplier);
/* Stops the workers, closes the device (Linux) and frees the buffers.
 * Returns -1 if the record was not open, else 0. */
VEXA_CAN_SDK_API int vexa_can_sdk_deinit(vexa_can_sdk_handle *handle);
/* Windows: closes the COM port named by `path`.  Linux: does nothing.
 * Returns 0. */
VEXA_CAN_SDK_API int vexa_can_sdk_close_port(const char *path);

/* ------------------------------------------------------------------------ */
/* Packet statistics                                                         */
/* ------------------------------------------------------------------------ */

/* 1 turns statistics mode on (a worker empties the slots and counts the
 * packets), 0 turns it off.  Any other non-zero value acts as 1. */
VEXA_CAN_SDK_API void vexa_can_sdk_set_consume_pkt(vexa_can_sdk_handle *handle, int32_t value);
/* Prints the packet counters as a 30-line report on standard output. */
VEXA_CAN_SDK_API void vexa_can_sdk_dump_pkt_cnt(vexa_can_sdk_handle *handle);

/* ------------------------------------------------------------------------ */
/* Command exchange and identity                                             */
/* ------------------------------------------------------------------------ */

/* Writes all `len` bytes to the device; 0 when every byte went out. */
VEXA_CAN_SDK_API int vexa_can_sdk_serial_write(vexa_can_sdk_handle *handle, const uint8_t *data,
                                               size_t len);
/* Firmware version: 5 bytes into `version`.  Waits up to about 4 s. */
VEXA_CAN_SDK_API int vexa_can_sdk_get_fw_ver(vexa_can_sdk_handle *handle, uint8_t selector,
                                             uint8_t *version);
/* UART/CAN speed report: 8 bytes into `report`.  Waits up to about 4 s.
 * Needs g_isReady. */
VEXA_CAN_SDK_API int vexa_can_sdk_get_uart_canbaudrate(vexa_can_sdk_handle *handle,
                                                       uint8_t *report);
/* SKU: 8 bytes into `sku`.  Waits up to about 2 s.  Needs g_isReady. */
VEXA_CAN_SDK_API int vexa_can_sdk_get_sku(vexa_can_sdk_handle *handle, uint8_t *sku);
/* Printable name ("B115200") of a speed value (Linux: termios code;
 * Windows: bit/s), or NULL.  The text is the library's and never freed. */
VEXA_CAN_SDK_API const char *vexa_can_sdk_get_baudrate_string(int speed);

#ifdef __cplusplus
}
#endif

#endif /* VEXA_CAN_SDK_H */
