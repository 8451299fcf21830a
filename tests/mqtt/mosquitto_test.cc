// The client against the real mosquitto of the test command, over every
// transport it offers, and through SOCKS5 and HTTP proxies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client_util.h"
#include "fake_broker.h"
#include "mqtt/mqtt.h"
#include "mqtt/broker_connection.h"
#include "testutil/spawn.h"
#include "testutil/test_env.h"

namespace tarvix::mqtt::testing {
namespace {

// The tests skip unless the variables naming the broker's listeners are set. Calls made on the
// test thread block until the client, which runs on the fixture's io_ thread, has an answer, so
// the steps of a test happen strictly in order.
class MosquittoTest : public ClientTest {
 protected:
  // A broker URL built from a test variable, or nullopt when it is unset.
  std::optional<std::string> Url(const char* variable, const std::string& scheme,
                                 const std::string& host = "127.0.0.1",
                                 const std::string& path = "") {
    auto value = TestEnv(variable);
    if (!value) return std::nullopt;
    return scheme + "://" + host + ":" + *value + path;
  }

  static std::string Topic(const std::string& name) {
    // The process id keeps test processes that run at the same time on one broker out of each
    // other's topics; within a process the name has to differ per round trip.
    return "tarvix-test/" + std::to_string(::getpid()) + "/" + name;
  }

  // Connects, subscribes and gets two messages of its own publishing back,
  // in order and byte for byte.
  void RoundTrip(config::MQTTConfig cfg, const std::string& name) {
    auto client = Connect(io_, cfg, FastTiming());
    // A failed ASSERT leaves only RoundTrip, not the calling test, so the caller's later steps,
    // such as joining a proxy thread, still run.
    ASSERT_TRUE(client.ok()) << cfg.Broker << ": " << client.status().message();
    Inbox inbox;
    std::string topic = Topic(name);
    // The subscription has to be confirmed before the first publish, or the broker could drop a
    // message that nobody subscribes to yet. The "/#" filter covers both "/a" and "/b".
    Status subscribed = Subscribe(*client, topic + "/#", inbox.Handler());
    ASSERT_TRUE(subscribed.ok()) << cfg.Broker << ": " << subscribed.message();
    // The explicit length keeps the NUL and the byte after it: 4 + 1 + 5 + 1 + 1 = 12. Without it
    // the string would end after "break", at 10 bytes.
    std::string binary("line\nbreak\0\xff", 12);
    ASSERT_TRUE(Publish(*client, topic + "/a", binary).ok());
    ASSERT_TRUE(Publish(*client, topic + "/b", "second").ok());
    // On a timeout this returns the messages that did arrive, perhaps none, so the size is
    // asserted before got[0] and got[1] are read.
    auto got = inbox.WaitFor(2);
    ASSERT_EQ(got.size(), 2u) << cfg.Broker;
    EXPECT_EQ(got[0].first, topic + "/a");
    EXPECT_EQ(got[0].second, binary);
    EXPECT_EQ(got[1].second, "second");
    // The handler points into inbox, so the client is closed while inbox still exists.
    client->Close();
  }

  static config::MQTTConfig Config(const std::string& broker) {
    config::MQTTConfig cfg;
    cfg.Broker = broker;
    cfg.ClientID = "";  // the broker assigns one; tests never clash
    return cfg;
  }
};

// Expands to several statements and declares `var` in the enclosing scope, so it belongs directly
// in a test body and not under an unbraced if. GTEST_SKIP returns from the function it stands in.
// `var` stays an optional, hence the *port and *url in the tests.
#define BROKER_OR_SKIP(var, expr) \
  auto var = (expr);              \
  if (!var) GTEST_SKIP() << "the test mosquitto is not configured";

TEST_F(MosquittoTest, PlainTCP) {
  BROKER_OR_SKIP(port, TestEnv("TARVIX_TEST_MQTT_PORT"));
  RoundTrip(Config("tcp://127.0.0.1:" + *port), "tcp");
  RoundTrip(Config("mqtt://localhost:" + *port), "mqtt");
  // With neither scheme nor host, as in ":1883", the client has to supply both and still reach the
  // local broker.
  RoundTrip(Config(":" + *port), "colon-port");
}

TEST_F(MosquittoTest, WebSocket) {
  BROKER_OR_SKIP(url, Url("TARVIX_TEST_MQTT_WS_PORT", "ws", "127.0.0.1", "/mqtt"));
  RoundTrip(Config(*url), "ws");
}

TEST_F(MosquittoTest, UnixSocket) {
  BROKER_OR_SKIP(path, TestEnv("TARVIX_TEST_MQTT_SOCKET"));
  RoundTrip(Config("unix://" + *path), "unix");
}

TEST_F(MosquittoTest, UserAndPassword) {
  BROKER_OR_SKIP(url, Url("TARVIX_TEST_MQTT_AUTH_PORT", "tcp"));
  config::MQTTConfig cfg = Config(*url);
  cfg.Username = TestEnv("TARVIX_TEST_MQTT_USER").value_or("");
  cfg.Password = TestEnv("TARVIX_TEST_MQTT_PASSWORD").value_or("");
  RoundTrip(cfg, "auth");

  // The user name stays valid, so the broker refuses the password alone.
  cfg.Password = "wrong";
  auto refused = Connect(io_, cfg, FastTiming());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "connection refused: not authorized");
  cfg.Username.clear();
  EXPECT_FALSE(Connect(io_, cfg, FastTiming()).ok()) << "anonymous";
}

TEST_F(MosquittoTest, TLSVerifiesTheBroker) {
  BROKER_OR_SKIP(port, TestEnv("TARVIX_TEST_MQTT_TLS_PORT"));
  BROKER_OR_SKIP(ca, TestEnv("TARVIX_TEST_MQTT_CA"));
  const char* saved = std::getenv("SSL_CERT_FILE");
  // Copied because the setenv below may invalidate the pointer that getenv returned.
  std::string before = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", ca->c_str(), 1);
  for (const char* scheme : {"ssl", "tls", "mqtts", "tcps", "mqtt+ssl"}) {
    std::string name = scheme;
    // '+' is a wildcard in MQTT filters and not allowed in a published topic, so "mqtt+ssl"
    // becomes "mqtt-ssl" before it goes into one.
    std::replace(name.begin(), name.end(), '+', '-');
    RoundTrip(Config(std::string(scheme) + "://localhost:" + *port), name);
  }
  Timing quick = FastTiming();
  // Lowers the wait from 2 s to 1 s for the two connects below, which are meant to fail.
  quick.connect_wait = 1s;
  // "127.1" is 127.0.0.1 to the resolver, but a name the certificate lacks.
  auto wrong_name = Connect(io_, Config("ssl://127.1:" + *port), quick);
  EXPECT_EQ(wrong_name.status().message(),
            "tls: certificate verify failed: hostname mismatch (127.1:" + *port + ")");
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);  // no trusted authority
  // The wss scheme can use the same listener as the MQTT schemes above: the certificate is checked
  // during the TLS handshake, before any WebSocket request would be sent.
  auto untrusted = Connect(io_, Config("wss://localhost:" + *port), quick);
  EXPECT_EQ(untrusted.status().message(),
            "tls: certificate verify failed: self-signed certificate in certificate chain (localhost:" + *port + ")");
  ::setenv("SSL_CERT_FILE", before.c_str(), 1);
}

// A mosquitto of the test's own that takes only clients with a certificate
// of the test CA, and the client certificate it signed for them.
class CertificateBroker {
 public:
  // Each early return leaves pid_ at -1, which makes Listening() return false at once, so the test
  // reports the failure there.
  explicit CertificateBroker(const std::string& ca) {
    char dir[] = "/tmp/tarvix-client-cert-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    // Stored as soon as the directory exists, so the destructor removes it whichever later step
    // fails.
    dir_ = dir;
    // For /x/ca.crt this is /x, which must also hold ca.key, server.crt and server.key.
    const std::string tls = ca.substr(0, ca.rfind('/'));
    const std::string csr = dir_ + "/client.csr";
    // The signing command needs the request written by the first one, and || skips it when that
    // fails. With -nodes the key is not encrypted, so nothing asks for a passphrase.
    if (testutil::RunCommand({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=tarvix-client",
                              "-keyout", key(), "-out", csr}) != 0 ||
        testutil::RunCommand({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", tls + "/ca.key",
                              "-set_serial", "7", "-days", "2", "-out", cert()}) != 0) {
      return;
    }
    port_ = testutil::FreePort();
    const std::string conf = dir_ + "/mosquitto.conf";
    std::FILE* f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) return;
    // Started as root, mosquitto switches to an unprivileged user unless told otherwise; "user
    // root" keeps its access to the key files.
    std::fprintf(f,
                 "persistence false\nlog_dest none\n%slistener %d 127.0.0.1\nallow_anonymous true\n"
                 "cafile %s\ncertfile %s/server.crt\nkeyfile %s/server.key\nrequire_certificate true\n",
                 ::geteuid() == 0 ? "user root\n" : "", port_, ca.c_str(), tls.c_str(), tls.c_str());
    // Closing flushes the configuration to disk, which has to happen before mosquitto is started
    // to read it.
    std::fclose(f);
    testutil::SpawnOptions options;
    options.die_with_parent = true;
    options.quiet_stdout = true;
    pid_ = testutil::Spawn({"mosquitto", "-c", conf}, options);
  }
  ~CertificateBroker() {
    // The check matters beyond tidiness: kill() with -1 would signal every process this user may
    // signal. Waiting for the exit also means the broker is gone before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Waits until it listens; false when it does not within 10 s.
  bool Listening() const {
    // 200 tries, 50 ms apart, make up the 10 s. A TCP connection is enough as proof; no TLS
    // handshake or client certificate is involved. Each try takes a new socket, since one whose
    // connect failed cannot portably be used again.
    for (int i = 0; pid_ > 0 && i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = {};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int port() const { return port_; }
  std::string cert() const { return dir_ + "/client.crt"; }
  std::string key() const { return dir_ + "/client.key"; }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The CA, certificate and key settings: the broker is trusted by the
// configured CA alone (not SSL_CERT_FILE), and one that requires a client
// certificate takes the configured one; a file that cannot be used fails
// the connection at once, naming its setting.
TEST_F(MosquittoTest, PrivateCAAndClientCertificate) {
  BROKER_OR_SKIP(ca, TestEnv("TARVIX_TEST_MQTT_CA"));
  CertificateBroker broker(*ca);
  ASSERT_TRUE(broker.Listening()) << "the client-certificate mosquitto did not start";
  config::MQTTConfig cfg = Config("mqtts://localhost:" + std::to_string(broker.port()));
  cfg.CAFile = *ca;
  cfg.CertFile = broker.cert();
  cfg.KeyFile = broker.key();
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::string before = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  RoundTrip(cfg, "client-cert");
  // A variable that was unset is removed again, because an empty value is not the same to getenv
  // as none.
  if (saved != nullptr) {
    ::setenv("SSL_CERT_FILE", before.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }

  Timing quick = FastTiming();
  quick.connect_wait = 1s;
  // Keeps the CA setting, so the missing client certificate is the only difference from the round
  // trip that succeeded.
  config::MQTTConfig anonymous = cfg;
  anonymous.CertFile.clear();
  anonymous.KeyFile.clear();
  EXPECT_FALSE(Connect(io_, anonymous, quick).ok()) << "without a client certificate";

  // Pairs a setting with the start of the message expected when that setting alone names a missing
  // file.
  const std::pair<std::string config::MQTTConfig::*, std::string> unusable[] = {
      {&config::MQTTConfig::CAFile, "mqtt.ca_file /nonexistent/ca.crt: "},
      {&config::MQTTConfig::CertFile, "mqtt.cert_file /nonexistent/ca.crt: "},
      {&config::MQTTConfig::KeyFile, "mqtt.key_file /nonexistent/ca.crt: "},
  };
  for (const auto& [field, want] : unusable) {
    config::MQTTConfig bad = cfg;
    bad.*field = "/nonexistent/ca.crt";
    auto started = std::chrono::steady_clock::now();
    auto client = Connect(io_, bad, quick);
    ASSERT_FALSE(client.ok()) << want;
    // rfind from position 0 can match only at the start, so this is a prefix test; the reason
    // after the colon is left open.
    EXPECT_EQ(client.status().message().rfind(want, 0), 0u) << client.status().message();
    EXPECT_EQ(CheckBroker(bad).message(), client.status().message());
    // Finishing in under 1 s shows that such a failure does not use up the connect wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, quick.connect_wait) << want;
  }
  config::MQTTConfig half = cfg;
  half.KeyFile.clear();
  EXPECT_EQ(Connect(io_, half, quick).status().message(),
            "mqtt.cert_file and mqtt.key_file go together: set both or neither");
  EXPECT_TRUE(CheckBroker(cfg).ok());
}

TEST_F(MosquittoTest, ThroughSOCKS5Proxy) {
  BROKER_OR_SKIP(port, TestEnv("TARVIX_TEST_MQTT_PORT"));
  FakeBroker proxy;
  ::setenv("all_proxy", ("socks5h://pu:pp@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  std::string request;
  // RoundTrip blocks the test thread, so the proxy's side of the conversation needs a thread of
  // its own.
  std::thread server([&] {
    auto peer = proxy.Accept();
    if (!peer) return;
    EXPECT_EQ(peer->ReadBytes(4), std::string("\x05\x02\x00\x02", 4)) << "greeting";
    // Choosing method 2 obliges the client to send the user and password from the proxy URL.
    peer->Write(std::string("\x05\x02", 2));
    EXPECT_EQ(peer->ReadBytes(7), std::string("\x01\x02pu\x02pp", 7)) << "user and password";
    peer->Write(std::string("\x01\x00", 2));
    // 5 bytes of header, 14 for "broker.invalid" and 2 for the port.
    request = peer->ReadBytes(5 + 14 + 2);
    peer->Write(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10));
    // Returns once RoundTrip closes its client, which lets the thread end.
    peer->RelayTo(std::stoi(*port));
  });
  // The proxy resolves the name; it reaches the test broker whatever it is.
  RoundTrip(Config("tcp://broker.invalid:1883"), "socks5");
  ::unsetenv("all_proxy");
  // The join comes before `request` is read, since the other thread writes it without a lock. If
  // no client came, Accept has given up after 3 s and the thread ends as well.
  server.join();
  // The host length 0x0e is 14, and the port bytes 07 5b are 7 * 256 + 91 = 1883.
  EXPECT_EQ(request,
            std::string("\x05\x01\x00\x03\x0e", 5) + "broker.invalid" + std::string("\x07\x5b", 2))
      << "CONNECT by name to port 1883";
}

TEST_F(MosquittoTest, WebSocketThroughHTTPProxy) {
  BROKER_OR_SKIP(port, TestEnv("TARVIX_TEST_MQTT_WS_PORT"));
  FakeBroker proxy;
  ::setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  std::string head;
  std::thread server([&] {
    auto peer = proxy.Accept();
    if (!peer) return;
    // Reads up to the blank line that ends the request head. From the 200 reply on, the connection
    // is a plain tunnel, and the WebSocket handshake goes through it to mosquitto.
    head = peer->ReadUntil("\r\n\r\n");
    peer->Write("HTTP/1.1 200 Connection established\r\n\r\n");
    peer->RelayTo(std::stoi(*port));
  });
  RoundTrip(Config("ws://broker.invalid:9001/mqtt"), "ws-proxy");
  ::unsetenv("HTTP_PROXY");
  server.join();
  // Only the request line is fixed; the headers after it may vary.
  EXPECT_TRUE(head.starts_with("CONNECT broker.invalid:9001 HTTP/1.1\r\n")) << head;
}

}  // namespace
}  // namespace tarvix::mqtt::testing
