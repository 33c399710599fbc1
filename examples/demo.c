/*
 * Opens a board, prints its identity and the first raw CAN frames it sends.
 *
 *   vexa-demo /dev/ttyUSB0 [frames]
 *
 * A raw CAN frame from the board is a 21-byte short frame of type 0x81; the
 * demo prints its 16 payload bytes.
 */
#define _POSIX_C_SOURCE 200809L
#include "demo.h"

#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>

#include "vexa_can_sdk.h"

static void print_bytes(const char *label, const uint8_t *b, size_t n) {
    printf("%s", label);
    for (size_t i = 0; i < n; ++i) printf(" %02x", b[i]);
    printf("\n");
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int vexa_demo_run(const char *path, int frames) {
    static vexa_can_sdk_handle board; /* zeroed: a closed record */
    if (vexa_can_sdk_init(&board, path, B921600, 1) != 0) {
        fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }

    uint8_t version[5];
    if (vexa_can_sdk_get_fw_ver(&board, 0, version) != 0) {
        fprintf(stderr, "no board answers on %s\n", path);
        vexa_can_sdk_deinit(&board);
        return 1;
    }
    printf("firmware version %u.%u.%u.%u.%u\n", version[0], version[1], version[2], version[3],
           version[4]);

    /* Everything but version replies and acknowledgements waits for this. */
    g_isReady = 1;

    uint8_t report[8], sku[8];
    if (vexa_can_sdk_get_uart_canbaudrate(&board, report) == 0) print_bytes("speed report", report, 8);
    if (vexa_can_sdk_get_sku(&board, sku) == 0) print_bytes("sku", sku, 8);

    /* Raw CAN frames land in rb_idx_raw_can_data, 21 bytes each. */
    vexa_can_sdk_rb *can = &board.rb[rb_idx_raw_can_data];
    const double deadline = now_s() + 5.0;
    int got = 0;
    while (got < frames && now_s() < deadline) {
        uint8_t frame[21];
        if (vexa_can_sdk_rb_size(can) < sizeof frame) {
            struct timespec nap = {0, 10 * 1000 * 1000};
            nanosleep(&nap, NULL);
            continue;
        }
        vexa_can_sdk_rb_pop(can, frame, sizeof frame);
        ++got;
        char label[32];
        snprintf(label, sizeof label, "can frame %d:", got);
        print_bytes(label, frame + 3, 16);
    }
    if (got < frames) printf("%d of %d frames received\n", got, frames);

    vexa_can_sdk_deinit(&board);
    return got == frames ? 0 : 1;
}
