// The entry's building blocks: the listen address rule and the engine with
// its middleware and route table.
#ifndef TARVIX_SERVER_SERVER_H_
#define TARVIX_SERVER_SERVER_H_

#include <string>

#include "config/config.h"
#include "handler/handler.h"
#include "http/engine.h"

namespace tarvix::server {

// A non-zero Port wins (":" and the port), else a non-empty Address as it
// stands, else ":8080".
std::string ListenAddress(const config::ServerConfig& server);

// Adds the global middleware and every route of `h` to `engine`; the
// protected group checks bearer tokens signed with `jwt_secret`.
void BuildEngine(http::Engine* engine, const handler::Handler* h, const std::string& jwt_secret);

}  // namespace tarvix::server

#endif  // TARVIX_SERVER_SERVER_H_
