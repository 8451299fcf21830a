// The device API: create, list, read, update and delete rows of the devices
// table. Each operation runs one statement and gives exactly one answer; the
// database's own error text never reaches the caller.
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "db/db.h"
#include "db/device_id.h"
#include "handler/device.h"
#include "handler/device_events.h"
#include "handler/device_query.h"
#include "handler/handler.h"
#include "httpjson/httpjson.h"
#include "log/log.h"

namespace tarvix::handler {

namespace asio = boost::asio;

namespace {

constexpr char kInsertDevice[] =
    "INSERT INTO devices (id, name, description, location, status_id) VALUES (UUID_TO_BIN(?), ?, "
    "?, ?, ?)";
constexpr char kSelectDevices[] =
    "SELECT BIN_TO_UUID(id), name, description, location, status_id, created_at, updated_at FROM "
    "devices";
constexpr char kSelectDevice[] =
    "SELECT BIN_TO_UUID(id), name, description, location, status_id, created_at, updated_at FROM "
    "devices WHERE id = UUID_TO_BIN(?)";
constexpr char kDeleteDevice[] = "DELETE FROM devices WHERE id = UUID_TO_BIN(?)";

// The canonical text of the path's id, or nullopt when it does not parse.
std::optional<std::string> PathID(const http::Context& c) {
  std::optional<db::DeviceID> id = db::DeviceID::Parse(c.Param("id"));
  if (!id) return std::nullopt;
  return id->ToString();
}

// The cause that a 500 records for the request log when ScanDevice refuses
// a row (a NULL, or a value of another type); the caller never sees it.
constexpr char kUnreadableRow[] = "a devices row does not read as a device";

// With device events on, the row as it now stands goes out as `event` before
// the answer, so that the events of a device come in the order of the
// answers. Nothing here fails or holds up the request beyond the read.
awaitable<void> AnnounceRow(db::Pool& pool, const DeviceEvents& events, std::string_view event,
                            const std::string& id) {
  Result<db::Rows> rows = co_await pool.Query(kSelectDevice, id);
  if (rows.ok() && rows->empty()) co_return;  // gone already: nothing to tell
  std::optional<Device> device;
  if (rows.ok()) device = ScanDevice(rows->front());
  if (!device) {
    events.CountLost();
    co_return;
  }
  events.Publish(event, id, &*device);
}

}  // namespace

awaitable<void> Handler::CreateDevice(http::Context& c) const {
  CreateDeviceRequest request;
  if (Status s = httpjson::DecodeBody(c.request(), &request, kCreateDeviceFields); !s.ok()) {
    co_await httpjson::RespondJSON(c, 400, "error", s.message());
    co_return;
  }
  Result<db::DeviceID> id = db::DeviceID::Generate();
  // Without a random source no id can be made: a panic, which the recovery
  // step answers with 500.
  if (!id.ok()) throw std::runtime_error(id.status().message());
  const std::string text = id->ToString();
  Result<uint64_t> inserted = co_await DB->Exec(kInsertDevice, text, request.Name,
                                                request.Description, request.Location,
                                                request.StatusID);
  if (!inserted.ok()) {
    c.AddError(inserted.status().message());
    co_await httpjson::RespondJSON(c, 500, "error", "failed to create device");
    co_return;
  }
  if (Events != nullptr) co_await AnnounceRow(*DB, *Events, "created", text);
  co_await httpjson::RespondJSON(c, 201, "id", text);
}

// The listing goes out while it is read. A pool thread reads the rows one at
// a time and renders them into a piece of about kPiece bytes; it hands each
// full piece to the request's own thread, which sends it as a chunk, and
// reads on once the piece has gone. So a listing holds one piece in memory
// whatever the size of the table, and a slow client slows the reading down;
// the pool bounds how many listings hold a connection that way at once.
// A listing that fits in one piece is an ordinary answer with its length,
// and so is every failure met before the first piece has gone; a failure
// after that cuts the answer short (the connection closes before its end).
// A page, a listing with a limit, is at most kMaxPageSize rows: it is read
// whole before its answer, whose Link header names the page after it.
constexpr size_t kPiece = 32 * 1024;

awaitable<void> Handler::GetDevices(http::Context& c) const {
  Result<DeviceQuery> query = ParseDeviceQuery(c.request().target());
  if (!query.ok()) {
    co_await httpjson::RespondJSON(c, 400, "error",
                                   "invalid query parameter: " + query.status().message());
    co_return;
  }
  const bool paged = query->limit.has_value();
  const std::string statement = query->empty() ? "" : DeviceQueryStatement(*query);
  const std::vector<db::Arg> args = DeviceQueryArgs(*query);
  db::DeviceID last;

  const asio::any_io_executor home = co_await asio::this_coro::executor;
  std::string piece;
  json::Writer w(&piece);
  size_t count = 0;
  bool streaming = false;  // the head has gone out
  Status sent;
  const char* failure = nullptr;
  bool scan_failed = false;

  // Runs on the pool thread and waits there until the piece has been sent.
  auto hand_over = [&]() -> bool {
    std::promise<Status> done;
    asio::co_spawn(
        home,
        [&]() -> awaitable<Status> {
          if (!streaming) {
            streaming = true;
            c.SetStatus(200);
            c.SetHeader("Content-Type", "application/json; charset=utf-8");
            if (Status s = co_await c.BeginStream(); !s.ok()) co_return s;
          }
          co_return co_await c.WriteChunk(piece);
        },
        [&](std::exception_ptr e, Status s) {
          if (e) log::ReportException("device listing")(e);
          done.set_value(e ? Status::Error("write failed") : std::move(s));
        });
    sent = done.get_future().get();
    piece.clear();
    return sent.ok();
  };
  auto each = [&](db::Row& row) {
    std::optional<Device> device = ScanDevice(row);
    if (!device) {
      scan_failed = true;
      failure = "failed to scan device";
      return false;
    }
    if (count++ == 0) w.BeginArray();
    WriteDevice(w, *device);
    last = device->ID;
    return paged || piece.size() < kPiece || hand_over();
  };
  auto list = [&](db::Conn& conn) -> Status {
    if (statement.empty()) return conn.QueryTextEach(kSelectDevices, each);
    Status s = conn.QueryEach(statement, args, each);
    if (!s.ok() && s.message().starts_with(kMissingIndex)) {
      s = conn.QueryEach(DeviceQueryStatement(*query, false), args, each);
    }
    return s;
  };
  // A page never waits for its client while it holds the connection. (Two
  // co_awaits in one conditional expression trip GCC 12.)
  Status read;
  if (paged) {
    read = co_await DB->Run(list);
  } else {
    read = co_await DB->Stream(list);
  }
  if (!read.ok() && failure == nullptr) failure = "failed to fetch devices";
  if (failure == nullptr && paged && count == static_cast<size_t>(*query->limit)) {
    c.SetHeader("Link", "<" + NextPageTarget(*query, last) + ">; rel=\"next\"");
  }

  if (!streaming) {
    if (failure != nullptr) {
      c.AddError(scan_failed ? kUnreadableRow : read.message());
      co_await httpjson::RespondJSON(c, 500, "error", failure);
    } else if (count == 0) {
      // No devices is no list at all: null, not [].
      co_await httpjson::RespondJSON(c, 200, [](json::Writer& null) {
        null.Null();
        return Status::OK();
      });
    } else {
      w.EndArray();
      co_await httpjson::Respond(c, 200, Status::OK(), piece);
    }
    co_return;
  }
  if (failure == nullptr && sent.ok()) {
    w.EndArray();
    sent = co_await c.WriteChunk(piece);
    if (sent.ok()) sent = co_await c.EndStream();
  }
  if (failure != nullptr || !sent.ok()) {
    c.AddError(failure != nullptr ? failure : sent.message());
    c.Abort();
  }
}

awaitable<void> Handler::GetDevice(http::Context& c) const {
  std::optional<std::string> id = PathID(c);
  if (!id) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid device id");
    co_return;
  }
  Result<db::Rows> rows = co_await DB->Query(kSelectDevice, *id);
  if (rows.ok() && rows->empty()) {
    co_await httpjson::RespondJSON(c, 404, "error", "device not found");
    co_return;
  }
  std::optional<Device> device;
  if (rows.ok()) device = ScanDevice(rows->front());
  if (!device) {
    c.AddError(rows.ok() ? kUnreadableRow : rows.status().message());
    co_await httpjson::RespondJSON(c, 500, "error", "failed to fetch device");
    co_return;
  }
  co_await httpjson::RespondJSON(c, 200, [&](json::Writer& w) {
    WriteDevice(w, *device);
    return Status::OK();
  });
}

awaitable<void> Handler::UpdateDevice(http::Context& c) const {
  std::optional<std::string> id = PathID(c);
  if (!id) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid device id");
    co_return;
  }
  UpdateDeviceRequest request;
  if (Status s = httpjson::DecodeBody(c.request(), &request, kUpdateDeviceFields); !s.ok()) {
    co_await httpjson::RespondJSON(c, 400, "error", s.message());
    co_return;
  }
  // The SET list and its arguments in a fixed order, given fields only.
  std::string set;
  std::vector<db::Arg> args;
  auto add = [&](const char* entry, db::Arg value) {
    if (!set.empty()) set += ", ";
    set += entry;
    args.push_back(value);
  };
  if (request.Name) add("name = ?", std::string_view(*request.Name));
  if (request.Description) add("description = ?", std::string_view(*request.Description));
  if (request.Location) add("location = ?", std::string_view(*request.Location));
  if (request.StatusID) add("status_id = ?", *request.StatusID);
  if (args.empty()) {
    co_await httpjson::RespondJSON(c, 400, "error", "no fields to update");
    co_return;
  }
  args.push_back(std::string_view(*id));
  const std::string statement = "UPDATE devices SET " + set + " WHERE id = UUID_TO_BIN(?)";
  Result<uint64_t> updated = co_await DB->Exec(statement, std::move(args));
  if (!updated.ok()) {
    c.AddError(updated.status().message());
    co_await httpjson::RespondJSON(c, 500, "error", "failed to update device");
    co_return;
  }
  if (Events != nullptr) co_await AnnounceRow(*DB, *Events, "updated", *id);
  co_await httpjson::RespondJSON(c, 200, "message", "device updated");
}

awaitable<void> Handler::DeleteDevice(http::Context& c) const {
  std::optional<std::string> id = PathID(c);
  if (!id) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid device id");
    co_return;
  }
  Result<uint64_t> deleted = co_await DB->Exec(kDeleteDevice, *id);
  if (!deleted.ok()) {
    c.AddError(deleted.status().message());
    co_await httpjson::RespondJSON(c, 500, "error", "failed to delete device");
    co_return;
  }
  if (Events != nullptr && *deleted > 0) Events->Publish("deleted", *id, nullptr);
  co_await httpjson::RespondJSON(c, 200, "message", "device deleted");
}

}  // namespace tarvix::handler
