/*
 * Reports a state text by checking the environment variable, building a Unix socket address from
 * it and sending on a socket that each call opens and closes itself.
 */
#include "server/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tarvix::server {

Status NotifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return Status::OK();
  std::string_view path(name);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // The name is non-empty here, so path[0] exists. Refusing a length equal to sun_path's leaves a
  // zero byte from the initializer to end a path.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof(address.sun_path)) {
    return Status::InvalidArgument("NOTIFY_SOCKET is not a socket path or abstract name");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name starts with a NUL byte and has no terminator.
  if (path[0] == '@') address.sun_path[0] = '\0';
  // Counts the name's own bytes, since trailing zeros would become part of an abstract name.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Status::Unavailable(std::string("notify socket: ") + std::strerror(errno));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // Saved first because close() may overwrite errno.
  int err = errno;
  ::close(fd);
  if (sent < 0) return Status::Unavailable("notify " + std::string(path) + ": " + std::strerror(err));
  return Status::OK();
}

}  // namespace tarvix::server
