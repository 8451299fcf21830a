#include "db/devices.h"

#include <array>
#include <cstring>
#include <functional>
#include <semaphore>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvix::db {

namespace asio = boost::asio;

std::optional<DeviceRow> ScanDevice(RowView row) {
  if (row.size() != 7) return std::nullopt;
  DeviceRow device;
  if (!row[0].IsNull()) {
    std::optional<std::string_view> id = row[0].Text();
    if (!id) return std::nullopt;
    if (!id->empty()) {
      if (id->size() != 16) return std::nullopt;
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), id->data(), bytes.size());
      device.ID = DeviceID(bytes);
    }
  }
  std::optional<std::string_view> name = row[1].Text();
  std::optional<std::string_view> description = row[2].Text();
  std::optional<std::string_view> location = row[3].Text();
  std::optional<int64_t> status_id = row[4].Int();
  std::optional<Time> created_at = row[5].DateTime();
  std::optional<Time> updated_at = row[6].DateTime();
  if (!name || !description || !location || !status_id || !created_at || !updated_at) {
    return std::nullopt;
  }
  device.Name = *name;
  device.Description = *description;
  device.Location = *location;
  device.StatusID = *status_id;
  device.CreatedAt = *created_at;
  device.UpdatedAt = *updated_at;
  return device;
}

std::string UpdateDeviceStatement(const DeviceChanges& changes) {
  std::string set;
  auto add = [&](const char* entry) {
    if (!set.empty()) set += ", ";
    set += entry;
  };
  if (changes.Name) add("name = ?");
  if (changes.Description) add("description = ?");
  if (changes.Location) add("location = ?");
  if (changes.StatusID) add("status_id = ?");
  return "UPDATE devices SET " + set + " WHERE id = ?";
}

std::string DeviceQueryStatement(const DeviceQuery& query, bool hint) {
  std::string sql = kSelectDevices;
  // For ORDER BY id LIMIT the optimizer tends to read an equality filter's
  // index from the start of the value, not from `after` on, which makes
  // later pages cost more; naming the index keeps each page one range scan.
  if (hint && query.location) {
    sql += query.status_id ? " FORCE INDEX (devices_location_status)" : " FORCE INDEX (devices_location)";
  } else if (hint && query.status_id) {
    sql += " FORCE INDEX (devices_status)";
  }
  const char* joint = " WHERE ";
  auto add = [&](const char* condition) {
    sql += joint;
    sql += condition;
    joint = " AND ";
  };
  if (query.status_id) add("status_id = ?");
  // The first comparison finds the rows in the index under the column's
  // collation, which ignores letter case and trailing blanks; the second
  // keeps those that match byte for byte.
  if (query.location) add("location = ? AND CAST(location AS BINARY) = ?");
  if (query.after) add("id > ?");
  sql += " ORDER BY id";
  if (query.limit) sql += " LIMIT ?";
  return sql;
}

std::vector<Arg> DeviceQueryArgs(const DeviceQuery& query) {
  std::vector<Arg> args;
  if (query.status_id) args.emplace_back(*query.status_id);
  if (query.location) {
    args.emplace_back(std::string_view(*query.location));
    args.emplace_back(std::string_view(*query.location));
  }
  if (query.after) args.emplace_back(Bytes(query.after->bytes()));
  if (query.limit) args.emplace_back(*query.limit);
  return args;
}

asio::awaitable<Status> InsertDevice(Pool& pool, const NewDevice& device) {
  Result<uint64_t> inserted = co_await pool.Exec(kInsertDevice, Bytes(device.ID.bytes()),
                                                 device.Name, device.Description,
                                                 device.Location, device.StatusID);
  co_return inserted.status();
}

asio::awaitable<Result<std::optional<Device>>> FindDevice(Pool& pool, const DeviceID& id) {
  std::vector<Arg> args{Bytes(id.bytes())};
  std::optional<Device> found;
  bool unreadable = false;
  // The first row the server sends; should there be more, they are dropped.
  Status status = co_await pool.QueryEach(kSelectDevice, std::move(args), [&](RowView view) {
    std::optional<DeviceRow> row = ScanDevice(view);
    if (!row) {
      unreadable = true;
    } else {
      found = Device{row->ID,        std::string(row->Name), std::string(row->Description),
                     std::string(row->Location), row->StatusID, row->CreatedAt,
                     row->UpdatedAt};
    }
    return false;
  });
  if (!status.ok()) co_return status;
  if (unreadable) co_return Status::Internal(kUnreadableRow);
  co_return found;
}

asio::awaitable<Result<uint64_t>> UpdateDevice(Pool& pool, const DeviceID& id,
                                               const DeviceChanges& changes) {
  std::vector<Arg> args;
  if (changes.Name) args.emplace_back(*changes.Name);
  if (changes.Description) args.emplace_back(*changes.Description);
  if (changes.Location) args.emplace_back(*changes.Location);
  if (changes.StatusID) args.emplace_back(*changes.StatusID);
  args.emplace_back(Bytes(id.bytes()));
  const std::string statement = UpdateDeviceStatement(changes);
  co_return co_await pool.Exec(statement, std::move(args));
}

asio::awaitable<Result<uint64_t>> DeleteDevice(Pool& pool, const DeviceID& id) {
  co_return co_await pool.Exec(kDeleteDevice, Bytes(id.bytes()));
}

// The hand-over between the coroutine that reads a listing and the pool
// thread that runs its statement. The thread fills a batch, hands it over
// by resuming the coroutine and, for a listing that goes on, waits on
// `more` until the coroutine asks for the next one or stops. So the two
// never touch the batch at the same time: each does only after the other
// has handed it on (a post, a semaphore), which orders their accesses.
struct DeviceCursor::State {
  // Where a row's texts are in `arena`.
  struct Texts {
    size_t name, description, location, end;
  };

  explicit State(DeviceQuery q) : query(std::move(q)) {}

  // Starts a batch afresh.
  void Clear() {
    rows.clear();
    texts.clear();
    arena.clear();
  }
  // Keeps a row and its texts; gives the bytes of text in the batch.
  size_t Add(const DeviceRow& row) {
    const size_t name = arena.size();
    arena += row.Name;
    const size_t description = arena.size();
    arena += row.Description;
    const size_t location = arena.size();
    arena += row.Location;
    texts.push_back({name, description, location, arena.size()});
    rows.push_back(row);
    return arena.size();
  }
  // Points the rows' texts at the arena, which no longer grows.
  void Seal() {
    for (size_t i = 0; i < rows.size(); ++i) {
      const Texts& t = texts[i];
      rows[i].Name = std::string_view(arena).substr(t.name, t.description - t.name);
      rows[i].Description = std::string_view(arena).substr(t.description, t.location - t.description);
      rows[i].Location = std::string_view(arena).substr(t.location, t.end - t.location);
    }
  }
  // Keeps a row of the result; false, and unreadable set, when it does not
  // read as a device.
  bool Take(RowView view) {
    std::optional<DeviceRow> row = ScanDevice(view);
    if (!row) {
      unreadable = true;
      return false;
    }
    Add(*row);
    return true;
  }
  // Resumes the coroutine; it has left `resume` set before waiting.
  void Resume() { std::exchange(resume, nullptr)(); }

  // The pool thread's part for a listing that streams: runs the statement
  // and fills batches.
  void Run(Conn& conn);
  // A page: the statement's rows as one batch.
  asio::awaitable<void> ReadPage(Pool& pool);

  const DeviceQuery query;
  std::vector<DeviceRow> rows;
  std::vector<Texts> texts;
  std::string arena;
  Status status;
  bool unreadable = false;
  std::exception_ptr panic;
  std::function<void()> resume;
  std::binary_semaphore more{0};
  bool stop = false;      // the coroutine wants no more rows
  bool finished = false;  // the statement has ended: this is the last batch
};

void DeviceCursor::State::Run(Conn& conn) {
  // A run again (on another connection, the first one found closed before
  // use) starts from nothing.
  Clear();
  status = Status::OK();
  unreadable = false;
  auto each = [&](RowView view) {
    if (!Take(view)) return false;
    if (arena.size() < kBatchBytes) return true;
    Seal();
    Resume();
    more.acquire();
    Clear();
    return !stop;
  };
  if (query.empty()) {
    status = conn.QueryTextEach(kSelectDevices, each);
  } else {
    const std::vector<Arg> args = DeviceQueryArgs(query);
    status = conn.QueryEach(DeviceQueryStatement(query), args, each);
    // A table made before the filters' indexes: the same rows without them.
    if (status.IsNotFound() && rows.empty()) {
      status = conn.QueryEach(DeviceQueryStatement(query, false), args, each);
    }
  }
  if (unreadable && status.ok()) status = Status::Internal(kUnreadableRow);
}

asio::awaitable<void> DeviceCursor::State::ReadPage(Pool& pool) {
  auto each = [this](RowView view) { return Take(view); };
  status = co_await pool.QueryEach(DeviceQueryStatement(query), DeviceQueryArgs(query), each);
  // A table made before the filters' indexes: the same rows without them.
  if (status.IsNotFound() && rows.empty()) {
    status = co_await pool.QueryEach(DeviceQueryStatement(query, false), DeviceQueryArgs(query), each);
  }
  if (unreadable && status.ok()) status = Status::Internal(kUnreadableRow);
  if (!status.ok()) Clear();
  Seal();
}

DeviceCursor::DeviceCursor(Pool& pool, DeviceQuery query)
    : pool_(&pool), state_(std::make_shared<State>(std::move(query))) {}

DeviceCursor::~DeviceCursor() {
  if (!started_ || ended_) return;
  // The pool thread waits for the next request of a listing that goes on.
  state_->stop = true;
  state_->more.release();
}

bool DeviceCursor::unreadable() const { return state_->unreadable; }

asio::awaitable<Result<std::span<const DeviceRow>>> DeviceCursor::Next() {
  State& state = *state_;
  if (ended_) {
    if (!state.status.ok()) co_return state.status;
    co_return std::span<const DeviceRow>();
  }
  if (state.query.limit) {
    started_ = ended_ = true;
    co_await state.ReadPage(*pool_);
    if (!state.status.ok()) co_return state.status;
    co_return std::span<const DeviceRow>(state.rows);
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        // The coroutine's executor, kept busy while the pool thread works so
        // that its io_context does not run out of work meanwhile.
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        state.resume = [shared, home] {
          asio::post(home, [shared] { std::move (*shared)(); });
        };
        if (started_) {
          state.more.release();
          return;
        }
        started_ = true;
        pool_->Post([s = state_](Conn& conn) { s->Run(conn); }, true,
                    [s = state_](std::exception_ptr panic, Status why) {
                      // The statement has ended, or never ran: the last batch.
                      s->finished = true;
                      s->panic = panic;
                      if (!why.ok()) s->status = std::move(why);
                      if (!s->status.ok() || panic) s->Clear();
                      s->Seal();
                      if (!s->stop) s->Resume();
                    });
      },
      asio::use_awaitable);
  if (state.finished) ended_ = true;
  if (state.panic) std::rethrow_exception(std::exchange(state.panic, nullptr));
  if (!state.status.ok()) co_return state.status;
  co_return std::span<const DeviceRow>(state.rows);
}

}  // namespace tarvix::db
