// The socket of a database connection as registered with the reactor of
// one io_context, so that its calls wait for the server through Asio.
// Internal to the db module.
//
// A connection stays registered with the io_context of its last call, so
// that the calls that coroutines of one context make one after the other
// cost no registration and none undone; a call from another context moves
// it. An idle connection has no traffic, so the context it stays registered
// with is woken by none. When the context goes away first, its shutdown
// hands back the sockets still registered with it.
//
// Thread safety: a Registration is used by one call at a time, on that
// call's thread; it may be moved or destroyed on another thread than the
// one it was registered from, and its context may go away meanwhile.
#ifndef TARVIX_DB_REGISTRATION_H_
#define TARVIX_DB_REGISTRATION_H_

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/status.h"

namespace tarvix::db {

class Registration {
 public:
  Registration();
  ~Registration();  // Reset()
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // The socket `fd` as registered with the io_context of `executor`: kept
  // from the last call there, or registered now (and no longer anywhere
  // else). The reactor gets a descriptor of the socket of its own: the
  // client closes its own when it loses the server, and that number may go
  // to a new socket before the registration is handed back.
  Result<boost::asio::posix::stream_descriptor*> With(int fd,
                                                      const boost::asio::any_io_executor& executor);
  // Takes the socket out of its reactor. No wait may be pending on it.
  void Reset();

  struct Entry;

 private:
  std::unique_ptr<Entry> entry_;
};

}  // namespace tarvix::db

#endif  // TARVIX_DB_REGISTRATION_H_
