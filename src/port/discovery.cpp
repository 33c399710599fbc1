// USB serial port discovery: the directory walk, attribute reading, id
// matching and the port list, the same on every platform (the C runtimes of
// both builds list directories through <dirent.h>).
#include "port/discovery.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <dirent.h>

#include "core/say.hpp"
#include "vexa_can_sdk.h"

namespace vexa::port {

bool is_port_entry(const char* name) {
    return std::strncmp(name, kPortEntryPrefix, kPortEntryPrefixLength) == 0;
}

int port_number(const char* name) {
    const char* p = name + kPortEntryPrefixLength;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    // Accumulate towards the sign's end of the range so INT_MIN is reachable.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) return value > static_cast<long long>(INT_MAX) ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

void format_node(char (&node)[kNodeSize], int number) {
    std::snprintf(node, sizeof node, "/dev/ttyUSB%d", number);
}

bool id_accepted(const char* word, std::span<const std::uint16_t> ids) {
    for (std::uint16_t id : ids) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
        if (std::strncmp(word, text, 4) == 0) return true;
    }
    return false;
}

bool join_path(std::span<char> out, const char* a, const char* b, const char* c) {
    if (out.empty()) return false;
    int n = std::snprintf(out.data(), out.size(), "%s%s%s", a, b, c);
    return n >= 0 && static_cast<std::size_t>(n) < out.size();
}

bool read_word(const char* path, char (&word)[kWordSize]) {
    std::memset(word, 0, sizeof word);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    // The width keeps a long word within the buffer; the rest stays unread.
    static_assert(kWordSize == 32, "the scan width below is kWordSize - 1");
    if (std::fscanf(f, "%31s", word) != 1) word[0] = '\0';
    std::fclose(f);
    return true;
}

namespace {

// Reads an attribute that every board port has; prints why when it cannot.
bool read_required(std::span<char> path, const char* dir, const char* name, const char* attribute,
                   char (&word)[kWordSize]) {
    if (join_path(path, dir, name, attribute) && read_word(path.data(), word)) return true;
    say("open %s fail\n", path.data());
    return false;
}

}  // namespace

EntryCheck check_entry(std::span<char> path, const char* dir, const char* name) {
    char word[kWordSize];
    if (!read_required(path, dir, name, kVendorAttribute, word)) return EntryCheck::failed;
    if (!id_accepted(word, kAcceptedVendorIds)) return EntryCheck::skipped;
    if (!read_required(path, dir, name, kProductAttribute, word)) return EntryCheck::failed;
    if (!id_accepted(word, kAcceptedProductIds)) return EntryCheck::skipped;
    // The product name and the interface number are not used, but a board
    // port has both; the serial number is optional.
    if (!read_required(path, dir, name, kProductNameAttribute, word)) return EntryCheck::failed;
    if (join_path(path, dir, name, kSerialAttribute)) read_word(path.data(), word);
    if (!read_required(path, dir, name, kInterfaceAttribute, word)) return EntryCheck::failed;
    return EntryCheck::accepted;
}

PortList::PortList(std::span<char> storage) : storage_(storage) {
    std::memset(storage_.data(), 0, storage_.size());
}

bool PortList::add(const char* node) {
    if (full_) return false;
    char line[kNodeSize];
    int n = std::snprintf(line, sizeof line, "%s\n", node);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) return false;
    const auto size = static_cast<std::size_t>(n);
    if (length_ + size + 1 > storage_.size()) {
        full_ = true;
        return false;
    }
    std::memcpy(storage_.data() + length_, line, size + 1);
    length_ += size;
    ++count_;
    return true;
}

void PortList::copy_to(char* out) const { std::memcpy(out, storage_.data(), length_ + 1); }

namespace {
struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
}  // namespace

int scan_ports(const ScanBuffers& buffers, const char* root, char* text, int* count) {
    if (root == nullptr || text == nullptr || count == nullptr) return -1;

    const char* dir_path = buffers.dir.data();
    std::unique_ptr<DIR, CloseDir> dir;
    if (join_path(buffers.dir, root, kUsbSerialDevicesDir, "")) dir.reset(::opendir(dir_path));
    if (dir == nullptr) {
        say("open %s fail\n", dir_path);
        return -1;
    }

    PortList list(buffers.list);
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_port_entry(entry->d_name)) continue;
        const EntryCheck check = check_entry(buffers.path, dir_path, entry->d_name);
        if (check == EntryCheck::failed) return -1;
        if (check == EntryCheck::skipped) continue;
        char node[kNodeSize];
        format_node(node, port_number(entry->d_name));
        if (join_path(buffers.path, root, node, "") && node_opens(buffers.path.data())) list.add(node);
    }

    list.copy_to(text);
    *count = list.count();
    return 0;
}

}  // namespace vexa::port

extern "C" VEXA_CAN_SDK_API int vexa_can_sdk_get_usb_serial_port(char* ports, int* count) {
    return vexa::port::find_usb_serial_ports("", ports, count);
}
