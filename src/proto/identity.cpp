// The board's identity queries and the names of serial speeds.
#include <cstdint>

#include "port/serial.hpp"
#include "proto/command.hpp"

namespace {

struct SpeedName {
    int termios_code;
    int bits_per_second;
    const char* name;
};

const SpeedName kSpeedNames[31] = {
    {0, 0, "B0"},
    {1, 50, "B50"},
    {2, 75, "B75"},
    {3, 110, "B110"},
    {4, 134, "B134"},
    {5, 150, "B150"},
    {6, 200, "B200"},
    {7, 300, "B300"},
    {8, 600, "B600"},
    {9, 1200, "B1200"},
    {10, 1800, "B1800"},
    {11, 2400, "B2400"},
    {12, 4800, "B4800"},
    {13, 9600, "B9600"},
    {14, 19200, "B19200"},
    {15, 38400, "B38400"},
    {0x1001, 57600, "B57600"},
    {0x1002, 115200, "B115200"},
    {0x1003, 230400, "B230400"},
    {0x1004, 460800, "B460800"},
    {0x1005, 500000, "B500000"},
    {0x1006, 576000, "B576000"},
    {0x1007, 921600, "B921600"},
    {0x1008, 1000000, "B1000000"},
    {0x1009, 1152000, "B1152000"},
    {0x100a, 1500000, "B1500000"},
    {0x100b, 2000000, "B2000000"},
    {0x100c, 2500000, "B2500000"},
    {0x100d, 3000000, "B3000000"},
    {0x100e, 3500000, "B3500000"},
    {0x100f, 4000000, "B4000000"},
};

}  // namespace

using namespace vexa;

extern "C" {

VEXA_CAN_SDK_API int vexa_can_sdk_get_fw_ver(vexa_can_sdk_handle* handle, uint8_t selector, uint8_t* version) {
    if (!is_open(handle) || version == nullptr) return -1;
    ShortCommand f(0x06);
    f[3] = selector;
    f[4] = 0x01;
    return query(handle, f, {rb_idx_firmware_version, 1000, 4000, "waiting version packet timeout"}, version, 5);
}

VEXA_CAN_SDK_API int vexa_can_sdk_get_uart_canbaudrate(vexa_can_sdk_handle* handle, uint8_t* report) {
    if (!is_open(handle) || report == nullptr) return -1;
    ShortCommand f(0x15);
    f[3] = 0x01;
    return query(handle, f, {rb_idx_uart_canbaudrate, 1000, 4000, "waiting baudrate packet timeout"}, report, 8);
}

VEXA_CAN_SDK_API int vexa_can_sdk_get_sku(vexa_can_sdk_handle* handle, uint8_t* sku) {
    if (!is_open(handle) || sku == nullptr) return -1;
    return query(handle, ShortCommand(0x71), {rb_idx_get_sku, 1000, 2000, "waiting sku packet timeout"}, sku, 8);
}

VEXA_CAN_SDK_API const char* vexa_can_sdk_get_baudrate_string(int speed) {
    const bool bps = port::speeds_in_bits_per_second();
    for (const SpeedName& row : kSpeedNames)
        if ((bps ? row.bits_per_second : row.termios_code) == speed) return row.name;
    return nullptr;
}

}  // extern "C"
