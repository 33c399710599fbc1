// A readable-when-signalled descriptor for applications that wait in
// poll()/select() (Linux: an eventfd).  Where there is none, open gives -1.
#pragma once

namespace vexa::port {

// A new descriptor, not readable, non-blocking and close-on-exec; -1 when
// the platform has none or it cannot be made.
int event_open();
// Makes it readable (until cleared); one system call.
void event_raise(int fd);
// Makes it unreadable again.
void event_clear(int fd);
void event_close(int fd);

}  // namespace vexa::port
