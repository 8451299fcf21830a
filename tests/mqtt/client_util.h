// Shared pieces of the client tests: an io_context on its own thread (as the
// server runs it), a way to run a client coroutine from the test thread, and
// short waits so that timing cases finish quickly.
#ifndef TARVIX_TESTS_MQTT_CLIENT_UTIL_H_
#define TARVIX_TESTS_MQTT_CLIENT_UTIL_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mqtt/mqtt.h"
#include "mqtt/broker_connection.h"

namespace tarvix::mqtt::testing {

using namespace std::chrono_literals;

inline Timing FastTiming() {
  Timing t;
  t.connect_wait = 2s;
  t.connect_timeout = 1s;
  t.connack_wait = 1s;
  t.connect_retry = 300ms;
  t.reconnect_first = 50ms;
  t.reconnect_max = 200ms;
  t.keep_alive = 400ms;
  t.keep_alive_check = 50ms;
  t.ping_timeout = 300ms;
  t.hand_off = 1s;
  t.publish_wait = 1s;
  t.subscribe_wait = 500ms;
  return t;
}

// Values that other threads add, for the test thread to wait on.
template <typename T>
class Collector {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    cv_.notify_all();
  }
  // Waits until `n` values have arrived, or `d` has passed, and returns them.
  std::vector<T> WaitFor(size_t n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return values_.size() >= n; });
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

// Messages a handler received, for the test thread to wait on.
class Inbox {
 public:
  MessageHandler Handler() {
    return [this](std::string_view topic, std::string_view payload) {
      messages_.Add({std::string(topic), std::string(payload)});
    };
  }
  // Waits until `n` messages have arrived and returns them.
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t n,
                                                           std::chrono::milliseconds d = 3s) {
    return messages_.WaitFor(n, d);
  }

 private:
  Collector<std::pair<std::string, std::string>> messages_;
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientTest() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs a client coroutine to its end from the test thread.
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }

  Status Publish(const Client& c, std::string topic, std::string payload) {
    return Run(c.Publish(std::move(topic), std::move(payload)));
  }
  Status Subscribe(const Client& c, std::string filter, MessageHandler handler) {
    return Run(c.Subscribe(std::move(filter), std::move(handler)));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// An environment variable of the test command, or nullopt.
inline std::optional<std::string> TestEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace tarvix::mqtt::testing

#endif  // TARVIX_TESTS_MQTT_CLIENT_UTIL_H_
