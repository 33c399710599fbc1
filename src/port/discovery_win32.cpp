// USB serial port discovery on Windows: the same walk as on Linux, through
// the C runtime's directory functions, with 260-byte path and list buffers.
// A Windows system has no USB serial devices directory, so the call
// normally reports that it cannot open it and returns -1.
#include <cstddef>

#include <dirent.h>
#include <fcntl.h>
#include <io.h>

#include "core/say.hpp"
#include "port/discovery.hpp"
#include "vexa_can_sdk.h"

namespace vexa::port {

namespace {

// Path buffer, and the list that the caller's buffer must be able to hold.
constexpr std::size_t kPathSize = 260;
constexpr std::size_t kListSize = 260;

bool node_opens(const char* root, const char* node) {
    char path[kPathSize];
    if (!join_path(path, root, node, "")) return false;
    const int fd = ::_open(path, _O_RDWR | _O_BINARY);
    if (fd < 0) return false;
    ::_close(fd);
    return true;
}

}  // namespace

int find_usb_serial_ports(const char* root, char* text, int* count) {
    if (root == nullptr || text == nullptr || count == nullptr) return -1;

    char dir_path[kPathSize];
    DIR* dir = nullptr;
    if (join_path(dir_path, root, kUsbSerialDevicesDir, "")) dir = ::opendir(dir_path);
    if (dir == nullptr) {
        say("open %s fail\n", dir_path);
        return -1;
    }

    char list_storage[kListSize];
    PortList list(list_storage);
    char path[kPathSize];
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_port_entry(entry->d_name)) continue;
        const EntryCheck check = check_entry(path, dir_path, entry->d_name);
        if (check == EntryCheck::failed) {
            ::closedir(dir);
            return -1;
        }
        if (check == EntryCheck::skipped) continue;
        char node[kNodeSize];
        format_node(node, port_number(entry->d_name));
        if (node_opens(root, node)) list.add(node);
    }
    ::closedir(dir);

    list.copy_to(text);
    *count = list.count();
    return 0;
}

}  // namespace vexa::port

extern "C" VEXA_CAN_SDK_API int vexa_can_sdk_get_usb_serial_port(char* ports, int* count) {
    return vexa::port::find_usb_serial_ports("", ports, count);
}
