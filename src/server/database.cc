#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "db/db.h"
#include "log/log.h"
#include "server/server.h"

namespace tarvix::server {

std::unique_ptr<db::Pool> OpenDatabase(const config::DatabaseConfig& config) {
  Result<std::unique_ptr<db::Pool>> pool = db::Pool::Open(config);
  if (!pool.ok()) {
    log::Fatal("failed to connect to database: " + log::Escape(pool.status().message()));
  }
  // Pinged on an io_context of this thread, before any I/O thread runs; the
  // connection moves to the first I/O thread that uses it.
  Status status;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, (*pool)->Probe(), [&](std::exception_ptr thrown, Status pinged) {
      status = thrown ? Status::Internal("the ping failed unexpectedly") : std::move(pinged);
    });
    io.run();
  }
  if (!status.ok()) {
    // The client's texts often leave out the port, or the address altogether.
    std::string host = config.Host;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    log::Fatal("failed to ping database: " + log::Escape(host) + ":" + std::to_string(config.Port) +
               ": " + log::Escape(status.message()));
  }
  log::PrintAlways("connected to database");
  return std::move(*pool);
}

}  // namespace tarvix::server
