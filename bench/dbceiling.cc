// The database ceiling: the device registry's prepared SELECT by id, its
// INSERT or an UPDATE of two columns by id, run straight against MariaDB on
// N connections (one thread each), each statement prepared once per
// connection and reused, for a fixed time. Ids travel as their 16 bytes, as
// the server sends them.
// Prints one JSON line: {"qps":..,"p50_ms":..,"p99_ms":..,"errors":..}.
//
//   tarvix_dbceiling select|insert|update CONNECTIONS SECONDS [IDS_FILE]
//   tarvix_dbceiling select-nonblocking CONNECTIONS SECONDS IDS_FILE [THREADS]
//
// select-nonblocking runs the SELECT with Connector/C's non-blocking calls
// (mysql_stmt_execute_start and _cont), THREADS (4) threads each driving its
// share of the connections from one poll(2) loop, as I/O threads would.
//
// The server's settings come from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD and
// DB_NAME, as for the server itself. IDS_FILE (select and update) holds one
// device id per line; the threads walk it from different places.
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The seven columns must stay in the order in which Run and RunNonBlocking fill their result
// binds: four texts, one integer, two datetimes.
constexpr char kSelect[] =
    "SELECT id, name, description, location, status_id, created_at, updated_at FROM devices "
    "WHERE id = ?";
// The placeholders take params[0] to params[4] in Run in this order. The two timestamp columns are
// left to the table.
constexpr char kInsert[] =
    "INSERT INTO devices (id, name, description, location, status_id) VALUES (?, ?, ?, ?, ?)";
// What PUT /devices/:id with a name and a status runs.
constexpr char kUpdate[] = "UPDATE devices SET name = ?, status_id = ? WHERE id = ?";

enum class Mode { kSelect, kInsert, kUpdate, kSelectNonBlocking };

struct Settings {
  std::string host, user, password, database;
  unsigned int port = 3306;
};

// An empty variable counts as unset, so the fallback applies to both cases.
std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// Ends the whole process from whichever thread calls it, so a worker that fails during setup never
// leaves main waiting for the gate.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "dbceiling: %s\n", what.c_str());
  std::exit(1);
}

// The connection options the server's pool uses: TCP, utf8mb4, no TLS.
MYSQL* Connect(const Settings& s, bool nonblocking = false) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) Die("mysql_init failed");
  if (nonblocking) mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  // Without this, the client library would take the host name localhost to mean the Unix socket,
  // and the run would measure another transport.
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool off = 0;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &off);
  if (mysql_real_connect(mysql, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                         s.database.c_str(), s.port, nullptr, 0) == nullptr) {
    Die(std::string("connect: ") + mysql_error(mysql));
  }
  return mysql;
}

// A random version-4 id as its 16 bytes.
std::string NewID(std::mt19937_64& random) {
  std::string bytes(16, '\0');
  for (int i = 0; i < 16; i += 8) {
    uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  // The high nibble of byte 6 becomes the version and the top two bits of byte 8 the variant, the
  // rest staying random: 0xff turns into 0x4f here and into 0xbf on the next line.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  return bytes;
}

// The 16 bytes of a canonical id text.
std::string IDBytes(const std::string& text) {
  std::string bytes;
  // Takes two hex digits at a time: "3f2a" gives the bytes 0x3f and 0x2a. The extra increment at
  // the end of the body steps over the second digit. A single character left at the end, such as
  // the carriage return of a CRLF file, is not read.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '-') continue;
    bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    ++i;
  }
  if (bytes.size() != 16) Die("not an id: " + text);
  return bytes;
}

// Each thread writes to its own Worker, and main reads them only after joining the threads, so no
// lock is needed.
struct Worker {
  std::vector<double> latencies_ms;
  long errors = 0;
};

// One connection's loop: bind, execute, read every column of the result as
// the server does, until the deadline.
// The clock starts once every connection is open and prepared.
struct Start {
  // Set to the number of threads before the first one starts; each thread takes one off when its
  // connections are ready.
  std::atomic<int> pending;
  std::atomic<bool> go{false};
  Clock::time_point deadline;  // written before go is set
};

void Run(const Settings& s, Mode mode, const std::vector<std::string>& ids, size_t start,
         Start* gate, Worker* out) {
  const bool select = mode == Mode::kSelect;
  MYSQL* mysql = Connect(s);
  MYSQL_STMT* stmt = mysql_stmt_init(mysql);
  const char* sql = select ? kSelect : mode == Mode::kInsert ? kInsert : kUpdate;
  if (stmt == nullptr || mysql_stmt_prepare(stmt, sql, std::strlen(sql)) != 0) {
    Die(std::string("prepare: ") + mysql_error(mysql));
  }
  // Adding start gives the threads different seeds even where random_device repeats itself. Only
  // inserts draw from this generator.
  std::mt19937_64 random(std::random_device{}() + start);
  const std::string name = "bench device", description = "made by the database ceiling",
                    location = "rack 1";
  std::string id;
  int64_t status_id = 1;
  unsigned long id_length = 0;
  // The binds hold pointers to id_length, status_id and the strings above, so those must outlive
  // the loop. A SELECT has one placeholder and uses just the first entry.
  MYSQL_BIND params[5] = {};
  auto bind_text = [](MYSQL_BIND& b, const std::string& text) {
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(text.data());
    b.buffer_length = text.size();
  };
  params[0].buffer_type = MYSQL_TYPE_BLOB;  // a binary string
  params[0].length = &id_length;
  bind_text(params[1], name);
  bind_text(params[2], description);
  bind_text(params[3], location);
  params[4].buffer_type = MYSQL_TYPE_LONGLONG;
  params[4].buffer = &status_id;
  // The UPDATE takes the name, the status and then the id.
  MYSQL_BIND update_params[3] = {params[1], params[4], params[0]};
  // The UPDATE array is a copy, so later changes to a bind have to go through bound. The length
  // and status pointers were copied too and still lead to the same variables.
  MYSQL_BIND* bound = mode == Mode::kUpdate ? update_params : params;

  char text[4][1024];
  unsigned long lengths[7] = {};
  int64_t status_out = 0;
  MYSQL_TIME times[2];
  MYSQL_BIND results[7] = {};
  for (int i = 0; i < 4; ++i) {
    results[i].buffer_type = MYSQL_TYPE_STRING;
    results[i].buffer = text[i];
    results[i].buffer_length = sizeof text[i];
    results[i].length = &lengths[i];
  }
  results[4].buffer_type = MYSQL_TYPE_LONGLONG;
  results[4].buffer = &status_out;
  for (int i = 0; i < 2; ++i) {
    results[5 + i].buffer_type = MYSQL_TYPE_DATETIME;
    results[5 + i].buffer = &times[i];
    results[5 + i].buffer_length = sizeof times[i];
  }
  // Once is enough for the results, because their buffers stay at the same addresses for the life
  // of the statement.
  if (select && mysql_stmt_bind_result(stmt, results) != 0) Die("bind result failed");

  // Room for 262144 samples up front, so that growing the vector does not disturb the timing until
  // a thread passes that count.
  out->latencies_ms.reserve(1 << 18);
  gate->pending.fetch_sub(1);
  while (!gate->go.load(std::memory_order_acquire)) std::this_thread::yield();
  const Clock::time_point deadline = gate->deadline;
  // The deadline is tested only between statements: one begun just before it still runs to its end
  // and is counted.
  for (size_t n = start; Clock::now() < deadline; ++n) {
    // The modulo wraps the walk round the list, so a short file is reused for as long as the run
    // lasts.
    id = mode == Mode::kInsert ? NewID(random) : ids[n % ids.size()];
    // Assigning to id can move its storage, so the pointer and the length are set again before
    // each bind. The id is the third placeholder of the UPDATE and the first of the other
    // statements.
    bound[mode == Mode::kUpdate ? 2 : 0].buffer = id.data();
    bound[mode == Mode::kUpdate ? 2 : 0].buffer_length = id.size();
    id_length = id.size();
    // Cycles through the status ids 1 to 4: n = 7 gives 4 and n = 8 gives 1.
    status_id = 1 + static_cast<int64_t>(n % 4);
    // Taken after the id is made, so that generating it is not part of the latency.
    const Clock::time_point begin = Clock::now();
    bool ok = mysql_stmt_bind_param(stmt, bound) == 0 && mysql_stmt_execute(stmt) == 0;
    if (ok && select) {
      ok = mysql_stmt_store_result(stmt) == 0;
      int rows = 0;
      while (ok && mysql_stmt_fetch(stmt) == 0) ++rows;
      mysql_stmt_free_result(stmt);
      // An id that the table does not hold gives no row and counts as an error. Inserts and
      // updates are judged by the execute alone, so an UPDATE that matches nothing still passes.
      ok = ok && rows == 1;
    }
    if (!ok) {
      ++out->errors;
      // A failed statement leaves no latency, which keeps it out of the rate as well as the
      // percentiles. The loop still moves on to the next id.
      continue;
    }
    out->latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  mysql_stmt_close(stmt);
  mysql_close(mysql);
}

// One connection of a non-blocking thread: the SELECT's steps, each started
// and continued whenever its socket is ready.
struct Pending {
  // A query goes through the steps in this order and then back to kExecute; a failed execute or
  // store jumps straight to kFree.
  enum Step { kExecute, kStore, kFetch, kFree } step = kExecute;
  MYSQL* mysql = nullptr;
  MYSQL_STMT* stmt = nullptr;
  bool started = false;  // the step's _start has been called
  // Zero means that nothing is awaited, which is also the state of a connection that has finished
  // for good.
  int wait = 0;          // MYSQL_WAIT_* the step waits for
  size_t n = 0;
  int rows = 0;
  std::string id;
  unsigned long id_length = 0;
  MYSQL_BIND param = {};
  char text[4][1024];
  unsigned long lengths[7] = {};
  int64_t status_out = 0;
  MYSQL_TIME times[2];
  MYSQL_BIND results[7] = {};
  Clock::time_point begin;
};

void RunNonBlocking(const Settings& s, const std::vector<std::string>& ids,
                    const std::vector<size_t>& starts, Start* gate, Worker* out) {
  // Sized once and never grown: the binds point into the text, lengths and times of their own
  // element, and moving an element would leave them dangling.
  std::vector<Pending> conns(starts.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    Pending& c = conns[i];
    // Connecting and preparing still use the blocking calls, which is harmless before the clock
    // starts. Only the steps in advance are non-blocking.
    c.mysql = Connect(s, true);
    c.stmt = mysql_stmt_init(c.mysql);
    if (c.stmt == nullptr || mysql_stmt_prepare(c.stmt, kSelect, std::strlen(kSelect)) != 0) {
      Die(std::string("prepare: ") + mysql_error(c.mysql));
    }
    c.n = starts[i];
    c.param.buffer_type = MYSQL_TYPE_BLOB;
    c.param.length = &c.id_length;
    for (int k = 0; k < 4; ++k) {
      c.results[k].buffer_type = MYSQL_TYPE_STRING;
      c.results[k].buffer = c.text[k];
      c.results[k].buffer_length = sizeof c.text[k];
      c.results[k].length = &c.lengths[k];
    }
    c.results[4].buffer_type = MYSQL_TYPE_LONGLONG;
    c.results[4].buffer = &c.status_out;
    for (int k = 0; k < 2; ++k) {
      c.results[5 + k].buffer_type = MYSQL_TYPE_DATETIME;
      c.results[5 + k].buffer = &c.times[k];
      c.results[5 + k].buffer_length = sizeof c.times[k];
    }
    if (mysql_stmt_bind_result(c.stmt, c.results) != 0) Die("bind result failed");
  }
  out->latencies_ms.reserve(1 << 18);
  gate->pending.fetch_sub(1);
  while (!gate->go.load(std::memory_order_acquire)) std::this_thread::yield();
  const Clock::time_point deadline = gate->deadline;

  // Runs the connection's steps until one has to wait; false once past the
  // deadline with nothing under way.
  auto advance = [&](Pending& c, int ready) {
    // A step that completes at once falls through to the next one without a poll, so one call can
    // finish several queries before it has to wait.
    for (;;) {
      int status = 0, ret = 0;
      my_bool fret = 0;
      switch (c.step) {
        case Pending::kExecute:
          if (!c.started) {
            // Tested only before a new query, so one already under way is always carried through
            // to kFree.
            if (Clock::now() >= deadline) return false;
            c.id = ids[c.n % ids.size()];
            c.param.buffer = c.id.data();
            c.param.buffer_length = c.id.size();
            c.id_length = c.id.size();
            c.begin = Clock::now();
            if (mysql_stmt_bind_param(c.stmt, &c.param) != 0) Die("bind failed");
            // Both _start and _cont return 0 once the call is complete, with its result in ret, or
            // else the MYSQL_WAIT_* events to wait for. Until then ret means nothing.
            status = mysql_stmt_execute_start(&ret, c.stmt);
          } else {
            status = mysql_stmt_execute_cont(&ret, c.stmt, ready);
          }
          break;
        case Pending::kStore:
          status = c.started ? mysql_stmt_store_result_cont(&ret, c.stmt, ready)
                             : mysql_stmt_store_result_start(&ret, c.stmt);
          break;
        case Pending::kFetch:
          status = c.started ? mysql_stmt_fetch_cont(&ret, c.stmt, ready)
                             : mysql_stmt_fetch_start(&ret, c.stmt);
          break;
        case Pending::kFree:
          status = c.started ? mysql_stmt_free_result_cont(&fret, c.stmt, ready)
                             : mysql_stmt_free_result_start(&fret, c.stmt);
          break;
      }
      c.started = true;
      if (status != 0) {
        // The step and its started flag stay as they are, so the next advance resumes this same
        // call with _cont.
        c.wait = status;
        return true;
      }
      c.started = false;
      ready = 0;
      switch (c.step) {
        case Pending::kExecute:
        case Pending::kStore:
          if (ret != 0) {
            ++out->errors;
            c.step = Pending::kFree;
          } else {
            c.step = c.step == Pending::kExecute ? Pending::kStore : Pending::kFetch;
          }
          break;
        case Pending::kFetch:
          // Each 0 is one more row, and kFetch runs again. Any other result, normally
          // MYSQL_NO_DATA, ends the reading.
          if (ret == 0) {
            ++c.rows;
          } else {
            c.step = Pending::kFree;
          }
          break;
        case Pending::kFree:
          if (c.rows == 1) {
            // The time includes freeing the result, as it does in Run.
            out->latencies_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - c.begin).count());
          } else {
            ++out->errors;
          }
          c.rows = 0;
          ++c.n;
          c.step = Pending::kExecute;
          break;
      }
    }
  };
  std::vector<pollfd> fds(conns.size());
  size_t active = 0;
  // Starts the first query on each connection and counts those that are now waiting. A connection
  // leaves the count when advance returns false.
  for (Pending& c : conns) active += advance(c, 0);
  while (active > 0) {
    for (size_t i = 0; i < conns.size(); ++i) {
      // poll ignores a negative descriptor and reports no events for it, so finished connections
      // can keep their place and the indexes of fds and conns stay matched.
      fds[i].fd = conns[i].wait != 0 ? mysql_get_socket(conns[i].mysql) : -1;
      fds[i].events = static_cast<short>(((conns[i].wait & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                         ((conns[i].wait & MYSQL_WAIT_WRITE) ? POLLOUT : 0));
      fds[i].revents = 0;
    }
    // After a timeout or an interrupting signal no revents are set, so the scan below does nothing
    // and the loop polls again.
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) Die("poll failed");
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].wait == 0 || fds[i].revents == 0) continue;
      int ready = 0;
      // A hang-up or an error is passed on as readable, so that the library meets the failure in
      // its own read and ends the step.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (fds[i].revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      // Must be cleared before the call, since advance sets it only when it has to wait. Left
      // over, it would keep a finished connection in the poll set.
      conns[i].wait = 0;
      if (!advance(conns[i], ready)) --active;
    }
  }
  for (Pending& c : conns) {
    mysql_stmt_close(c.stmt);
    mysql_close(c.mysql);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode_name = argc > 1 ? argv[1] : "";
  // An unknown name also comes out as kInsert here; the check below tells it from a real "insert"
  // and prints the usage.
  const Mode mode = mode_name == "select"               ? Mode::kSelect
                    : mode_name == "select-nonblocking" ? Mode::kSelectNonBlocking
                    : mode_name == "update"             ? Mode::kUpdate
                                                        : Mode::kInsert;
  if (argc < 4 || (mode == Mode::kInsert && mode_name != "insert")) {
    Die("usage: tarvix_dbceiling select|select-nonblocking|insert|update CONNECTIONS SECONDS "
        "[IDS_FILE] [THREADS]");
  }
  const int connections = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  if (connections < 1 || seconds <= 0) Die("CONNECTIONS and SECONDS must be positive");

  Settings s{Env("DB_HOST", "127.0.0.1"), Env("DB_USER", "root"), Env("DB_PASSWORD", ""),
             Env("DB_NAME", "tarvixiot")};
  s.port = static_cast<unsigned int>(std::atoi(Env("DB_PORT", "3306").c_str()));

  std::vector<std::string> ids;
  if (mode != Mode::kInsert) {
    if (argc < 5) Die(mode_name + " needs IDS_FILE");
    std::ifstream file(argv[4]);
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) ids.push_back(IDBytes(line));
    }
    if (ids.empty()) Die(std::string("no ids in ") + argv[4]);
  }

  // Has to come before the threads, because the library's global setup is not thread-safe.
  if (mysql_library_init(0, nullptr, nullptr) != 0) Die("mysql_library_init failed");
  // One thread per connection, or for the non-blocking calls THREADS
  // threads sharing the connections.
  const int nonblocking_threads = argc > 5 ? std::max(1, std::atoi(argv[5])) : 4;
  // Never more threads than connections, so each thread has at least one to drive.
  const int thread_count =
      mode == Mode::kSelectNonBlocking ? std::min(connections, nonblocking_threads) : connections;
  // Sized before the threads start, because each keeps a pointer to its own element.
  std::vector<Worker> workers(thread_count);
  std::vector<std::thread> threads;
  Start gate;
  gate.pending = thread_count;
  for (int t = 0; t < thread_count; ++t) {
    std::vector<size_t> starts;
    // Deals the connections out in turn: with 10 connections and 4 threads, thread 1 gets 1, 5 and
    // 9. In the blocking modes the step equals the number of connections, so each thread gets
    // exactly one.
    for (int i = t; i < connections; i += thread_count) {
      // Spreads the starting points evenly: 1000 ids over 4 connections start at 0, 250, 500 and
      // 750. Inserts have no list and use the connection's number.
      starts.push_back(ids.empty() ? i : ids.size() * i / connections);
    }
    // t and starts are captured by value because both change or go away with this iteration; what
    // is captured by reference outlives the join.
    threads.emplace_back([&, t, starts] {
      mysql_thread_init();
      if (mode == Mode::kSelectNonBlocking) {
        RunNonBlocking(s, ids, starts, &gate, &workers[t]);
      } else {
        Run(s, mode, ids, starts[0], &gate, &workers[t]);
      }
      mysql_thread_end();
    });
  }
  while (gate.pending.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set only after the threads are all ready, so setup takes nothing from the measured time. The
  // release store below makes it visible to a thread that sees go as true.
  gate.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
  gate.go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();

  std::vector<double> all;
  long errors = 0;
  for (Worker& w : workers) {
    all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
    errors += w.errors;
  }
  std::sort(all.begin(), all.end());
  auto percentile = [&](double p) {
    // Takes the sample at that fraction of the sorted list, without interpolation: of 200 samples,
    // p50 is index 100 and p99 index 198. With no samples it prints 0.
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  // Only successful statements count, divided by the requested time rather than the time measured.
  std::printf("{\"qps\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"errors\":%ld}\n",
              static_cast<double>(all.size()) / seconds, percentile(0.50), percentile(0.99),
              errors);
  mysql_library_end();
  return 0;
}
