// Preloaded into the server by the secrets test: the operating system's
// random source fails, so that creating a device panics and the recovery
// step writes its report, the one log text that quotes a request's headers.
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

extern "C" ssize_t getrandom(void*, size_t, unsigned int) {
  errno = EIO;
  return -1;
}
