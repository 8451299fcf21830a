// Subscriber: an MQTT client of the test's own that collects what arrives
// under one topic filter, for the tests of the server's device events.
#ifndef TARVIX_TESTS_E2E_SUBSCRIBER_H_
#define TARVIX_TESTS_E2E_SUBSCRIBER_H_

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mqtt/mqtt.h"

namespace tarvix::testutil {

// Collects what arrives under one topic filter.
class Subscriber {
 public:
  Subscriber(const std::string& port, const std::string& filter) : work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
    config::MQTTConfig cfg;
    cfg.Broker = "tcp://127.0.0.1:" + port;
    cfg.ClientID = "events-subscriber-" + std::to_string(::getpid());
    Result<mqtt::Client> client = mqtt::Connect(io_, cfg);
    EXPECT_TRUE(client.ok()) << client.status().message();
    if (!client.ok()) return;
    client_ = *client;
    Status s = boost::asio::co_spawn(io_, client_.Subscribe(filter, [this](std::string_view topic,
                                                                    std::string_view payload) {
                                std::lock_guard<std::mutex> lock(mu_);
                                messages_.emplace_back(topic, payload);
                                arrived_.notify_all();
                              }),
                              boost::asio::use_future)
                   .get();
    EXPECT_TRUE(s.ok()) << s.message();
  }
  ~Subscriber() {
    client_.Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // The messages so far, once there are at least `n` or 10 s have passed.
  std::vector<std::pair<std::string, std::string>> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  mqtt::Client client_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

}  // namespace tarvix::testutil

#endif  // TARVIX_TESTS_E2E_SUBSCRIBER_H_
