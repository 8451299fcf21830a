#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

TEST(AppendEscapedCutTest, CutsOnAWholeCharacterAndGivesTheSize) {
  struct Case {
    std::string text;
    size_t limit;
    std::string logged;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"", 0, ""},
      {"a", 0, "... (1 bytes)"},
      // A two-byte character across the limit is left out whole.
      {"abc\xc3\xa9", 4, "abc... (5 bytes)"},
      {"ab\xc3\xa9x", 4, "ab\xc3\xa9... (5 bytes)"},
      // A four-byte one that the limit splits in any of its places.
      {"a\xf0\x9f\x98\x80z", 2, "a... (6 bytes)"},
      {"a\xf0\x9f\x98\x80z", 4, "a... (6 bytes)"},
      {"a\xf0\x9f\x98\x80z", 5, "a\xf0\x9f\x98\x80... (6 bytes)"},
      // The kept start is escaped; bytes that are no character stay \xHH.
      {"\n\xff\xfe\xfd", 3, "\\n\\xff\\xfe... (4 bytes)"},
  };
  for (const Case& tc : cases) {
    std::string out = "x=";
    AppendEscapedCut(&out, tc.text, tc.limit);
    EXPECT_EQ(out, "x=" + tc.logged) << Escape(tc.text) << " at " << tc.limit;
  }
}

// A pipe in packet mode, which keeps each write (of up to 4 KiB) as one
// packet, so that a test sees how the sink wrote, filled up beforehand: the
// sink's first write blocks until the test reads.
class FullPipe {
 public:
  FullPipe() {
    EXPECT_EQ(::pipe2(fds_, O_DIRECT | O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    std::string filler(4096, 'f');
    while (::write(fds_[1], filler.data(), filler.size()) > 0) ++filled_;
    ::fcntl(fds_[1], F_SETFL, 0);
  }
  ~FullPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }

  // Reads until done(what came after the filler); gives the packets read.
  template <typename Done>
  std::vector<std::string> ReadUntilDone(Done done) {
    std::vector<std::string> packets;
    std::string all, buffer(4096, '\0');
    while (!done(all)) {
      ssize_t n = ::read(fds_[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      if (filled_ > 0) {
        --filled_;
        continue;
      }
      packets.emplace_back(buffer, 0, static_cast<size_t>(n));
      all += packets.back();
    }
    return packets;
  }
  std::vector<std::string> ReadUntil(std::string_view text) {
    return ReadUntilDone([text](const std::string& all) { return all.find(text) != std::string::npos; });
  }

 private:
  int fds_[2];
  int filled_ = 0;
};

std::string Joined(const std::vector<std::string>& messages) {
  std::string all;
  for (const std::string& m : messages) all += m;
  return all;
}

// Threads that write lines longer than a pipe holds, all at once: each line
// arrives whole, and each thread's lines in the order written.
TEST(SinkTest, LinesOfManyThreadsArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
  });
  constexpr int kThreads = 8, kLines = 100;
  auto line_of = [](int thread, int n) {
    size_t size = static_cast<size_t>((thread * 7919 + n * 104729) % 100000);
    return std::to_string(thread) + " " + std::to_string(n) + " " + std::string(size, 'a' + thread) + "\n";
  };
  {
    Sink sink(fds[1], 1 << 30);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) sink.Append(line_of(t, n));
      });
    }
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(sink.dropped(), 0u);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::map<int, int> next;  // thread: its next line
  size_t start = 0, lines = 0;
  for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1, ++lines) {
    std::string line = received.substr(start, end + 1 - start);
    int thread = std::atoi(line.c_str());
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.substr(0, 40);
    ASSERT_EQ(line, line_of(thread, next[thread]++)) << line.substr(0, 40);
  }
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// Lines queued while the sink waits for its reader go out together, in one
// write, each whole.
TEST(SinkTest, LinesQueuedTogetherGoInOneWrite) {
  FullPipe pipe;
  Sink sink(pipe.fd(), 1 << 20);
  sink.Append("first\n");
  std::string expected = "first\n";
  for (int i = 0; i < 100; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    sink.Append(line);
    expected += line;
  }
  std::vector<std::string> messages = pipe.ReadUntil("line 99\n");
  EXPECT_EQ(Joined(messages), expected);
  // The first line may have gone out alone, before the others came.
  EXPECT_LE(messages.size(), 2u);
  EXPECT_TRUE(sink.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

// A full queue drops whole lines and counts them; the writer says how many
// after the lines queued before them, and lines that fit again follow
// without it. A forced line is never dropped.
TEST(SinkTest, DropsAreCountedAndSaid) {
  FullPipe pipe;
  Sink sink(pipe.fd(), 1000);
  const std::string line = std::string(99, 'k') + "\n";
  for (int i = 0; i < 21; ++i) sink.Append(line);  // 10 fit, with what is being written
  const std::string forced = std::string(1999, 'F') + "\n";
  sink.Append(forced, /*force=*/true);
  EXPECT_EQ(sink.dropped(), 11u);

  // Drops are said with the batch the writer takes after them: in one line,
  // or in two when it took one while they happened.
  const std::regex said(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: log: (\d+) lines? dropped: standard error did not keep up\n)");
  auto said_total = [&](const std::string& all) {
    int total = 0;
    for (std::sregex_iterator it(all.begin(), all.end(), said), end; it != end; ++it) total += std::stoi((*it)[1]);
    return total;
  };
  std::string all = Joined(pipe.ReadUntilDone([&](const std::string& all) {
    return said_total(all) == 11 && all.find(forced) != std::string::npos;
  }));
  std::string kept;
  for (int i = 0; i < 10; ++i) kept += line;
  EXPECT_GE(all.find("warning: log: "), kept.size()) << all.substr(0, 200);
  EXPECT_EQ(std::regex_replace(all, said, ""), kept + forced) << all.substr(0, 200);

  sink.Append("after\n");
  EXPECT_EQ(Joined(pipe.ReadUntil("after\n")), "after\n");
  EXPECT_EQ(sink.dropped(), 11u);
}

// Flush waits for the reader only until its deadline, and succeeds once the
// reader takes the lines.
TEST(SinkTest, FlushGivesUpOnAStalledReader) {
  FullPipe pipe;
  Sink sink(pipe.fd(), 1 << 20);
  sink.Append("stuck\n");
  EXPECT_FALSE(sink.Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  std::thread reader([&] { pipe.ReadUntil("stuck\n"); });
  EXPECT_TRUE(sink.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  reader.join();
}

// The process log once started: Fatal's line follows the lines before it
// and the process exits with status 1.
TEST(ProcessLogDeathTest, FatalWritesItsLineAfterTheOthers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Start();
        for (int i = 0; i < 1000; ++i) Print("line before");
        Fatal("the fatal line");
      },
      ::testing::ExitedWithCode(1), "line before\n(.|\n)*the fatal line\n$");
}

// Neither exit nor Fatal waits forever for a standard error nobody reads.
TEST(ProcessLogDeathTest, ExitIsBoundedWhenStandardErrorIsNotRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto stall_stderr = [] {
    int fds[2];
    if (::pipe(fds) != 0) std::_Exit(3);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string filler(4096, 'f');
    while (::write(fds[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    ::dup2(fds[1], STDERR_FILENO);
    Start();
    Print("a line that cannot be written");
  };
  EXPECT_EXIT(
      {
        stall_stderr();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        stall_stderr();
        Fatal("a fatal line");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tarvix::log
