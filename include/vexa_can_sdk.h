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
 * can take each other's answers.  vexa_can_sdk_deinit may run while other
 * threads call on the same record: calls that wait (for a reply, a frame, or
 * room to write) give up at once with -1, calls that come in while it runs
 * or after it get -1, and deinit frees nothing until the last call inside
 * the connection has left.  vexa_can_sdk_init must not run while another
 * call uses the record.  The record itself belongs to the application and
 * must outlive every call on it.
 *
 * Writes are bounded: when the device takes no more bytes (a board, bridge
 * or driver that stops reading), a write gives up after about 1 s and
 * fails, so that no call waits for ever on the line.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef VEXA_CAN_SDK_H
#define VEXA_CAN_SDK_H

#include <stddef.h>
#include <stdint.h>

/*
 * The thread ids and mutexes inside the records belong to the library's
 * POSIX threads: the system's on Linux, winpthreads' inside the Windows DLL
 * (MinGW applications see the same types through <pthread.h>).  Visual
 * Studio has no POSIX threads header: there the fields are integers of
 * winpthreads' sizes, so that the records have the DLL's layout (checked at
 * the end of this header).  Applications only carry these fields; they
 * never pass them to a threads library of their own.
 */
#if defined(_MSC_VER)
typedef uintptr_t vexa_can_sdk_thread_id; /* winpthreads' pthread_t */
typedef intptr_t vexa_can_sdk_mutex;      /* winpthreads' pthread_mutex_t */
#else
#include <pthread.h>
typedef pthread_t vexa_can_sdk_thread_id;
typedef pthread_mutex_t vexa_can_sdk_mutex;
#endif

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
    vexa_can_sdk_mutex mutex; /* guards the fields above and the storage */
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
    vexa_can_sdk_thread_id read_thread;
    vexa_can_sdk_thread_id check_received_pkt_thread;
    vexa_can_sdk_thread_id consume_pkt_thread;
    vexa_can_sdk_thread_id send_msgq_thread;
    int32_t fd;                            /* Linux: descriptor; Windows: COM index */
    int32_t msgq_key;
    int32_t msgq_id;
    uint8_t current_mode;                  /* last mode set */
    int32_t consume_pkt;                   /* statistics mode: 0 off, 1 on */
    vexa_can_sdk_mutex lock;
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

/* Zeroes the library's own global connection record (also run at load),
 * closing it first if it is open. */
VEXA_CAN_SDK_API void vexa_can_sdk_library_init(void);
/*
 * Opens the serial device at `path` (Linux: a device node such as
 * /dev/ttyUSB0, with `speed` a termios code such as B115200; Windows: a name
 * such as COM5, with `speed` in bit/s), creates the 34 ring buffers scaled
 * by `multiplier` (1..18937) and starts the worker threads.
 * Returns 0, or -1 with a message.  A record that is already open is refused.
 *
 * The device is opened for exclusive use: while a connection holds it, no
 * other connection of this or another program can open it (Linux: an
 * advisory lock, flock(LOCK_EX), which every program that uses this library
 * respects, and on a tty other than a pseudo-terminal also TIOCEXCL, which
 * turns away other programs' opens except root's; Windows: the COM port is
 * not shared).  Such an init fails as any failed open does ("open %s fail",
 * "open serial port fail") and leaves errno at EBUSY; a device that cannot
 * be opened for another reason leaves its own errno (ENOENT, EACCES ...).
 * On Windows, where the DLL's C runtime may not be the application's,
 * GetLastError() then also gives ERROR_SHARING_VIOLATION.  The connection
 * of KQ_VC_Init holds its device in the same way.  The device is released
 * when the connection is closed (deinit, a failed init, the end of the
 * process).
 */
VEXA_CAN_SDK_API int vexa_can_sdk_init(vexa_can_sdk_handle *handle, const char *path,
                                       int32_t speed, int32_t multiplier);
/* Stops the workers, closes the device (Linux) and frees the buffers.
 * Returns -1 if the record was not open (or another deinit of it is under
 * way), else 0.  Calls that other threads have in progress on the record
 * return -1 promptly; deinit returns once they have left.
 * A process may also end (return from main, exit()) with connections still
 * open: the workers need no shut-down for that.  The device is opened
 * close-on-exec, so programs the application starts do not inherit it. */
VEXA_CAN_SDK_API int vexa_can_sdk_deinit(vexa_can_sdk_handle *handle);
/* Windows: closes the COM port named by `path`.  Linux: does nothing.
 * Returns 0. */
VEXA_CAN_SDK_API int vexa_can_sdk_close_port(const char *path);

/* ------------------------------------------------------------------------ */
/* Extension: the state of a connection's reader                             */
/* ------------------------------------------------------------------------ */

/* Results of vexa_can_sdk_reader_state. */
#define VEXA_CAN_SDK_READER_RUNNING 0 /* the reader reads the device */
#define VEXA_CAN_SDK_READER_HUNG_UP 1 /* the device hung up (unplugged, closed) */
#define VEXA_CAN_SDK_READER_FAILED 2  /* a read of the device failed otherwise */

/*
 * Extension (beside the board library's own calls): whether the reader of
 * an open connection still reads the device, and why it ended.
 *
 * Each open connection has one reader, which takes everything the board
 * sends.  It ends by itself when the device goes away: a USB serial adapter
 * that is unplugged hangs up its tty on Linux, a simulated board that closes
 * its side of a pseudo-terminal does the same, and on Windows the driver
 * fails the reads of a removed device.  Once it has ended nothing more
 * arrives; the library says so once ("calling read fail") and carries on.
 * The connection stays open: frames received before the end stay readable,
 * commands fail (nothing answers), and vexa_can_sdk_deinit closes it as
 * usual.  A board that comes back (a new device, or the same path) needs a
 * new connection: deinit, then init.
 *
 *   handle    an open connection record
 *   os_error  may be NULL; otherwise receives, for a result of 0 or more,
 *             the system's error code of the read that ended the reader
 *             (errno on Linux, GetLastError() on Windows), or 0 when there
 *             was none (a running reader; a hang-up reported as end of file)
 *
 * Returns VEXA_CAN_SDK_READER_RUNNING (0) while the reader runs;
 * VEXA_CAN_SDK_READER_HUNG_UP (1) once it ended because the device hung up
 * (Linux: end of file, or a failed read of a device that reports a hang-up,
 * EIO; Windows: a device removed or no longer answering the driver);
 * VEXA_CAN_SDK_READER_FAILED (2) once a read failed for another reason;
 * -1 for a null record, one that is not open, or one that vexa_can_sdk_deinit
 * is closing (*os_error is then left alone).  Once the result is positive
 * it stays so until the connection is closed.
 *
 * Thread safety: callable from any thread at any time, also while other
 * threads wait in calls on the same record and while another thread runs
 * vexa_can_sdk_deinit on it.  It prints nothing, sends nothing and does not
 * wait; cheap enough to call after every read that came back empty.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_reader_state(vexa_can_sdk_handle *handle, int *os_error);

/* ------------------------------------------------------------------------ */
/* Extension: frames a full slot dropped                                      */
/* ------------------------------------------------------------------------ */

/*
 * Extension (beside the board library's own calls): how many frames a slot
 * has dropped since the connection opened because it was full.  A slot
 * that is full when a frame arrives drops its oldest frame to keep the new
 * one, so an application that takes its frames more slowly than they come,
 * or stalls for longer than the slot holds (5400 raw CAN frames times the
 * buffer multiplier: 0.38 s of a full 3 Mbaud line per unit), loses its
 * oldest frames.  This count tells it so, as candump reports the drops of
 * its socket.
 *
 *   handle  an open connection record
 *   slot    an rb_idx_ number (rb_idx_raw_can_data, rb_idx_j1939_data ...)
 *
 * Returns the count (0 while nothing was dropped), or -1 for a null record,
 * one that is not open or closing, or a slot outside 0..33.  The count only
 * grows; it starts at 0 with each vexa_can_sdk_init.  Frames that a read
 * of the application takes or discards, or that a consumer in statistics
 * mode empties, are not in it.
 *
 * Thread safety: callable from any thread at any time, also while other
 * threads wait on the record.  It prints nothing and does not wait; one
 * atomic load, cheap enough to call after every batch of reads.
 */
VEXA_CAN_SDK_API int64_t vexa_can_sdk_slot_dropped(vexa_can_sdk_handle *handle, int slot);

/* ------------------------------------------------------------------------ */
/* Extension: a descriptor to wait on for received frames                    */
/* ------------------------------------------------------------------------ */

/*
 * Extension (beside the board library's own calls): a file descriptor that
 * an application can wait on with poll(), select(), epoll or an event loop
 * instead of a thread of its own in the library's waits.  It becomes
 * readable once frames reach one of the watched slots, and stays readable
 * until vexa_can_sdk_rx_fd_clear finds them all empty.  Its readiness says
 * only "look": the frames are taken with the usual reads (for raw CAN
 * vexa_can_sdk_read_raw_data_array), never by reading the descriptor.
 *
 *   handle  an open connection record
 *   slots   the slots to watch, a bit set of rb_idx_ numbers
 *           (1ULL << rb_idx_raw_can_data | 1ULL << rb_idx_j1939_data ...);
 *           each call adds to the set of the connection's one descriptor
 *
 * Returns the descriptor (the same for every call on the connection; it is
 * already readable when a watched slot holds frames), or -1 for a null
 * record, one that is not open or closing, an empty set, or where the
 * platform has none (Windows: always -1; wait in the library's calls).
 * Linux: an eventfd, non-blocking and close-on-exec.  The connection owns
 * it: do not read, write or close it; vexa_can_sdk_deinit closes it, so
 * remove it from every poll set and event loop before the deinit.
 *
 * The use, by one thread at a time per connection:
 *   1. wait until the descriptor is readable (or a timeout passes);
 *   2. take every frame the reads give, until they come back empty;
 *   3. call vexa_can_sdk_rx_fd_clear: 0 means the watched slots were empty
 *      and the descriptor waits for the next frame (back to 1); 1 means
 *      frames came meanwhile and it stays readable (back to 2).
 * A frame that arrives at any point of this makes the descriptor readable
 * or is found by step 2: none is left waiting unannounced.
 *
 * Once the connection's reader has ended (the device went away, see
 * vexa_can_sdk_reader_state) the descriptor is readable for good: nothing
 * more will arrive, and a waiter should look at the reader's state when a
 * clear finds the slots empty.
 *
 * Cost: the library's reader makes it readable with one system call per
 * block it reads at most, and none while it is readable already, or while
 * no application asked for a descriptor.
 *
 * Thread safety: both calls may run on any thread, also while other
 * threads read or wait on the record; the sequence above belongs to one
 * thread (or to threads that take turns) per connection.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_rx_fd(vexa_can_sdk_handle *handle, uint64_t slots);
/* Lowers the descriptor of vexa_can_sdk_rx_fd and raises it again at once
 * when a watched slot holds frames: returns 1 then, 0 when they are all
 * empty (the descriptor now waits for the next frame), -1 for a null
 * record, one that is not open or closing, or one without a descriptor.
 * Prints nothing and does not wait. */
VEXA_CAN_SDK_API int vexa_can_sdk_rx_fd_clear(vexa_can_sdk_handle *handle);

/* ------------------------------------------------------------------------ */
/* Extension: a wait on several receive queues                              */
/* ------------------------------------------------------------------------ */

/*
 * Extension (beside the board library's own calls): waits until one of a
 * set of slots holds a frame, for an application that takes several kinds
 * of traffic on one thread (raw CAN and the J1939 messages of both ports,
 * say).  It takes nothing: the frames are taken afterwards with the usual
 * reads of those slots (vexa_can_sdk_read_raw_data_array,
 * vexa_can_sdk_j1939_read ...).  While it waits, the calling thread reads
 * the device itself whenever no other thread does, as the library's own
 * waits do, so a frame reaches it without a hand-over from the library's
 * reader thread (Windows: the reader thread reads, and the wait is woken by
 * it).
 *
 *   handle      an open connection record
 *   slots       the slots to watch, a bit set of rb_idx_ numbers
 *               (1ULL << rb_idx_raw_can_data | 1ULL << rb_idx_j1939_data ...);
 *               bits above the last slot are ignored
 *   timeout_ms  how long to wait at most, in milliseconds: 0 looks once
 *               and does not wait; a negative value waits without a limit
 *               (until a frame, the board going away or the deinit)
 *
 * Returns the watched slots that hold frames (a non-zero bit set) as soon
 * as one does, at once when one does already; 0 when the timeout passed
 * with them all empty; -1 for a null record, one that is not open or that
 * vexa_can_sdk_deinit is closing (a deinit ends a wait in progress with -1
 * at once), or a set without a slot.  Once the board has gone away (the
 * reader has ended, see vexa_can_sdk_reader_state) nothing more arrives:
 * the wait returns at once, with the slots that still hold frames received
 * before the end, and -1 once they are empty; vexa_can_sdk_reader_state
 * then tells this from a closed record (it returns 1 or 2).  Prints
 * nothing.
 *
 * A returned slot held a frame at the moment of the look; another thread
 * that takes frames from it (or statistics mode) may have taken them by the
 * time the caller reads, and the read then comes back empty: wait again.
 *
 * Thread safety: callable from any thread, also from several threads at
 * once on the same record (each is woken by a frame in one of its slots;
 * none takes anything), while other threads read or wait on the record and
 * while another thread runs vexa_can_sdk_deinit on it.  The frames of one
 * slot are taken by one thread at a time, as for every read.
 */
VEXA_CAN_SDK_API int64_t vexa_can_sdk_wait_slots(vexa_can_sdk_handle *handle, uint64_t slots,
                                                 int timeout_ms);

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

/* Writes all `len` bytes to the device; 0 when every byte went out, -1
 * otherwise.  Gives up (-1) when the device has not taken them all within
 * about 1 s: a board that stops reading fills the line's buffers.  The bytes
 * written by then stay written, so part of a frame may be on the line: the
 * board may then miss the next frame.  1 s is plenty for the library's
 * frames at any speed; longer writes on a slow line may need more, and
 * should go in pieces. */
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

/* ------------------------------------------------------------------------ */
/* Raw CAN frames                                                            */
/* ------------------------------------------------------------------------ */

/*
 * One CAN frame as it crosses the serial link: the 16 payload bytes of a
 * short frame of type 0x01 (to the bus) or 0x81 (from the bus).  The
 * library copies prefix, info and data unchanged and gives them no meaning;
 * id travels big-endian and is in host byte order here.  Arrays of records
 * are plain arrays of this type.
 */
typedef struct vexa_can_sdk_can_msg {
    uint8_t prefix;                        /* frame byte 3 */
    uint32_t id;                           /* frame bytes 4..7 */
    uint8_t info[3];                       /* frame bytes 8..10 */
    uint8_t data[8];                       /* frame bytes 11..18 */
} vexa_can_sdk_can_msg;

/*
 * Sends one CAN frame.  `reserved` must point to a byte (it is never
 * written).  No answer is awaited: 0 once the frame is written; -1 for a
 * null argument or a closed connection (nothing sent) or when the write
 * fails ("calling vexa_can_sdk_serial_write fail"), as it does when the
 * device has not taken the frame within about 1 s.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_write_raw_data(vexa_can_sdk_handle *handle,
                                                 vexa_can_sdk_can_msg msg, uint8_t *reserved);

/*
 * The reads below take received frames (oldest first) from the
 * connection's raw CAN queue, which holds 5400 frames times the buffer
 * multiplier; when it is full, a new frame pushes out the oldest.  Frames
 * are queued only while g_isReady is 1.  On a record that is not open the
 * queue reads as empty.  Each frame is taken whole by exactly one read; in
 * statistics mode the library's own worker takes frames from it as well.
 */

/* Takes one frame into *msg and sets *len to 16.  Returns 0, or -1 (outputs
 * untouched) when no frame is queued or an argument is null. */
VEXA_CAN_SDK_API int vexa_can_sdk_read_raw_data(vexa_can_sdk_handle *handle,
                                                vexa_can_sdk_can_msg *msg, int *len);
/* As vexa_can_sdk_read_raw_data, but waits up to `wait_ms` milliseconds for
 * a frame (0: looks once and does not wait).  Returns 0, or -1 when no frame
 * came in time; prints nothing. */
VEXA_CAN_SDK_API int vexa_can_sdk_read_raw_data_wait(vexa_can_sdk_handle *handle,
                                                     vexa_can_sdk_can_msg *msg, int *len,
                                                     uint16_t wait_ms);
/* Takes up to `count` queued frames (at most 10000) into msgs[0..n-1] and
 * returns n; the rest of the array is not written.  Does not wait.  Returns
 * -1 with "null error" for a null argument, and -1 with "read error" when no
 * frame is queued; a count of 0 on a non-empty queue returns 0. */
VEXA_CAN_SDK_API int vexa_can_sdk_read_raw_data_array(vexa_can_sdk_handle *handle,
                                                      vexa_can_sdk_can_msg *msgs, uint16_t count);
/* The number of frames queued; -1 for a null record. */
VEXA_CAN_SDK_API int vexa_can_sdk_raw_data_amount(vexa_can_sdk_handle *handle);

/* ------------------------------------------------------------------------ */
/* Extension: many raw CAN frames within a wait                              */
/* ------------------------------------------------------------------------ */

/*
 * Extension (beside the board library's own calls): waits until the raw CAN
 * queue holds a frame, then takes up to `count` frames at once, oldest
 * first: one call per wake-up for an application that reads a busy bus,
 * where vexa_can_sdk_read_raw_data_wait followed by
 * vexa_can_sdk_read_raw_data_array takes two.  While it waits, the calling
 * thread reads the device itself whenever no other thread does, as the
 * library's own waits do (Windows: the reader thread reads, and the wait is
 * woken by it).
 *
 *   handle      an open connection record
 *   msgs        room for `count` records; msgs[0..n-1] are filled, the rest
 *               is not written
 *   count       how many frames to take at most (1..65535; at most 10000
 *               are taken, as by vexa_can_sdk_read_raw_data_array)
 *   timeout_ms  how long to wait at most, in milliseconds: 0 looks once
 *               and does not wait; a negative value waits without a limit
 *               (until a frame, the board going away or the deinit)
 *
 * Returns n, the number of frames taken (1 or more), as soon as the queue
 * holds one, at once when it does already (it does not wait for more);
 * 0 when the timeout passed with none; -1 for a null record or array, a
 * count of 0, a record that is not open or that vexa_can_sdk_deinit is
 * closing (a deinit ends a wait in progress with -1 at once).  Once the
 * board has gone away (the reader has ended, see vexa_can_sdk_reader_state)
 * nothing more arrives: the call returns at once, with the frames received
 * before the end, and -1 once they are all taken.  Prints nothing.
 *
 * Thread safety: as for every read, the frames of the queue are taken by
 * one thread at a time; it may run while other threads wait on other
 * queues of the record and while another thread runs vexa_can_sdk_deinit
 * on it.  A frame that statistics mode takes first does not end the wait.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_read_raw_data_array_wait(vexa_can_sdk_handle *handle,
                                                           vexa_can_sdk_can_msg *msgs, uint16_t count,
                                                           int timeout_ms);

/* ------------------------------------------------------------------------ */
/* OBD-II and J1939                                                          */
/* ------------------------------------------------------------------------ */
/*
 * Messages of the calls in this section go to standard error and are
 * printed whatever g_quiet_print_flag holds.  The reads and amounts work on
 * any record; on one that is not open the queues read as empty.  Received
 * OBD-II and J1939 messages are queued only while g_isReady is 1.
 */

/* One OBD-II reply as the board hands it over (short frame 0x82). */
typedef struct vexa_can_sdk_obd2_msg {
    uint8_t prefix;      /* the board's prefix byte, unchanged */
    uint32_t id;         /* 24-bit CAN identifier; | 0x18000000 when id_type is 1 */
    uint8_t service;     /* OBD-II service (mode) */
    uint8_t pid;
    uint8_t id_type;     /* 1: 29-bit identifier */
    uint8_t len;         /* data bytes that carry the value (at most 8) */
    uint8_t data[8];     /* always all eight data bytes of the frame */
} vexa_can_sdk_obd2_msg;

/* A decoded OBD-II value.  The decoders write `pid` and only the fields
 * that the decoded PID gives; everything else keeps what it held. */
typedef struct vexa_can_sdk_obd2_decoded {
    uint8_t pid;
    int32_t value;       /* in the unit of the PID (%, degC, kPa, rpm, km/h, g/s, V, L/h) */
    uint32_t reserved;   /* never written */
    uint8_t value_ext;   /* second result byte of PIDs 0x2F, 0x42 and 0x5E */
    char vin[17];        /* vehicle identification number (PID 0x02), no terminating zero */
} vexa_can_sdk_obd2_decoded;

/* Data lengths of the PIDs 0x00..0x5E in services 1 and 2. */
VEXA_CAN_SDK_API extern uint16_t Service1_2_PidLen[95];

/* The number of OBD-II replies queued; -1 for a null record. */
VEXA_CAN_SDK_API int vexa_can_sdk_obd2_read_amount(vexa_can_sdk_handle *handle);
/* Takes one OBD-II reply into *msg, waiting up to about 100 ms; sets *len
 * to 16.  Services 0..2 take `len` from Service1_2_PidLen (a PID beyond it:
 * the frame's length, at most 8); other services the frame's length, at
 * most 8.  Returns 0, or -1 (nothing printed) when none came. */
VEXA_CAN_SDK_API int vexa_can_sdk_obd2_read(vexa_can_sdk_handle *handle, vexa_can_sdk_obd2_msg *msg,
                                            int *len);
/* Sends an OBD-II request as a CAN frame: prefix, id, info[1] and info[2]
 * (info[0] is not sent) and the eight data bytes.  No answer is awaited. */
VEXA_CAN_SDK_API int vexa_can_sdk_obd2_write(vexa_can_sdk_handle *handle, vexa_can_sdk_can_msg msg);
/*
 * Decoders: each takes the next queued OBD-II reply, if any, without
 * waiting, and decodes PIDs 0x04, 0x05, 0x0A, 0x0C, 0x0D, 0x0F, 0x10, 0x2F,
 * 0x33, 0x42, 0x45, 0x46, 0x5A, 0x5C and 0x5E into `value` (integer SAE
 * J1979 scaling); other PIDs write only `pid`.  PID 0x02 replies carry the
 * VIN in three frames (first frame, consecutive frames 1 and 2) that fill
 * vin[0..2], vin[3..9] and vin[10..16].  Decoding PID 0x0C writes a newline
 * and PID 0x10 its raw value as "%04X" to standard output.  `reserved` must
 * not be NULL.
 */
/* Decodes the next reply if it is for `pid`: 0, or -1 when nothing is
 * queued, when the reply is for another PID (that reply is then gone), or
 * after the first two VIN frames. */
VEXA_CAN_SDK_API int vexa_can_sdk_obd2_read_decode(vexa_can_sdk_handle *handle, vexa_can_sdk_obd2_decoded *out,
                                                   uint8_t pid, void *reserved);
/* Decodes the next reply whatever its PID: 0 for every reply taken. */
VEXA_CAN_SDK_API int vexa_can_sdk_obd2_read_decode_All(vexa_can_sdk_handle *handle,
                                                       vexa_can_sdk_obd2_decoded *out, void *reserved);

/* One J1939 message received on a CAN port (short frames 0x83, 0x89). */
typedef struct vexa_can_sdk_j1939_msg {
    uint32_t id;              /* 29-bit identifier */
    uint8_t priority;         /* identifier bits 26..28 */
    uint8_t data_page;        /* identifier bit 24 */
    uint8_t pdu_format;       /* identifier bits 16..23 */
    uint8_t pdu_specific;     /* identifier bits 8..15 */
    uint8_t source_address;   /* identifier bits 0..7 */
    uint32_t pgn;             /* as the board sent it */
    uint8_t len;              /* as the board sent it (not limited to 8) */
    uint8_t data[8];          /* always all eight data bytes of the frame */
} vexa_can_sdk_j1939_msg;

/* One J1939 message to send. */
typedef struct vexa_can_sdk_j1939_tx_msg {
    uint8_t prefix;           /* the board's prefix byte */
    uint8_t priority;         /* not sent: the priority is part of id */
    uint8_t source_address;   /* not sent: the source address is part of id */
    uint32_t id;              /* full 29-bit identifier */
    uint8_t len;
    uint8_t data[8];
} vexa_can_sdk_j1939_tx_msg;

/* Messages queued from CAN port 1 / CAN port 2; -1 for a null record. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_read_amount(vexa_can_sdk_handle *handle);
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_read_can2_amount(vexa_can_sdk_handle *handle);
/* Takes one message of CAN port 1 / CAN port 2 into *msg, waiting up to
 * about 100 ms; sets *len to 16.  Returns 0, or -1 (nothing printed). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_read(vexa_can_sdk_handle *handle, vexa_can_sdk_j1939_msg *msg, int *len);
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_read_can2(vexa_can_sdk_handle *handle, vexa_can_sdk_j1939_msg *msg,
                                                  int *len);
/* Sends one J1939 message; no answer is awaited. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_write(vexa_can_sdk_handle *handle, vexa_can_sdk_j1939_tx_msg msg);
/* Puts CAN port `port` in J1939 mode.  Waits up to about 2 s for the
 * acknowledgement, whose code goes to *result unjudged; -1 on timeout
 * ("waiting J1939 port config packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_port_config(vexa_can_sdk_handle *handle, uint8_t port, uint8_t *result);

/*
 * J1939 PGN filters.  The board keeps a filter list per port and names a
 * PGN by its index in vexa_can_sdk_util_j1939_pgn_table (1664 PGNs,
 * ascending, data page included); vexa_can_sdk_util_j1939_id_table holds
 * the default identifier of each (priority, PGN, global destination, null
 * source address 0xFE).
 *
 * To remove one PGN the library resets the port and adds the others again
 * from the list that the connection fetched last: ask for the count, fetch
 * the list, ask for the count again, then remove.  Each connection keeps
 * its own list.  Fetches and removes on one connection must not overlap.
 */
VEXA_CAN_SDK_API extern const uint32_t vexa_can_sdk_util_j1939_pgn_table[1664];
VEXA_CAN_SDK_API extern const uint32_t vexa_can_sdk_util_j1939_id_table[1664];

/* type_id 0 or 1 adds `pgn` on `port`, 2 removes it, 3 resets the port; the
 * PGN must be in the table in every case ("Unable to find pgn value, pgn =
 * 0x%08X"), other type_ids give "Invalid type id(%d)".  Returns the result
 * of the operation, or -1. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_filter_config(vexa_can_sdk_handle *handle, uint8_t type_id, uint8_t port,
                                                      uint32_t pgn);
/* Adds a table PGN; waits up to about 2 s for the acknowledgement
 * ("waiting J1939 filter add packet timeout").  priority_class is not used. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_filter_add(vexa_can_sdk_handle *handle, uint8_t port,
                                                   uint8_t priority_class, uint32_t pgn);
/* Removes `pgn`: resets the port and adds every other PGN of the fetched
 * list again, one acknowledged add each.  0, or the first failing result
 * ("set pgn fail, ..."; the port keeps the filters added so far).  With a
 * stored count of 0 or less it adds the whole fetched list again, except
 * when that 0 is the board's answer to the last count request (the port was
 * cleared since the fetch); then, and with no fetched list, it returns -1
 * and sends nothing. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_filter_remove(vexa_can_sdk_handle *handle, uint8_t port,
                                                      uint8_t priority_class, uint32_t pgn);
/* Clears every filter of the port.  0 once the frame is written; the board
 * does not answer it, and nothing is awaited. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_filter_reset_all(vexa_can_sdk_handle *handle, uint8_t port,
                                                         uint8_t priority_class);
/* The number of filters of the port, into *count and
 * handle->j1939_filter_count.  Waits up to about 2 s
 * ("waiting J1939 get filter cnt packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_get_filter_count(vexa_can_sdk_handle *handle, uint8_t port,
                                                         uint16_t *count);
/* Fetches the port's PGNs one by one, as many as the last count request
 * stored (at most 1664), into pgns[] and the connection's list, and sets
 * handle->j1939_filter_count back to 0.  pgns is written only when every
 * entry came; each entry waits up to about 2 s ("waiting J1939 filter get
 * packet timeout").  An index beyond the table is reported ("Invalid
 * pgn_idx = %d") and that entry keeps its earlier value. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1939_filter_get(vexa_can_sdk_handle *handle, uint8_t port, int32_t *pgns);

/* The convenience family's OBD-II and J1939 calls, on the process-wide
 * record (see the convenience section below).  Pointers marked "checked"
 * give -1 without traffic when NULL. */
VEXA_CAN_SDK_API int KQ_VC_OBD2_Write(vexa_can_sdk_can_msg msg);
VEXA_CAN_SDK_API int KQ_VC_OBD2_Read(vexa_can_sdk_obd2_msg *msg, int *len);          /* both checked */
VEXA_CAN_SDK_API int KQ_VC_OBD2_Read_Decode(vexa_can_sdk_obd2_decoded *out, uint8_t pid,
                                            void *reserved);                       /* both checked */
VEXA_CAN_SDK_API int KQ_VC_OBD2_Read_Decode_All(vexa_can_sdk_obd2_decoded *out,
                                                void *reserved);                   /* both checked */
VEXA_CAN_SDK_API int KQ_VC_OBD2_Read_Amount(void);
VEXA_CAN_SDK_API int KQ_VC_J1939_Write(vexa_can_sdk_j1939_tx_msg msg);
VEXA_CAN_SDK_API int KQ_VC_J1939_Read(vexa_can_sdk_j1939_msg *msg, int *len);        /* both checked */
VEXA_CAN_SDK_API int KQ_VC_J1939_Read_CAN2(vexa_can_sdk_j1939_msg *msg, int *len);   /* both checked */
VEXA_CAN_SDK_API int KQ_VC_J1939_Read_Amount(void);
VEXA_CAN_SDK_API int KQ_VC_J1939_Read_CAN2_Amount(void);
VEXA_CAN_SDK_API int KQ_VC_J1939Port_Config(uint8_t port);
VEXA_CAN_SDK_API int KQ_VC_J1939Filter_Config(uint8_t type_id, uint8_t port, uint32_t pgn);
VEXA_CAN_SDK_API int KQ_VC_J1939_get_filter_count(uint8_t port, uint16_t *count);   /* checked */
VEXA_CAN_SDK_API int KQ_VC_J1939Filter_Get(uint8_t port, int32_t *pgns);            /* checked */

/* ------------------------------------------------------------------------ */
/* USB serial port discovery                                                 */
/* ------------------------------------------------------------------------ */

/*
 * Finds the board's serial ports: the USB serial ports listed under
 * /sys/bus/usb-serial/devices/ whose USB device has vendor id 10c4 or 0403
 * and product id ea70 or 6011, and whose device node /dev/ttyUSB<n> opens.
 * `ports` receives the nodes as text, one per line, each line ended by "\n",
 * in directory order, with a terminating zero byte; it must hold 4096 bytes
 * (260 on Windows).  Ports that would not fit are left out.  `count`
 * receives the number of lines.  Returns 0 (also when no port is found:
 * empty text, count 0), or -1 with both outputs untouched: for a null
 * argument, or with a message when the directory or a required attribute of
 * a port cannot be opened.  Needs no connection; safe on any thread.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_get_usb_serial_port(char *ports, int *count);

/* ------------------------------------------------------------------------ */
/* Device and CAN configuration                                              */
/* ------------------------------------------------------------------------ */

/* Setting of one CAN port. */
typedef struct vexa_can_sdk_can_cfg {
    uint8_t port;      /* CAN port number (0, 1) */
    uint32_t setting;  /* configuration code; only its low byte is sent */
} vexa_can_sdk_can_cfg;

/* One CAN receive filter entry of the board. */
typedef struct vexa_can_sdk_can_filter {
    uint8_t kind;      /* which filter command: 0 .. 3; not sent itself */
    uint8_t key[2];    /* addresses the entry */
    uint8_t setting;   /* per-entry byte (kinds 0 and 1) */
    uint32_t value1;   /* first filter value (kinds 0 and 1) */
    uint32_t value2;   /* second filter value (kinds 0 and 1) */
} vexa_can_sdk_can_filter;

/*
 * The commands below go out on the calling thread and wait for the board's
 * answer; acknowledged commands (CAN port, operating mode, filter set) share
 * one acknowledgement slot with every other acknowledged command of the
 * connection, so run one of them at a time per connection.  Where a call
 * takes `ack`, the board's acknowledgement code is stored there; only the
 * operating-mode command judges it.
 */

/* UART configuration `value` (the board's code).  Returns 0 as soon as the
 * frame is written; the board does not answer. */
VEXA_CAN_SDK_API int vexa_can_sdk_uart_config(vexa_can_sdk_handle *handle, uint8_t value);
/* Configures one CAN port.  Waits up to about 2 s for the acknowledgement:
 * 0 with its code in *ack, whatever the code; -1 on timeout ("waiting can
 * config packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_can_config(vexa_can_sdk_handle *handle, vexa_can_sdk_can_cfg cfg,
                                             uint8_t *ack);
/*
 * Switches `target` to operating `mode` (0-5, 8 or 9).  The board is first
 * sent mode 0 for the target; then the mode itself, as a long frame when
 * the mode last set on this record is 3 and as a short frame otherwise.
 * The short form fails (-1) on a non-zero acknowledgement code, and for
 * modes 4 and 5 watches about 15 s for the board's ADR error frame, which
 * fails the call with "Received ADR error code" (that frame is delivered
 * only while g_isReady is 1).  A mode 6, 7 or above 9 gives -1 with
 * "Invalid mode = N" after the mode-0 exchange.  A missing acknowledgement
 * prints "waiting mode active packet timeout" but still succeeds.  On
 * success the mode is kept in handle->current_mode.  Takes up to about 20 s.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_mode_active(vexa_can_sdk_handle *handle, uint8_t target, uint8_t mode,
                                              uint8_t *ack);
/*
 * Sets the CAN filter entry `filter.key`.  Kinds 0 and 1 send `setting`,
 * `value1` and `value2` (the values most significant byte first); kinds 2
 * and 3 send neither.  Any other kind gives -1 with nothing sent.  Prints
 * the frame sent as hexadecimal bytes, then waits up to about 2 s for the
 * acknowledgement: 0 with its code in *ack; -1 on timeout ("waiting filter
 * config packet timeout").
 */
VEXA_CAN_SDK_API int vexa_can_sdk_filter_config(vexa_can_sdk_handle *handle, vexa_can_sdk_can_filter filter,
                                                uint8_t *ack);
/*
 * Reads the CAN filter entry named by filter->key into *filter (key,
 * setting, value1, value2; kind is left as it was).  The values arrive most
 * significant byte first and are converted to host order, so a value read
 * back equals the value set.  Prints the reply as hexadecimal bytes.  Waits
 * up to about 2 s; -1 on timeout ("waiting get filter packet timeout"),
 * *filter untouched.  The reply is delivered only while g_isReady is 1.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_get_filter_config(vexa_can_sdk_handle *handle,
                                                    vexa_can_sdk_can_filter *filter);
/*
 * The three calls below send their command and then wait, up to about 10 s
 * in 2 s steps, until the connection's received short frames have been
 * sorted (slot rb_idx_received holds at most one frame), printing a
 * progress line at each step; -1 with a timeout line if it never does.
 */
/* Resets the board ("waiting reset complete...", "waiting reset packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_reset_module(vexa_can_sdk_handle *handle);
/* Stores the board's configuration; `value` is the board's code
 * ("waiting save config complete...", "waiting save packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_save_config(vexa_can_sdk_handle *handle, uint8_t value);
/* Sends a request of two bytes, the board's codes
 * ("waiting save config complete...", "waiting set request packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_set_request(vexa_can_sdk_handle *handle, uint8_t first, uint8_t second);

/* ------------------------------------------------------------------------ */
/* J1708 messages and filters                                                */
/* ------------------------------------------------------------------------ */

/*
 * The board bridges an SAE J1708 bus in two frame families: long frames
 * (a message is 22 bytes) and short frames (16 bytes, on two channels).
 * Header and data bytes are the board's; the library moves them unchanged.
 *
 * Each family has a receive filter on the board, set with its
 * ..._filter_config call, counted with ..._get_filter_count and listed with
 * ..._filter_get.  The count is kept in handle->j1708_filter_count, one
 * field for both families: a count request of either family overwrites it,
 * and the next listing of either family fetches that many entries and sets
 * it back to 0, whether it succeeds or not.  So: configure, count, then list
 * at once, with an array of at least that many entries (at most 255).
 *
 * Every request waits up to about 2 s (1000 polls, 2 ms apart) for its
 * answer, taking the oldest frame in the slot named below: an answer that
 * came late for an earlier call answers the next one.  In statistics mode
 * the library's own worker empties these slots too.  The short-frame
 * answers are delivered only while g_isReady is 1; the long-frame ones
 * always.  A closed record gives -1 at once with nothing sent, except for
 * the amounts, which read it as empty.
 */

/* A J1708 message of the long-frame family: the frame's 22 payload bytes. */
typedef struct vexa_can_sdk_j1708_msg {
    uint8_t header[3];                     /* frame bytes 3..5 */
    uint8_t data[19];                      /* frame bytes 6..24 */
} vexa_can_sdk_j1708_msg;

/* A J1708 message of the short-frame family. */
typedef struct vexa_can_sdk_j1708_21_msg {
    uint8_t channel;                       /* 1 or 2 (see the write and read) */
    uint8_t header[3];                     /* frame bytes 3..5 */
    uint8_t data[13];                      /* frame bytes 6..18 */
} vexa_can_sdk_j1708_21_msg;

/* Long-frame messages waiting in rb_idx_j1708_data (frames of type 0x84);
 * -1 for a null record. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_read_amount(vexa_can_sdk_handle *handle);
/* Takes the oldest message from rb_idx_j1708_data, waiting up to about 2 s:
 * 0 with *len = 22; -1 on timeout ("waiting j1708 read packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_read(vexa_can_sdk_handle *handle, vexa_can_sdk_j1708_msg *msg,
                                             int32_t *len);
/* Sends a message (long frame 0x31).  No answer is awaited. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_write(vexa_can_sdk_handle *handle, vexa_can_sdk_j1708_msg msg);
/* Sets the long-frame filter: `filter_op` and `filter_id` are the board's
 * codes; `filter_op` 0xff sends no id.  The answer comes from
 * rb_idx_j1708_ack (long 0xa0); its code is printed ("ACK code = 0x%02X"),
 * not returned: 0 whatever the code, -1 on timeout ("waiting j1708 filter
 * config packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_filter_config(vexa_can_sdk_handle *handle, uint8_t filter_op,
                                                      uint8_t filter_id);
/* The number of long-frame filter entries, from rb_idx_j1708_filter_counts
 * (long 0xa4), into *count and handle->j1708_filter_count; -1 on timeout
 * ("waiting get J1708 filter cnt packet timeout"), the stored count kept. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_get_filter_count(vexa_can_sdk_handle *handle, uint16_t *count);
/* Lists handle->j1708_filter_count long-frame filter entries into ids[], one
 * request each, answers from rb_idx_j1708_filter (long 0xa5).  0 when all
 * came (or there were none); -1 at the first missing one ("waiting get
 * J1708 filter packet timeout"), later entries not asked for.  A null `ids`
 * with a stored count above 0 gives -1 with nothing sent and the count
 * kept; with nothing to list it needs no array. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_filter_get(vexa_can_sdk_handle *handle, int32_t *ids);
/* Resets the board's J1708 module.  No answer: waits, up to about 10 s in
 * 2 s steps ("waiting reset complete..."), until rb_idx_received holds at
 * most 27 bytes; -1 if it never does ("waiting J1708 reset packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_reset_module(vexa_can_sdk_handle *handle);

/* Short-frame messages waiting in rb_idx_j1708_21_data (types 0x85, 0x86);
 * -1 for a null record. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_21_read_amount(vexa_can_sdk_handle *handle);
/* Takes the oldest message from rb_idx_j1708_21_data, waiting up to about
 * 2 s: channel 1 for type 0x85, 2 for 0x86; 0 with *len = 16 (the payload;
 * 17 bytes are written); -1 on timeout ("waiting J1708 21bytes packet
 * timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_21_read(vexa_can_sdk_handle *handle, vexa_can_sdk_j1708_21_msg *msg,
                                                int32_t *len);
/* Sends a message on channel 1 (short frame 0x35) or, for any other channel
 * value, on channel 2 (0x36).  No answer is awaited. */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_21_write(vexa_can_sdk_handle *handle, vexa_can_sdk_j1708_21_msg msg);
/* Sets the short-frame filter; `filter_op` 3 sends neither byte.  The
 * answer comes from rb_idx_ack (short 0xa0, shared with every acknowledged
 * command); its code is printed ("ACK code = 0x%02X"), not returned: 0
 * whatever the code, -1 on timeout ("waiting J1708 21bytes filter config
 * packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_21byte_filter_config(vexa_can_sdk_handle *handle, uint8_t filter_op,
                                                             uint8_t filter_id);
/* The number of short-frame filter entries, from
 * rb_idx_j1708_21_filter_counts (short 0xa4), into *count and
 * handle->j1708_filter_count; -1 on timeout ("waiting get J1708 21bytes
 * filter cnt packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_21byte_get_filter_count(vexa_can_sdk_handle *handle,
                                                                uint16_t *count);
/* As vexa_can_sdk_j1708_filter_get for the short-frame filter, after a
 * pause of 100 ms; answers from rb_idx_j1708_21_filter (short 0xa5);
 * "waiting get J1708 21bytes filter packet timeout". */
VEXA_CAN_SDK_API int vexa_can_sdk_j1708_21byte_filter_get(vexa_can_sdk_handle *handle, int32_t *ids);

/* ------------------------------------------------------------------------ */
/* Motion sensor                                                             */
/* ------------------------------------------------------------------------ */

/*
 * The board's motion sensor: accelerometer and gyroscope.  The meaning of
 * every payload byte (samples, registers, thresholds, durations, interrupt
 * bits, scale codes, algorithm selectors, acknowledgement codes) is the
 * board's; the library moves them unchanged.
 *
 * Answers: every sensor frame the board sends (types 0x91-0x94, 0x8a-0x8d)
 * is queued twice, in the slot of its kind and in rb_idx_sensor_read_data.
 * A request waits on the slot of its kind only to learn that its answer has
 * come; the caller then takes the answer itself with
 * vexa_can_sdk_sensor_read, which returns the sensor frames of every kind
 * in arrival order (record byte 0 tells the kind).  Acknowledged commands
 * wait on rb_idx_ack (short 0xa0, shared with every acknowledged command)
 * and store the code at *ack whatever it is, unless a call says otherwise.
 *
 * Waits: up to about 2 s (1000 polls, 2 ms apart).  A frame of another kind
 * found in the awaited slot is dropped and the wait goes on.  The slot is
 * not emptied first, so an answer left over from an earlier call answers
 * this one.  Sensor answers other than acknowledgements are delivered only
 * while g_isReady is 1.  A null argument or a closed record gives -1 with
 * nothing sent, except where a call says otherwise.
 */

/* A sensor frame as a record: byte 0 the frame's type, then its payload. */
typedef struct vexa_can_sdk_sensor_packet {
    uint8_t type;                          /* frame byte 2 */
    uint8_t payload[16];                   /* frame bytes 3..18 */
} vexa_can_sdk_sensor_packet;

/* Sensor frames waiting in rb_idx_sensor_read_data; -1 for a null record. */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_read_amount(vexa_can_sdk_handle *handle);
/* Takes the oldest frame from rb_idx_sensor_read_data without waiting: 0
 * with *len = 17; -1 (outputs untouched) when none is queued. */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_read(vexa_can_sdk_handle *handle, vexa_can_sdk_sensor_packet *pkt,
                                              int32_t *len);
/*
 * Sends `pkt` as it stands: type pkt.type, payload pkt.payload.  A register
 * read (type 0x56 accelerometer or 0x47 gyroscope, with payload[1] = 0)
 * waits for its register data in rb_idx_acc_register_data (0x94) or
 * rb_idx_gyro_register_data (0x8d) and stores 0 at *ack; the value is
 * taken with vexa_can_sdk_sensor_read.  Any other packet waits for an
 * acknowledgement.  -1 on timeout ("waiting sensor write packet timeout"),
 * *ack untouched.
 */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_write(vexa_can_sdk_handle *handle, vexa_can_sdk_sensor_packet pkt,
                                               uint8_t *ack);

/* Asks for an accelerometer sample (0x51); does not wait.  The sample
 * (0x91) is taken with vexa_can_sdk_sensor_read once it has come. */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_get_acc_data(vexa_can_sdk_handle *handle);
/* Asks for the interrupt threshold and duration (0x52) and waits for them
 * in rb_idx_acc_int_threshold_and_duration_data (0x92); -1 on timeout
 * ("waiting acc int packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_get_acc_int_data(vexa_can_sdk_handle *handle);
/* Sets the interrupt threshold and duration: pkt.payload[0..4] (0x53;
 * pkt.type is not used).  Acknowledged ("waiting set acc int packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_set_acc_int_data(vexa_can_sdk_handle *handle,
                                                          vexa_can_sdk_sensor_packet pkt, uint8_t *ack);
/* Configures the interrupt: pkt.payload[0..5] (0x54; pkt.type is not
 * used).  Acknowledged ("waiting config acc int packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_config_acc_int(vexa_can_sdk_handle *handle,
                                                        vexa_can_sdk_sensor_packet pkt, uint8_t *ack);
/* Calibrates the accelerometer (0x55).  Acknowledged ("waiting acc
 * calibration packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_acc_calibration(vexa_can_sdk_handle *handle, uint8_t *ack);

/* Gyroscope requests: a sample (0x41), the interrupt threshold (0x42), the
 * interrupt duration (0x44).  Each waits for its answer in rb_idx_gyro_data
 * (0x8a), rb_idx_gyro_threshold_data (0x8b) or rb_idx_gyro_duration_data
 * (0x8c); -1 on timeout ("waiting gyro packet timeout", "waiting gyro ths
 * packet timeout", "waiting gyro dur packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_get_gyro_data(vexa_can_sdk_handle *handle);
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_get_gyro_ths(vexa_can_sdk_handle *handle);
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_get_gyro_dur(vexa_can_sdk_handle *handle);
/* Gyroscope settings.  pkt.type must be the command's type and
 * pkt.payload[0] its count of data bytes, which follow it; the count and the
 * data are sent.  Anything else gives -1 with nothing sent.  Acknowledged.
 *   set_gyro_ths:    type 0x43, count 7 ("waiting set gyro ths packet timeout")
 *   set_gyro_dur:    type 0x45, count 2 ("waiting set gyro dur packet timeout")
 *   config_gyro_int: type 0x49, count 4 ("waiting config gyro int packet timeout") */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_set_gyro_ths(vexa_can_sdk_handle *handle,
                                                      vexa_can_sdk_sensor_packet pkt, uint8_t *ack);
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_set_gyro_dur(vexa_can_sdk_handle *handle,
                                                      vexa_can_sdk_sensor_packet pkt, uint8_t *ack);
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_config_gyro_int(vexa_can_sdk_handle *handle,
                                                         vexa_can_sdk_sensor_packet pkt, uint8_t *ack);
/* Calibrates the gyroscope (0x46).  Acknowledged ("waiting gyro
 * calibration packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_sensor_gyro_calibration(vexa_can_sdk_handle *handle, uint8_t *ack);

/*
 * Full scale and motion algorithm.  These five send on any record that is
 * not null; on a closed one the write fails ("calling
 * vexa_can_sdk_serial_write fail") and they return -1.
 */
/* Sets the accelerometer's full-scale code (0x5f).  0 once the board
 * confirms it in rb_idx_acc_set_ack (0x8e with payload byte 2 = 0); a
 * refusal is dropped, so the call then times out ("waiting set acc packet
 * timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_set_accelerator(vexa_can_sdk_handle *handle, uint8_t scale);
/* The full-scale code (0x60), from payload byte 1 of the 0x8f answer in
 * rb_idx_acc_get_ack, into *scale; -1 on timeout ("waiting acc packet
 * timeout"), *scale untouched. */
VEXA_CAN_SDK_API int vexa_can_sdk_get_accelerator(vexa_can_sdk_handle *handle, uint8_t *scale);
/* Clears the sensor algorithm (0x6c).  No answer is awaited. */
VEXA_CAN_SDK_API int vexa_can_sdk_clear_sensor_algorithm(vexa_can_sdk_handle *handle);
/* Selects the F_B motion algorithm (0x6d).  Waits on rb_idx_ack: 0 for
 * code 0, -1 for any other code (no message) or on timeout ("waiting set
 * FB algo packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_set_F_B_algorithm(vexa_can_sdk_handle *handle, uint8_t algorithm);
/* The F_B algorithm's two bytes (0x6e), payload bytes 0 and 1 of the answer
 * in rb_idx_get_f_b_algor (0xb5), into out[0..1]; -1 on timeout ("waiting
 * FB algo packet timeout"). */
VEXA_CAN_SDK_API int vexa_can_sdk_get_F_B_algorithm(vexa_can_sdk_handle *handle, uint8_t *out);

/* ------------------------------------------------------------------------ */
/* Convenience family: one board on the library's own connection record     */
/* ------------------------------------------------------------------------ */
/*
 * The KQ_VC_ calls drive one board through a process-wide connection record
 * that the library keeps.  Call them from one thread at a time.
 *
 * KQ_VC_Init returns 0 once its arguments pass, even when the device did
 * not open or the board did not answer (the console tells which).  To learn
 * that the board is there, ask for its firmware version: a KQ_VC_GetFWVer
 * that returns 0.
 */

/* Opens `port_name` (Linux: a device path; Windows: a name such as COM5) at
 * the speed of `speed_index`: 0 115200, 1 230400, 2 460800, 4 921600,
 * 5 1500000, 6 2000000 bit/s (3 and anything else: -1, nothing printed).
 * On Linux configures both CAN ports with setting 8; probes the firmware
 * version (closing the connection again when the board does not answer);
 * sets g_isReady to 1.  While the process-wide connection is open, returns
 * -1 at once, printing and sending nothing: close it with KQ_VC_DeInit
 * first. */
VEXA_CAN_SDK_API int KQ_VC_Init(const char *port_name, int8_t speed_index);
/* As KQ_VC_Init, with the ring buffers scaled by `multiplier` (1..18937);
 * also -1 while the process-wide connection is open. */
VEXA_CAN_SDK_API int KQ_VC_Init_PB(const char *port_name, int8_t speed_index, int32_t multiplier);
/* Closes the process-wide connection (on Linux after setting both CAN ports
 * back to setting 8).  Returns vexa_can_sdk_deinit's result. */
VEXA_CAN_SDK_API int KQ_VC_DeInit(void);
/* Windows: closes the COM port.  Linux: does nothing.  Returns 0. */
VEXA_CAN_SDK_API int KQ_VC_ClosePort(const char *port_name);
/* The board's serial ports, as vexa_can_sdk_get_usb_serial_port; -1 when
 * either pointer is NULL. */
VEXA_CAN_SDK_API int KQ_VC_GetCommPort(char *lpszCommPort, int *portCnt);
/* Non-zero silences the library's standard-output messages (it sets
 * g_quiet_print_flag). */
VEXA_CAN_SDK_API void KQ_VC_quiet_mode(uint8_t quiet);

/* Each call below forwards to the vexa_can_sdk_ operation of the same
 * purpose on the process-wide record and returns its result.  Calls that
 * take an acknowledgement byte there keep it to themselves here.  Pointers
 * marked "checked" give -1 without traffic when NULL. */
VEXA_CAN_SDK_API int KQ_VC_GetFWVer(uint8_t *version);              /* checked; 5 bytes */
VEXA_CAN_SDK_API int KQ_VC_GetUART_CanBaudRate(uint8_t *report);    /* checked; 8 bytes */
VEXA_CAN_SDK_API int KQ_VC_UART_Config(uint8_t value);
VEXA_CAN_SDK_API int KQ_VC_CAN_Config(vexa_can_sdk_can_cfg cfg);
VEXA_CAN_SDK_API int KQ_VC_CAN_Filter_Config(vexa_can_sdk_can_filter filter);
VEXA_CAN_SDK_API int KQ_VC_CAN_Filter_Get(vexa_can_sdk_can_filter *filter); /* checked */
VEXA_CAN_SDK_API int KQ_VC_ModeActive(uint8_t target, uint8_t mode);
VEXA_CAN_SDK_API int KQ_VC_Save_Config(uint8_t value);
VEXA_CAN_SDK_API int KQ_VC_Set_Request(uint8_t first, uint8_t second);
VEXA_CAN_SDK_API int KQ_VC_Reset_Module(void);
VEXA_CAN_SDK_API int KQ_VC_read_sku(uint8_t *sku);                  /* 8 bytes */
VEXA_CAN_SDK_API int KQ_VC_CAN_Write(vexa_can_sdk_can_msg msg);
VEXA_CAN_SDK_API int KQ_VC_CAN_Read(vexa_can_sdk_can_msg *msg, int *len);  /* both checked */
VEXA_CAN_SDK_API int KQ_VC_CAN_Read_wait(vexa_can_sdk_can_msg *msg, int *len,
                                         uint16_t wait_ms);                /* both checked */
VEXA_CAN_SDK_API int KQ_VC_CAN_Read_Array(vexa_can_sdk_can_msg *msgs, uint16_t count); /* checked */
VEXA_CAN_SDK_API int KQ_VC_CAN_Read_Amount(void);
/* Statistics mode on the process-wide connection (vexa_can_sdk_set_consume_pkt)
 * and its report (vexa_can_sdk_dump_pkt_cnt). */
VEXA_CAN_SDK_API void KQ_VC_CAN_Start_Pkt_Consumer(int32_t value);
VEXA_CAN_SDK_API void KQ_VC_CAN_Dump_Pkt_Cnt(void);

/* J1708 (both families) and the motion sensor, as the vexa_can_sdk_ calls
 * of the same purpose.  The sensor calls that take an acknowledgement byte
 * there return only whether the answer came. */
VEXA_CAN_SDK_API int KQ_VC_J1708_Write(vexa_can_sdk_j1708_msg msg);
VEXA_CAN_SDK_API int KQ_VC_J1708_Read(vexa_can_sdk_j1708_msg *msg, int *len);  /* both checked */
VEXA_CAN_SDK_API int KQ_VC_J1708_Read_Amount(void);
VEXA_CAN_SDK_API int KQ_VC_J1708_FilterConfig(uint8_t op, uint8_t id);
VEXA_CAN_SDK_API int KQ_VC_J1708_GetFilterCount(uint16_t *count);
VEXA_CAN_SDK_API int KQ_VC_J1708_FilterGet(int32_t *ids);
VEXA_CAN_SDK_API int KQ_VC_J1708_Reset_Module(void);
VEXA_CAN_SDK_API int KQ_VC_J1708_21_Write(vexa_can_sdk_j1708_21_msg msg);
VEXA_CAN_SDK_API int KQ_VC_J1708_21_Read(vexa_can_sdk_j1708_21_msg *msg, int *len);  /* both checked */
VEXA_CAN_SDK_API int KQ_VC_J1708_21_Read_Amount(void);
VEXA_CAN_SDK_API int KQ_VC_J1708_21byte_FilterConfig(uint8_t op, uint8_t id);
VEXA_CAN_SDK_API int KQ_VC_J1708_21byte_GetFilterCount(uint16_t *count);
VEXA_CAN_SDK_API int KQ_VC_J1708_21byte_FilterGet(int32_t *ids);
VEXA_CAN_SDK_API int KQ_VC_Sensor_Write(vexa_can_sdk_sensor_packet pkt);
VEXA_CAN_SDK_API int KQ_VC_Sensor_Read(vexa_can_sdk_sensor_packet *pkt, int *len);  /* both checked */
VEXA_CAN_SDK_API int KQ_VC_Sensor_Read_Amount(void);
VEXA_CAN_SDK_API int KQ_VC_GetACCData(void);
VEXA_CAN_SDK_API int KQ_VC_GetACCINTData(void);
VEXA_CAN_SDK_API int KQ_VC_SetACCINTData(vexa_can_sdk_sensor_packet pkt);
VEXA_CAN_SDK_API int KQ_VC_ConfigACCINT(vexa_can_sdk_sensor_packet pkt);
VEXA_CAN_SDK_API int KQ_VC_ACCCalibration(void);
VEXA_CAN_SDK_API int KQ_VC_GetGyroData(void);
VEXA_CAN_SDK_API int KQ_VC_GetGyroTHS(void);
VEXA_CAN_SDK_API int KQ_VC_GetGyroDUR(void);
VEXA_CAN_SDK_API int KQ_VC_SetGyroTHS(vexa_can_sdk_sensor_packet pkt);
VEXA_CAN_SDK_API int KQ_VC_SetGyroDUR(vexa_can_sdk_sensor_packet pkt);
VEXA_CAN_SDK_API int KQ_VC_ConfigGyroINT(vexa_can_sdk_sensor_packet pkt);
VEXA_CAN_SDK_API int KQ_VC_GyroCalibration(void);
VEXA_CAN_SDK_API int KQ_VC_set_accelerator(uint8_t scale);
VEXA_CAN_SDK_API int KQ_VC_get_accelerator(uint8_t *scale);
VEXA_CAN_SDK_API int KQ_VC_Set_F_B_Algorithm(uint8_t algorithm);
VEXA_CAN_SDK_API int KQ_VC_Get_F_B_Algorithm(uint8_t *out);  /* 2 bytes */
VEXA_CAN_SDK_API int KQ_VC_clear_sensor_algorithm(void);

#if defined(_WIN32)
/* ------------------------------------------------------------------------ */
/* COM-port layer (Windows build only)                                       */
/* ------------------------------------------------------------------------ */

/*
 * The serial ports the Windows build talks through, named by COM index:
 * 0 for COM1 up to 47 for COM48.  vexa_can_sdk_init opens one with the
 * caller's speed, mode "8n1" and no flow control; vexa_can_sdk_close_port
 * closes it.  Every function ignores an index outside 0..47 and returns its
 * failure value where it has one.  Messages go to standard output whatever
 * g_quiet_print_flag holds.
 *
 * Threads: the tables are process-wide and not locked.  One thread may poll
 * a port while others write to it; opens are serialised; a port must not be
 * closed while another thread uses it.
 */

/* Win32 device names: comports[i] is "\\.\COM<i+1>". */
VEXA_CAN_SDK_API extern const char *comports[48];
/* Win32 handles (HANDLE) by COM index: 0 until the port is first opened,
 * INVALID_HANDLE_VALUE while it is closed or after a failed open.  A port
 * that vexa_can_sdk_init opened is open for overlapped I/O (its reader waits
 * for bytes while commands go out): the RS232_ functions serve it as any
 * other, but ReadFile and WriteFile on its handle need an OVERLAPPED. */
VEXA_CAN_SDK_API extern void *Cport[48];
/* The device-control text ("baud=115200 data=8 parity=n stop=1 ...") that
 * the last open built for BuildCommDCBA. */
VEXA_CAN_SDK_API extern char mode_str[128];

/*
 * Opens COM port `comport_number` at `baudrate` bit/s (one of 110, 300,
 * 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 128000, 256000,
 * 500000, 921600, 1000000, 1500000, 2000000, 3000000) with `mode`: data
 * bits '5'..'8', parity 'N', 'E' or 'O' (either case), stop bits '1' or '2',
 * as in "8N1".  A non-zero `flowctrl` turns on CTS/RTS handshaking.  The
 * port is held exclusively; reads return at once with what has arrived.
 * Returns 0, or 1 with a message.
 */
VEXA_CAN_SDK_API int RS232_OpenComport(int comport_number, int baudrate, const char *mode, int flowctrl);
/* Reads what has arrived, up to `size` bytes, without waiting: the number
 * of bytes read (0 when nothing has), or -1 when the read fails. */
VEXA_CAN_SDK_API int RS232_PollComport(int comport_number, unsigned char *buf, int size);
/* Sends one byte: 0, or 1 when the write fails. */
VEXA_CAN_SDK_API int RS232_SendByte(int comport_number, int byte);
/* Sends `size` bytes: the number written, or -1 when the write fails. */
VEXA_CAN_SDK_API int RS232_SendBuf(int comport_number, const unsigned char *buf, int size);
/* Closes the port; does nothing for a port that is not open. */
VEXA_CAN_SDK_API void RS232_CloseComport(int comport_number);
/* Modem status lines: 1 when set, 0 when clear or when the status cannot
 * be read. */
VEXA_CAN_SDK_API int RS232_IsDCDEnabled(int comport_number);
VEXA_CAN_SDK_API int RS232_IsRINGEnabled(int comport_number);
VEXA_CAN_SDK_API int RS232_IsCTSEnabled(int comport_number);
VEXA_CAN_SDK_API int RS232_IsDSREnabled(int comport_number);
/* Control lines and the break state. */
VEXA_CAN_SDK_API void RS232_enableDTR(int comport_number);
VEXA_CAN_SDK_API void RS232_disableDTR(int comport_number);
VEXA_CAN_SDK_API void RS232_enableRTS(int comport_number);
VEXA_CAN_SDK_API void RS232_disableRTS(int comport_number);
VEXA_CAN_SDK_API void RS232_enableBREAK(int comport_number);
VEXA_CAN_SDK_API void RS232_disableBREAK(int comport_number);
/* Discard what the driver holds: received bytes, bytes not yet sent, both. */
VEXA_CAN_SDK_API void RS232_flushRX(int comport_number);
VEXA_CAN_SDK_API void RS232_flushTX(int comport_number);
VEXA_CAN_SDK_API void RS232_flushRXTX(int comport_number);
/* Sends the characters of `text` up to its terminating zero byte. */
VEXA_CAN_SDK_API void RS232_cputs(int comport_number, const char *text);
/* COM index of a port name such as "COM3" (gives 2), or -1. */
VEXA_CAN_SDK_API int RS232_GetPortnr(const char *devname);

/* The records' layout is the DLL's whichever compiler reads this header
 * (MinGW or Visual Studio): sizes and the places of the slot and counter
 * arrays, for the 64-bit and the 32-bit DLL. */
#define VEXA_CAN_SDK_WINDOWS_LAYOUT(rb_size, rb_mutex_at, handle_size, fd_at, lock_at, rb_at, pkt_cnt_at)     \
    typedef char vexa_can_sdk_windows_layout[(sizeof(vexa_can_sdk_rb) == (rb_size) &&                         \
                                              offsetof(vexa_can_sdk_rb, mutex) == (rb_mutex_at) &&            \
                                              sizeof(vexa_can_sdk_handle) == (handle_size) &&                 \
                                              offsetof(vexa_can_sdk_handle, fd) == (fd_at) &&                 \
                                              offsetof(vexa_can_sdk_handle, lock) == (lock_at) &&             \
                                              offsetof(vexa_can_sdk_handle, rb) == (rb_at) &&                 \
                                              offsetof(vexa_can_sdk_handle, pkt_cnt) == (pkt_cnt_at))         \
                                                 ? 1                                                          \
                                                 : -1]
#if defined(_WIN64)
VEXA_CAN_SDK_WINDOWS_LAYOUT(48, 40, 1832, 40, 64, 72, 1712);
#else
VEXA_CAN_SDK_WINDOWS_LAYOUT(24, 20, 984, 20, 40, 44, 868);
#endif
#undef VEXA_CAN_SDK_WINDOWS_LAYOUT
#endif /* _WIN32 */

#ifdef __cplusplus
}
#endif

#endif /* VEXA_CAN_SDK_H */
