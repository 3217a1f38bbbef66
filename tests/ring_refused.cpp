// Linked into a second sorvane for the tests only: the system refuses every io_uring, as a
// seccomp filter or kernel.io_uring_disabled does, so that the walk without one runs as well.
#include <liburing.h>

#include <cerrno>

extern "C" int __wrap_io_uring_queue_init_params(unsigned, io_uring*, io_uring_params*) { return -ENOSYS; }
