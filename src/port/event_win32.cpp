// Windows: no descriptor that poll() or select() could wait on; callers
// fall back to the library's own waits.
#include "port/event.hpp"

namespace vexa::port {

int event_open() { return -1; }
void event_raise(int) {}
void event_clear(int) {}
void event_close(int) {}

}  // namespace vexa::port
