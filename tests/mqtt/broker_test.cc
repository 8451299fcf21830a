/*
 * Checks the decisions taken from an MQTT broker address before connecting. ParseBroker splits the
 * address into its parts, CredentialsFor merges its login with the configured one, and ProxyFor
 * chooses a proxy by scheme, host and port, with NoProxyMatches tested separately for the
 * exemption list. The proxy tests supply the environment as a map behind a Getenv callback, so
 * they do not depend on the variables of the process running them.
 */
#include "mqtt/broker.h"

#include <map>

#include <gtest/gtest.h>

#include "mqtt/proxy.h"

namespace tarvix::mqtt {
namespace {

// Without a scheme the address is taken as tcp, and an empty host becomes 127.0.0.1. The scheme is
// lower-cased, IPv6 brackets are removed, and a missing port stays empty instead of getting a
// default.
TEST(BrokerTest, Normalisation) {
  struct Case {
    const char* value;
    const char* scheme;
    const char* host;
    const char* port;
  } cases[] = {
      {":1883", "tcp", "127.0.0.1", "1883"},
      {"localhost:1884", "tcp", "localhost", "1884"},
      {"tcp://broker.example", "tcp", "broker.example", ""},
      {"MQTTS://[::1]:8883", "mqtts", "::1", "8883"},
      {"ws://h:9001/mqtt?x=1", "ws", "h", "9001"},
  };
  for (const Case& c : cases) {
    auto b = ParseBroker(c.value);
    // ASSERT, not EXPECT: the lines below dereference the result.
    ASSERT_TRUE(b.ok()) << c.value;
    EXPECT_EQ(b->scheme, c.scheme) << c.value;
    EXPECT_EQ(b->host, c.host) << c.value;
    EXPECT_EQ(b->port, c.port) << c.value;
  }
  EXPECT_EQ(ParseBroker("ws://h:9001/mqtt?x=1")->target, "/mqtt?x=1");
  EXPECT_EQ(ParseBroker("ws://h")->target, "/");
}

TEST(BrokerTest, UnixSocketPath) {
  // The third slash belongs to the path and makes it absolute; with two slashes the name is
  // relative. Percent escapes are decoded.
  EXPECT_EQ(ParseBroker("unix:///run/mosquitto/mqtt.sock")->socket_path,
            "/run/mosquitto/mqtt.sock");
  EXPECT_EQ(ParseBroker("unix://mqtt.sock")->socket_path, "mqtt.sock");
  EXPECT_EQ(ParseBroker("unix:///tmp/a%20b.sock")->socket_path, "/tmp/a b.sock");
}

TEST(BrokerTest, UnparseableAddresses) {
  // A port that is not a number, a space in the host and an unclosed bracket all give the same
  // message.
  for (const char* value : {"tcp://127.0.0.1:abc", "tcp://host name:1883", "tcp://[::1:1883"}) {
    auto b = ParseBroker(value);
    ASSERT_FALSE(b.ok()) << value;
    EXPECT_EQ(b.status().message(), "no servers defined to connect to");
  }
}

TEST(BrokerTest, Credentials) {
  struct Case {
    const char* url;
    const char* username;
    const char* password;
    // nullopt means the field is left out. A user name in the address replaces the configured one,
    // but the configured password still fills in if the address has none, provided a configured
    // user name exists: urluser with u/p sends urluser/p, with an empty name and p only urluser.
    // An empty user name in the address (":pw@") suppresses both fields.
    std::optional<std::string> sent_user;
    std::optional<std::string> sent_password;
  } cases[] = {
      {"tcp://h:1", "", "", std::nullopt, std::nullopt},
      {"tcp://h:1", "", "secret", std::nullopt, std::nullopt},
      {"tcp://h:1", "u", "", "u", std::nullopt},
      {"tcp://h:1", "u", "p", "u", "p"},
      {"tcp://url%40user:url%3Apw@h:1", "u", "p", "url@user", "url:pw"},
      {"tcp://urluser@h:1", "u", "p", "urluser", "p"},
      {"tcp://urluser@h:1", "", "p", "urluser", std::nullopt},
      {"tcp://:pw@h:1", "u", "p", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    config::MQTTConfig cfg;
    cfg.Username = c.username;
    cfg.Password = c.password;
    Credentials got = CredentialsFor(*ParseBroker(c.url), cfg);
    EXPECT_EQ(got.username, c.sent_user) << c.url << " " << c.username;
    EXPECT_EQ(got.password, c.sent_password) << c.url << " " << c.username;
  }
}

TEST(ProxyTest, NoProxyList) {
  const char* list = "internal.example, .corp.example,10.0.0.0/8, 192.168.1.5:1884,[::1]";
  struct Case {
    const char* host;
    const char* port;
    bool direct;
  } cases[] = {
      {"internal.example", "1883", true},   {"mq.internal.example", "1883", true},
      {"xinternal.example", "1883", false}, {"a.corp.example", "1883", true},
      {"corp.example", "1883", false},      {"10.2.3.4", "1883", true},
      {"11.2.3.4", "1883", false},          {"192.168.1.5", "1884", true},
      {"192.168.1.5", "1883", false},       {"::1", "1883", true},
      {"INTERNAL.example", "1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(list, c.host, c.port), c.direct) << c.host << ":" << c.port;
  }
  EXPECT_TRUE(NoProxyMatches("*", "anything", "1"));
  EXPECT_FALSE(NoProxyMatches("", "anything", "1"));
}

// Only a non-empty all_proxy switches SOCKS5 on; ALL_PROXY then names the
// proxy when it is set.
TEST(ProxyTest, LowerCaseAllProxySwitchesItOn) {
  // In the row with "x", the value only switches the proxy on, since ALL_PROXY supplies the
  // address. An unusable ALL_PROXY gives no proxy at all; it does not fall back to the lower-case
  // value.
  struct Case {
    const char* all_proxy;  // nullptr: unset
    const char* upper;
    const char* host;  // nullptr: no proxy
  } cases[] = {
      {nullptr, nullptr, nullptr},
      {nullptr, "socks5://upper:1080", nullptr},
      {"", "socks5://upper:1080", nullptr},
      {"socks5://lower:1080", nullptr, "lower"},
      {"socks5://lower:1080", "", "lower"},
      {"socks5://lower:1080", "socks5://upper:1080", "upper"},
      {"x", "socks5://upper:1080", "upper"},
      {"socks5://lower:1080", "not a url", nullptr},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.all_proxy) env["all_proxy"] = c.all_proxy;
    if (c.upper) env["ALL_PROXY"] = c.upper;
    // Unset and empty variables both read as an empty string. The count check keeps env[name] from
    // inserting entries for names merely looked up.
    Getenv getenv = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };
    std::string label = std::string(c.all_proxy ? c.all_proxy : "(unset)") + " / " +
                        (c.upper ? c.upper : "(unset)");
    for (const char* scheme : {"tcp", "ssl"}) {
      auto proxy = ProxyFor(scheme, "broker", "1883", getenv);
      // Stopping on a mismatch also guarantees that c.host is not null in the comparison below.
      ASSERT_EQ(proxy.has_value(), c.host != nullptr) << scheme << " " << label;
      if (proxy) EXPECT_EQ(proxy->host, c.host) << scheme << " " << label;
    }
  }
}

TEST(ProxyTest, ChoiceFromEnvironment) {
  // The steps share this map and build on one another, so moving one changes what the later ones
  // see.
  std::map<std::string, std::string> env;
  Getenv getenv = [&](const char* name) { return env.count(name) ? env[name] : std::string(); };

  EXPECT_FALSE(ProxyFor("tcp", "broker", "1883", getenv));
  env["ALL_PROXY"] = "socks5://upper-only:1080";
  EXPECT_FALSE(ProxyFor("tcp", "broker", "1883", getenv)) << "ALL_PROXY alone";
  env.erase("ALL_PROXY");
  env["all_proxy"] = "socks5://user:pw@proxy.lan";
  auto p = ProxyFor("mqtts", "broker", "8883", getenv);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, Proxy::Kind::kSOCKS5);
  EXPECT_EQ(p->host, "proxy.lan");
  // The address gave no port, so this is the SOCKS5 default.
  EXPECT_EQ(p->port, "1080");
  EXPECT_EQ(p->user, "user");
  EXPECT_EQ(p->password, "pw");
  env["ALL_PROXY"] = "socks5h://upper:1081";  // the upper-case form wins
  EXPECT_EQ(ProxyFor("tcp", "broker", "1883", getenv)->host, "upper");
  EXPECT_EQ(ProxyFor("tcp", "broker", "1883", getenv)->port, "1081");
  EXPECT_FALSE(ProxyFor("unix", "", "", getenv)) << "no proxy for Unix sockets";
  EXPECT_FALSE(ProxyFor("ws", "broker", "80", getenv)) << "WebSocket uses the HTTP proxy";
  env["no_proxy"] = "broker";
  EXPECT_FALSE(ProxyFor("tcp", "broker", "1883", getenv));
  EXPECT_TRUE(ProxyFor("tcp", "other", "1883", getenv));
  env["ALL_PROXY"] = "http://not-socks:3128";  // unusable: a direct connection
  EXPECT_FALSE(ProxyFor("tcp", "other", "1883", getenv));

  // A value without a scheme is accepted as host and port. The unusable ALL_PROXY is still set
  // here and does not affect ws.
  env["HTTP_PROXY"] = "webproxy:3128";
  auto w = ProxyFor("ws", "other", "80", getenv);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, Proxy::Kind::kHTTP);
  EXPECT_EQ(w->host, "webproxy");
  EXPECT_EQ(w->port, "3128");
  EXPECT_FALSE(ProxyFor("wss", "other", "443", getenv)) << "wss reads HTTPS_PROXY";
  // Loopback hosts go direct although no_proxy still lists only "broker".
  EXPECT_FALSE(ProxyFor("ws", "localhost", "80", getenv));
  EXPECT_FALSE(ProxyFor("ws", "127.0.0.1", "80", getenv));
}

}  // namespace
}  // namespace tarvix::mqtt
