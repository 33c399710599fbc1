// What the library's own connections use of the COM-port layer beyond the
// RS232_ functions (Windows build only).
//
// A connection opens its port for overlapped I/O.  On a handle opened
// without it, Windows runs one call at a time: a reader blocked in ReadFile
// or WaitCommEvent would hold up every WriteFile of the application's
// threads until a byte arrived.  With overlapped I/O the reader waits in
// the driver, at no cost and without a timer tick, while commands go out at
// once.  Its reads return at once with what has arrived (the timeouts of
// RS232_OpenComport); between them it waits for the next character
// (WaitCommEvent, EV_RXCHAR).  Its writes are bounded by a write timeout
// (the driver's COMMTIMEOUTS and the wait below), so that a board that stops
// reading cannot hold a command for ever.  The RS232_ functions serve such
// a port as they serve one of their own.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace vexa::port {

// RS232_OpenComport's checks, messages and results, for a port that a
// connection reads: overlapped I/O, and reads that wait for a first byte.
// While the connection that opened it is open, the port is refused to other
// connections as in use (errno EBUSY); the connection's end releases it
// (the port itself stays open until the application closes it).
int open_com_port_for_connection(int index, int speed, const char* mode, int flow_control);
void end_connection_on_port(int index);

// Waits until bytes arrive at an open port, or `stop` is signalled, and
// reads all that has arrived, up to `size` bytes, in one read.  `io` is a manual-reset event
// that only the calling thread uses.  Returns the bytes read (> 0), 0 once
// `stop` is signalled, or -1 when the port fails.
int wait_com_port(int index, unsigned char* buf, int size, HANDLE io, HANDLE stop);

// One write of up to `size` bytes to an open port, which gives up after
// `timeout_ms` or once `stop` (when not null) is signalled.  Returns the
// bytes the driver took (0 when it took none in time), or -1 when the port
// fails.  A port that the application reopened itself is written as
// RS232_SendBuf writes it.
int send_com_port(int index, const unsigned char* buf, int size, HANDLE stop, DWORD timeout_ms);

}  // namespace vexa::port
