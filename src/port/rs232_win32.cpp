// The COM-port layer of the Windows build: the RS232_ family and its tables.
//
// A port is named by its COM index, 0 for COM1 up to 47 for COM48, and has
// one entry in the process-wide handle table Cport.  An entry is 0 until
// the port is first opened; a port that is closed, or whose open failed,
// holds INVALID_HANDLE_VALUE.  Every call ignores an index outside the table
// and returns its failure value where it has one, so no call reaches memory
// outside the tables or hands a stale handle to Windows.
//
// RS232_OpenComport opens a port for synchronous I/O with read timeouts that
// make every ReadFile return at once with what has arrived, so a reader
// polls; writes run until the driver has taken every byte.  The library's
// connections open theirs for overlapped I/O instead, with the same read
// timeouts, a write timeout, and a reader that waits in the driver for the
// next character between reads (rs232_win32.hpp); the RS232_ calls behave
// the same on both kinds of port.  All messages go to standard output (perror: standard
// error) whatever g_quiet_print_flag holds.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/say.hpp"
#include "port/rs232_win32.hpp"
#include "port/serial.hpp"
#include "vexa_can_sdk.h"

extern "C" {

VEXA_CAN_SDK_API const char* comports[48] = {
    "\\\\.\\COM1",  "\\\\.\\COM2",  "\\\\.\\COM3",  "\\\\.\\COM4",  "\\\\.\\COM5",  "\\\\.\\COM6",
    "\\\\.\\COM7",  "\\\\.\\COM8",  "\\\\.\\COM9",  "\\\\.\\COM10", "\\\\.\\COM11", "\\\\.\\COM12",
    "\\\\.\\COM13", "\\\\.\\COM14", "\\\\.\\COM15", "\\\\.\\COM16", "\\\\.\\COM17", "\\\\.\\COM18",
    "\\\\.\\COM19", "\\\\.\\COM20", "\\\\.\\COM21", "\\\\.\\COM22", "\\\\.\\COM23", "\\\\.\\COM24",
    "\\\\.\\COM25", "\\\\.\\COM26", "\\\\.\\COM27", "\\\\.\\COM28", "\\\\.\\COM29", "\\\\.\\COM30",
    "\\\\.\\COM31", "\\\\.\\COM32", "\\\\.\\COM33", "\\\\.\\COM34", "\\\\.\\COM35", "\\\\.\\COM36",
    "\\\\.\\COM37", "\\\\.\\COM38", "\\\\.\\COM39", "\\\\.\\COM40", "\\\\.\\COM41", "\\\\.\\COM42",
    "\\\\.\\COM43", "\\\\.\\COM44", "\\\\.\\COM45", "\\\\.\\COM46", "\\\\.\\COM47", "\\\\.\\COM48",
};

VEXA_CAN_SDK_API HANDLE Cport[48] = {};

VEXA_CAN_SDK_API char mode_str[128] = {};

}  // extern "C"

namespace {

constexpr int kPortCount = 48;
constexpr const char kDevicePrefix[] = "\\\\.\\";

constexpr int kAcceptedSpeeds[] = {110,    300,    600,    1200,    2400,    4800,    9600,
                                   19200,  38400,  57600,  115200,  128000,  256000,  500000,
                                   921600, 1000000, 1500000, 2000000, 3000000};

constexpr const char kTailNoFlowControl[] = " xon=off to=off odsr=off dtr=on rts=on";
constexpr const char kTailFlowControl[] = " xon=off to=off odsr=off dtr=on rts=off";

// Opens build the shared device-control text in mode_str; one at a time.
std::mutex g_open_mutex;

// Entries whose handle a connection opened for overlapped I/O.
std::atomic<bool> g_overlapped[kPortCount];
// Ports that an open connection of this process reads.  Windows refuses a
// second CreateFileA of a port that is not shared, but not every driver
// does (wine's does not), and a second open here would replace the handle
// under the connection: a connection's port is refused as in use until the
// connection ends.
std::atomic<bool> g_connection_holds[kPortCount];

bool valid_index(int index) { return index >= 0 && index < kPortCount; }

bool speed_accepted(int speed) {
    for (int s : kAcceptedSpeeds)
        if (s == speed) return true;
    return false;
}

bool is_open_handle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// The handle of an open port, or INVALID_HANDLE_VALUE.
HANDLE port_handle(int index) { return valid_index(index) ? Cport[index] : INVALID_HANDLE_VALUE; }

// Closes the port of an open entry and marks the entry closed; does
// nothing to an entry that is not open.
void close_entry(int index) {
    if (!is_open_handle(Cport[index])) return;
    CloseHandle(Cport[index]);
    Cport[index] = INVALID_HANDLE_VALUE;
    g_overlapped[index] = false;
}

// Appends text to mode_str; the longest text the open builds fits easily.
void append_mode(const char* text) {
    const std::size_t used = std::strlen(mode_str);
    std::snprintf(mode_str + used, sizeof mode_str - used, "%s", text);
}

int open_port(int index, int speed, const char* mode, int flow_control, bool for_connection) {
    using vexa::say_always;
    if (!valid_index(index)) {
        say_always("illegal comport number\n");
        return 1;
    }
    if (!speed_accepted(speed)) {
        say_always("invalid baudrate\n");
        return 1;
    }
    std::snprintf(mode_str, sizeof mode_str, "baud=%d", speed);
    if (mode == nullptr || std::strlen(mode) != 3) {
        say_always("invalid mode \"%s\"\n", mode != nullptr ? mode : "(null)");
        return 1;
    }

    const char data_bits[2] = {mode[0], '\0'};
    if (mode[0] < '5' || mode[0] > '8') {
        say_always("invalid number of data-bits '%c'\n", mode[0]);
        return 1;
    }
    append_mode(" data=");
    append_mode(data_bits);

    const char parity = static_cast<char>(std::tolower(static_cast<unsigned char>(mode[1])));
    if (parity != 'n' && parity != 'e' && parity != 'o') {
        say_always("invalid parity '%c'\n", mode[1]);
        return 1;
    }
    const char parity_text[2] = {parity, '\0'};
    append_mode(" parity=");
    append_mode(parity_text);

    const char stop_bits[2] = {mode[2], '\0'};
    if (mode[2] != '1' && mode[2] != '2') {
        say_always("invalid number of stop bits '%c'\n", mode[2]);
        return 1;
    }
    append_mode(" stop=");
    append_mode(stop_bits);
    append_mode(flow_control ? kTailFlowControl : kTailNoFlowControl);

    say_always("Comport array string = %s\n", comports[index]);
    const bool held = for_connection && g_connection_holds[index].load();
    HANDLE h = held ? INVALID_HANDLE_VALUE
                    : CreateFileA(comports[index], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  for_connection ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = held ? ERROR_SHARING_VIOLATION : GetLastError();
        // A port that this process still holds open keeps its entry, so
        // that it can still be closed.
        if (!is_open_handle(Cport[index])) Cport[index] = INVALID_HANDLE_VALUE;
        say_always("comport numbeer = %d\n", index);
        say_always("unable to open comport\n");
        // A COM port is not shared: one that another handle holds is
        // refused as in use (access denied, or a sharing violation).
        const bool in_use = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        errno = in_use ? EBUSY : ENOENT;
        SetLastError(in_use ? ERROR_SHARING_VIOLATION : error);
        return 1;
    }
    // The new handle replaces one left open on this index.
    close_entry(index);
    Cport[index] = h;
    g_overlapped[index] = for_connection;

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!BuildCommDCBA(mode_str, &dcb)) {
        say_always("unable to set comport dcb settings\n");
        close_entry(index);
        return 1;
    }
    if (flow_control) {
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    }
    if (!SetCommState(h, &dcb)) {
        say_always("unable to set comport cfg settings\n");
        close_entry(index);
        return 1;
    }

    // Reads return at once with what has arrived, on every port.  A
    // connection's writes give up when the driver has not taken every byte
    // within the write timeout (a board that stops reading); the
    // application's own ports write until done.
    COMMTIMEOUTS timeouts;
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = for_connection ? vexa::port::kWriteTimeoutMs : 0;
    if (!SetCommTimeouts(h, &timeouts)) {
        say_always("unable to set comport time-out settings\n");
        close_entry(index);
        return 1;
    }
    // A connection's reader waits for the next character between reads
    // (wait_com_port).
    if (for_connection) {
        SetCommMask(h, EV_RXCHAR);
        g_connection_holds[index].store(true);
    }
    return 0;
}

// A manual-reset event of the calling thread for its overlapped calls.
HANDLE thread_event() {
    struct Event {
        HANDLE handle = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ~Event() {
            if (handle != nullptr) CloseHandle(handle);
        }
    };
    thread_local Event event;
    return event.handle;
}

// The OVERLAPPED record of one call that signals `io` when it ends.  The
// event goes in with its low bit set: the call's end is not posted to an
// I/O completion port.  None is used here, and where none is associated
// the check still costs a call into wine's server for every read and write.
OVERLAPPED overlapped_for(HANDLE io) {
    OVERLAPPED ov{};
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(io) | 1);
    return ov;
}

// The event of such a record, as a handle to wait on.
HANDLE event_of(const OVERLAPPED& ov) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov.hEvent) & ~ULONG_PTR{1});
}

// How a call on an overlapped port started.
enum class Started { failed, done, pending };

// Starts one ReadFile or WriteFile on an overlapped port.  A call that the
// driver could serve at once is done on return, with its event already set.
Started start_io(HANDLE h, bool write, void* buf, DWORD size, OVERLAPPED* ov) {
    const BOOL done = write ? WriteFile(h, buf, size, nullptr, ov) : ReadFile(h, buf, size, nullptr, ov);
    if (done) return Started::done;
    return GetLastError() == ERROR_IO_PENDING ? Started::pending : Started::failed;
}

// Bytes moved by a started call once it has ended, or -1 when it failed
// (0 for a read that was cancelled before a byte came).
int finish_io(HANDLE h, OVERLAPPED* ov) {
    DWORD n = 0;
    if (GetOverlappedResult(h, ov, &n, TRUE)) return static_cast<int>(n);
    return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
}

// Waits for a started call until it ends, `stop` (when not null) is
// signalled or `timeout_ms` passed, and cancels it in the latter cases.
// Bytes moved, as finish_io.  A call done at once costs no wait.
int await_io(HANDLE h, OVERLAPPED* ov, Started started, HANDLE stop, DWORD timeout_ms) {
    if (started == Started::failed) return -1;
    if (started == Started::pending) {
        HANDLE events[2] = {event_of(*ov), stop};
        const DWORD count = stop != nullptr ? 2 : 1;
        if (WaitForMultipleObjects(count, events, FALSE, timeout_ms) != WAIT_OBJECT_0) CancelIoEx(h, ov);
    }
    return finish_io(h, ov);
}

// Reads up to `size` of the bytes that have arrived at an overlapped port,
// without waiting for more: 0 when none have, -1 when the port fails.  It
// asks the driver how many have come first: wine holds a read of an empty
// line until bytes come, whatever the timeouts say.
int read_arrived(HANDLE h, void* buf, DWORD size, HANDLE io) {
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(h, &errors, &status)) return -1;
    const DWORD n = status.cbInQue < size ? status.cbInQue : size;
    if (n == 0) return 0;
    OVERLAPPED ov = overlapped_for(io);
    return await_io(h, &ov, start_io(h, false, buf, n, &ov), nullptr, INFINITE);
}

// One ReadFile (a poll: it returns at once with what has arrived) or one
// WriteFile of the whole buffer, on either kind of port.
int port_io(int index, bool write, void* buf, DWORD size) {
    HANDLE h = Cport[index];
    if (!g_overlapped[index]) {
        DWORD n = 0;
        const BOOL ok = write ? WriteFile(h, buf, size, &n, nullptr) : ReadFile(h, buf, size, &n, nullptr);
        return ok ? static_cast<int>(n) : -1;
    }
    HANDLE io = thread_event();
    if (io == nullptr) return -1;
    if (!write) return read_arrived(h, buf, size, io);
    OVERLAPPED ov = overlapped_for(io);
    return await_io(h, &ov, start_io(h, true, buf, size, &ov), nullptr, INFINITE);
}

// One modem status bit of an open port; 0 when the status cannot be read.
int modem_status_bit(int index, DWORD bit) {
    DWORD status = 0;
    if (!GetCommModemStatus(port_handle(index), &status)) return 0;
    return (status & bit) != 0 ? 1 : 0;
}

void escape(int index, DWORD function) {
    if (valid_index(index)) EscapeCommFunction(Cport[index], function);
}

void purge(int index, DWORD flags) {
    if (valid_index(index)) PurgeComm(Cport[index], flags);
}

}  // namespace

extern "C" {

VEXA_CAN_SDK_API int RS232_OpenComport(int comport_number, int baudrate, const char* mode, int flowctrl) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    return open_port(comport_number, baudrate, mode, flowctrl, false);
}

VEXA_CAN_SDK_API int RS232_PollComport(int comport_number, unsigned char* buf, int size) {
    if (!valid_index(comport_number) || buf == nullptr || size < 0) return -1;
    return port_io(comport_number, false, buf, static_cast<DWORD>(size));
}

VEXA_CAN_SDK_API int RS232_SendByte(int comport_number, int byte) {
    if (!valid_index(comport_number)) return 1;
    unsigned char b = static_cast<unsigned char>(byte);
    return port_io(comport_number, true, &b, 1) < 0 ? 1 : 0;
}

VEXA_CAN_SDK_API int RS232_SendBuf(int comport_number, const unsigned char* buf, int size) {
    if (!valid_index(comport_number) || buf == nullptr || size < 0) return -1;
    return port_io(comport_number, true, const_cast<unsigned char*>(buf), static_cast<DWORD>(size));
}

VEXA_CAN_SDK_API void RS232_CloseComport(int comport_number) {
    if (valid_index(comport_number)) close_entry(comport_number);
}

VEXA_CAN_SDK_API int RS232_IsDCDEnabled(int comport_number) { return modem_status_bit(comport_number, MS_RLSD_ON); }
VEXA_CAN_SDK_API int RS232_IsRINGEnabled(int comport_number) { return modem_status_bit(comport_number, MS_RING_ON); }
VEXA_CAN_SDK_API int RS232_IsCTSEnabled(int comport_number) { return modem_status_bit(comport_number, MS_CTS_ON); }
VEXA_CAN_SDK_API int RS232_IsDSREnabled(int comport_number) { return modem_status_bit(comport_number, MS_DSR_ON); }

VEXA_CAN_SDK_API void RS232_enableDTR(int comport_number) { escape(comport_number, SETDTR); }
VEXA_CAN_SDK_API void RS232_disableDTR(int comport_number) { escape(comport_number, CLRDTR); }
VEXA_CAN_SDK_API void RS232_enableRTS(int comport_number) { escape(comport_number, SETRTS); }
VEXA_CAN_SDK_API void RS232_disableRTS(int comport_number) { escape(comport_number, CLRRTS); }

VEXA_CAN_SDK_API void RS232_enableBREAK(int comport_number) {
    if (valid_index(comport_number) && !SetCommBreak(Cport[comport_number])) std::perror("unable to turn break on");
}

VEXA_CAN_SDK_API void RS232_disableBREAK(int comport_number) {
    if (valid_index(comport_number) && !ClearCommBreak(Cport[comport_number]))
        std::perror("unable to turn break off");
}

VEXA_CAN_SDK_API void RS232_flushRX(int comport_number) { purge(comport_number, PURGE_RXCLEAR | PURGE_RXABORT); }
VEXA_CAN_SDK_API void RS232_flushTX(int comport_number) { purge(comport_number, PURGE_TXCLEAR | PURGE_TXABORT); }

VEXA_CAN_SDK_API void RS232_flushRXTX(int comport_number) {
    purge(comport_number, PURGE_RXCLEAR | PURGE_RXABORT);
    purge(comport_number, PURGE_TXCLEAR | PURGE_TXABORT);
}

VEXA_CAN_SDK_API void RS232_cputs(int comport_number, const char* text) {
    if (text == nullptr) return;
    while (*text != '\0') RS232_SendByte(comport_number, static_cast<unsigned char>(*text++));
}

VEXA_CAN_SDK_API int RS232_GetPortnr(const char* devname) {
    if (devname == nullptr) return -1;
    char name[32];
    std::snprintf(name, sizeof name, "%s%.16s", kDevicePrefix, devname);
    for (int i = 0; i < kPortCount; ++i)
        if (std::strcmp(comports[i], name) == 0) return i;
    return -1;
}

}  // extern "C"

namespace vexa::port {

int open_com_port_for_connection(int index, int speed, const char* mode, int flow_control) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    return open_port(index, speed, mode, flow_control, true);
}

void end_connection_on_port(int index) {
    if (valid_index(index)) g_connection_holds[index].store(false);
}

int wait_com_port(int index, unsigned char* buf, int size, HANDLE io, HANDLE stop) {
    if (!valid_index(index) || buf == nullptr || size <= 0) return -1;
    // Comm-event waits in a row that ended at once on a line that then had
    // nothing to read: a driver whose event wait does not wait (wine's on a
    // pseudo-terminal).  From the second on, ask again at most once a
    // millisecond.
    int idle_rounds = 0;
    for (;;) {
        if (!g_overlapped[index]) {
            // A port that the application reopened itself: poll it.
            if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return 0;
            const int n = RS232_PollComport(index, buf, size);
            if (n != 0) return n;
            WaitForSingleObject(stop, 1);
            continue;
        }
        HANDLE h = Cport[index];
        // Everything that has arrived, in one read.  With the port's
        // timeouts Windows answers at once, with nothing when nothing has
        // come; a driver that holds a read of an empty line until the first
        // bytes come (wine's) answers then, with all of them.  Either way the
        // reply's bytes reach the caller in one call, which matters most
        // where every call is a round trip to a server.
        OVERLAPPED ov = overlapped_for(io);
        const int n = await_io(h, &ov, start_io(h, false, buf, static_cast<DWORD>(size), &ov), stop, INFINITE);
        if (n != 0) return n;
        // Nothing, or a read cut short (a stop, or a purge of the
        // application's): wait in the driver for the next character.
        if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return 0;
        DWORD events = 0;
        OVERLAPPED wait = overlapped_for(io);
        Started started = Started::done;
        if (!WaitCommEvent(h, &events, &wait))
            started = GetLastError() == ERROR_IO_PENDING ? Started::pending : Started::failed;
        if (started == Started::pending) {
            idle_rounds = 0;
            await_io(h, &wait, started, stop, INFINITE);
        } else if (++idle_rounds >= 2) {
            WaitForSingleObject(stop, 1);
        }
    }
}

int send_com_port(int index, const unsigned char* buf, int size, HANDLE stop, DWORD timeout_ms) {
    if (!valid_index(index) || buf == nullptr || size < 0) return -1;
    if (!g_overlapped[index]) return RS232_SendBuf(index, buf, size);
    HANDLE io = thread_event();
    if (io == nullptr) return -1;
    HANDLE h = Cport[index];
    OVERLAPPED ov = overlapped_for(io);
    // The driver ends the write at its own timeout; the wait covers a
    // driver that does not, and a stop.
    return await_io(h, &ov, start_io(h, true, const_cast<unsigned char*>(buf), static_cast<DWORD>(size), &ov), stop,
                    timeout_ms);
}

}  // namespace vexa::port
