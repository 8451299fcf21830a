// The warning about a port that drops what the address setting says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "server/server.h"

namespace tarvix::server {
namespace {

TEST(SettingWarningsTest, PortOverAddressOnlyWhenSomethingIsDropped) {
  struct Case {
    std::string address;
    int64_t port;
    bool warns;
  };
  const Case cases[] = {
      {"0.0.0.0", 8080, false},         // the default names no interface
      {"", 8080, false},
      {"0.0.0.0:8080", 8080, false},    // the same port on every interface
      {":8080", 8080, false},
      {"[::]:8080", 8080, false},
      {"::", 8080, false},
      {"127.0.0.1:9000", 0, false},     // the address is used
      {"127.0.0.1:9000", 8080, true},   // host and port dropped
      {"127.0.0.1:8080", 8080, true},   // the host dropped
      {"127.0.0.1", 8080, true},
      {":9000", 8080, true},            // the port dropped
      {"0.0.0.0:9000", 8080, true},
      {"[::1]:8080", 8080, true},
      {"::1", 8080, true},
      {"[::1]", 8080, true},
      {"localhost:8080", 8080, true},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Server.JWTSecret = "k";
    cfg.Server.AdminUsername = "u";
    cfg.Server.AdminPassword = "p";
    cfg.Server.Address = c.address;
    cfg.Server.Port = c.port;
    std::vector<std::string> want;
    if (c.warns) {
      want.push_back("warning: server.port " + std::to_string(c.port) + " overrides server.address " +
                     c.address + ": listening on :" + std::to_string(c.port));
    }
    EXPECT_EQ(SettingWarnings(cfg), want) << c.address << " " << c.port;
  }
}

}  // namespace
}  // namespace tarvix::server
