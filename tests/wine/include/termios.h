/*
 * Serial speed names for the test programs of the Windows build.
 *
 * On Linux the library takes termios speed codes (B115200 is 0x1002); on
 * Windows it takes the rate in bit/s.  The tests name speeds by their
 * termios constants, so in the Windows test build each constant is the rate
 * it names.  Nothing else of termios exists there.
 */
#ifndef VEXA_TEST_WINDOWS_TERMIOS_H
#define VEXA_TEST_WINDOWS_TERMIOS_H

#define B0 0
#define B50 50
#define B75 75
#define B110 110
#define B134 134
#define B150 150
#define B200 200
#define B300 300
#define B600 600
#define B1200 1200
#define B1800 1800
#define B2400 2400
#define B4800 4800
#define B9600 9600
#define B19200 19200
#define B38400 38400
#define B57600 57600
#define B115200 115200
#define B230400 230400
#define B460800 460800
#define B500000 500000
#define B576000 576000
#define B921600 921600
#define B1000000 1000000
#define B1152000 1152000
#define B1500000 1500000
#define B2000000 2000000
#define B2500000 2500000
#define B3000000 3000000
#define B3500000 3500000
#define B4000000 4000000

#endif
