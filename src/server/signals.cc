#include "server/signals.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "log/log.h"

namespace tarvix::server {

namespace {

// The handlers run on any thread and the watcher reads on its own: lock-free
// atomics serve both.
sem_t noted;
std::atomic<int> stop_signal{0};  // the first SIGINT or SIGTERM
std::atomic<unsigned> hangups{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

// A handler may not write the log: it wakes the watching thread, which does.
// sem_post may set errno, which the interrupted code may be about to read.
void Wake() {
  int saved = errno;
  sem_post(&noted);
  errno = saved;
}

extern "C" void OnStop(int signal) {
  int none = 0;
  if (stop_signal.compare_exchange_strong(none, signal)) Wake();
}

extern "C" void OnHangup(int) {
  hangups.fetch_add(1);
  Wake();
}

std::mutex mu;
std::condition_variable stop_requested;
bool serving = false;  // guarded by mu
bool stopping = false;  // guarded by mu

// Start-up holds nothing that an exit could lose, but it may wait long for
// the database or the broker: the process ends now, as the signal would have
// ended it unhandled, so that a service manager sees the usual outcome.
[[noreturn]] void ExitDuringStartUp(int signal) {
  log::PrintAlways(std::string(signal == SIGINT ? "SIGINT" : "SIGTERM") + " during start-up: exiting");
  log::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

void Watch() {
  unsigned answered = 0;
  for (;;) {
    while (sem_wait(&noted) != 0 && errno == EINTR) {
    }
    for (; answered != hangups; ++answered) {
      log::PrintAlways("SIGHUP ignored: settings are read only at start; restart the server to "
                       "apply a change");
    }
    if (stop_signal == 0) continue;
    std::lock_guard<std::mutex> lock(mu);
    if (!serving) ExitDuringStartUp(stop_signal.load());
    stopping = true;
    stop_requested.notify_one();
  }
}

}  // namespace

void CatchSignals() {
  sem_init(&noted, 0, 0);
  struct sigaction action = {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnHangup;
  sigaction(SIGHUP, &action, nullptr);
  // A reader of standard error that goes away must not end the server: the
  // log's writes then fail, and what they held is lost. (The database client
  // ignores SIGPIPE too once it is set up; this holds from the start.)
  action.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &action, nullptr);
}

void WatchSignals() { std::thread(Watch).detach(); }

void EndStartUp() {
  std::lock_guard<std::mutex> lock(mu);
  serving = true;
}

void WaitForStop() {
  std::unique_lock<std::mutex> lock(mu);
  stop_requested.wait(lock, [] { return stopping; });
}

}  // namespace tarvix::server
