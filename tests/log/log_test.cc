#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tarvix::log {
namespace {

boost::asio::awaitable<void> Throw(int kind) {
  if (kind == 0) throw std::runtime_error("broke\nforged line");
  if (kind == 1) throw 42;
  co_return;
}

// A task that ends by an exception writes one line and ends alone: the run
// loop goes on with the other work of its io_context.
TEST(ReportExceptionTest, TaskEndsAloneWithOneLine) {
  boost::asio::io_context io;
  bool later_ran = false;
  boost::asio::co_spawn(io, Throw(0), ReportException("mqtt test task"));
  boost::asio::co_spawn(io, Throw(1), ReportException("other task"));
  boost::asio::co_spawn(io, Throw(2), ReportException("quiet task"));
  boost::asio::post(io, [&] { later_ran = true; });
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(io.run());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(later_ran);
  EXPECT_NE(log.find(" mqtt test task: broke\\nforged line\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" other task: unknown exception\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("quiet task"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

}  // namespace
}  // namespace tarvix::log
