// Finding the board's USB serial ports.
//
// The kernel lists every USB serial port under /sys/bus/usb-serial/devices/
// as a link named ttyUSB<n> into the USB interface directory of the port;
// the USB device's attributes sit two levels up from the port, the
// interface's one level up.  A port is the board's when its USB device is a
// Silicon Labs or FTDI bridge (idVendor 10c4 or 0403) of the multi-port kind
// the board carries (idProduct ea70, CP2105, or 6011, FT4232H) and its device
// node /dev/ttyUSB<n> opens.
//
// The walk and its text handling (discovery.cpp) are the same on every
// platform; the platform file (discovery_posix.cpp, discovery_win32.cpp)
// sizes the fixed buffers and tests the device nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::port {

inline constexpr const char* kUsbSerialDevicesDir = "/sys/bus/usb-serial/devices/";
inline constexpr const char* kPortEntryPrefix = "ttyUSB";
inline constexpr std::size_t kPortEntryPrefixLength = 6;

inline constexpr std::uint16_t kAcceptedVendorIds[2] = {0x10c4, 0x0403};
inline constexpr std::uint16_t kAcceptedProductIds[2] = {0xea70, 0x6011};

// Attribute files, relative to the port's entry in the devices directory.
inline constexpr const char* kVendorAttribute = "/../../idVendor";
inline constexpr const char* kProductAttribute = "/../../idProduct";
inline constexpr const char* kProductNameAttribute = "/../../product";
inline constexpr const char* kSerialAttribute = "/../../serial";
inline constexpr const char* kInterfaceAttribute = "/../bInterfaceNumber";

// An attribute word holds at most 31 characters; longer words are cut there.
inline constexpr std::size_t kWordSize = 32;
// "/dev/ttyUSB<n>" and that line with its line end.
inline constexpr std::size_t kNodeSize = 32;

// True when the directory entry `name` names a USB serial port ("ttyUSB...").
bool is_port_entry(const char* name);

// The port number after the "ttyUSB" prefix, read as atoi reads it (leading
// blanks, a sign, digits up to the first non-digit; none gives 0).  Numbers
// beyond the range of int saturate at its ends.
int port_number(const char* name);

// The device node of port `number`: "/dev/ttyUSB<number>".
void format_node(char (&node)[kNodeSize], int number);

// True when the first four characters of `word` equal one of `ids` written
// as four lower-case hexadecimal digits.
bool id_accepted(const char* word, std::span<const std::uint16_t> ids);

// Writes a + b + c into `out`, cut to fit and always zero-terminated.
// False when the text had to be cut (a cut path names some other file and
// must not be opened).
bool join_path(std::span<char> out, const char* a, const char* b, const char* c);

// Reads the first whitespace-delimited word of the file at `path` into
// `word` (empty when the file holds none).  False, with `word` empty, when
// the file cannot be opened.  The file is closed again before returning.
bool read_word(const char* path, char (&word)[kWordSize]);

enum class EntryCheck {
    accepted,  // a board port: its device node may be tested
    skipped,   // another device
    failed,    // an attribute that must be there could not be opened
};

// Reads the attributes of the port entry `name` of the devices directory
// `dir` (ending in '/'), using `path` as the path buffer.  On `failed` it
// has printed "open <path> fail" (standard output, unless quiet).
EntryCheck check_entry(std::span<char> path, const char* dir, const char* name);

// The newline-separated list of accepted device nodes, kept in a fixed
// buffer that the platform file provides.  Once a line does not fit (with
// the terminating zero byte), the list is full and takes no further lines:
// the text always holds whole lines, the first ones found, and the count
// always equals the number of lines.
class PortList {
public:
    // Zeroes `storage`; it must hold at least one byte.
    explicit PortList(std::span<char> storage);

    // Appends node + "\n"; false (nothing stored) once the list is full.
    bool add(const char* node);

    int count() const { return count_; }
    const char* text() const { return storage_.data(); }
    // Bytes of text without the terminating zero byte.
    std::size_t length() const { return length_; }
    // Copies the text and its terminating zero byte (length() + 1 bytes).
    void copy_to(char* out) const;

private:
    std::span<char> storage_;
    std::size_t length_ = 0;
    int count_ = 0;
    bool full_ = false;
};

// Scans the USB serial ports of the tree below `root` ("" for the machine's
// own tree): the devices directory `root` + kUsbSerialDevicesDir, the device
// nodes `root` + "/dev/ttyUSB<n>".  The listed lines name the nodes without
// `root`, as an application on that tree opens them.  Writes the list (with
// its terminating zero byte) to `text` and the number of lines to `count`,
// and returns 0; returns -1, leaving both untouched, for a null `text` or
// `count` (silently) or after printing "open <path> fail" when the devices
// directory or a required attribute cannot be opened.
// vexa_can_sdk_get_usb_serial_port(text, count) is this scan with root "".
// Defined by the platform file, which hands its buffers to scan_ports.
int find_usb_serial_ports(const char* root, char* text, int* count);

// The scan's fixed buffers; their sizes are the platform's.
struct ScanBuffers {
    std::span<char> dir;   // root + the devices directory
    std::span<char> path;  // attribute paths, then device node paths
    std::span<char> list;  // the port list: the caller's text must hold as much
};

// The scan of find_usb_serial_ports, in the given buffers.
int scan_ports(const ScanBuffers& buffers, const char* root, char* text, int* count);

// The platform's device-node test: true when the node at `path` opens for
// reading and writing.  It is closed again at once.
bool node_opens(const char* path);

}  // namespace vexa::port
