// The device API: create, list, read, update and delete rows of the devices
// table. Each operation runs one operation of the device store and gives
// exactly one answer; the database's own error text never reaches the caller.
#include <cstdint>
#include <memory>
#include <string>

#include "db/devices.h"
#include "db/device_id.h"
#include "handler/device.h"
#include "handler/device_events.h"
#include "handler/device_query.h"
#include "handler/handler.h"
#include "httpjson/httpjson.h"
#include "log/log.h"

namespace tarvix::handler {

namespace {

// The id of the path, or nullopt when it does not parse.
std::optional<db::DeviceID> PathID(const http::Context& c) {
  return db::DeviceID::Parse(c.Param("id"));
}

// With device events on, the row as it now stands goes out as `event` before
// the answer, so that the events of a device come in the order of the
// answers. Nothing here fails or holds up the request beyond the read.
awaitable<void> AnnounceRow(db::DeviceStore& store, const DeviceEvents& events,
                            std::string_view event, const db::DeviceID& id) {
  Result<std::optional<db::Device>> device = co_await store.Find(id);
  if (device.ok() && !*device) co_return;  // gone already: nothing to tell
  if (!device.ok()) {
    events.CountLost();
    co_return;
  }
  const db::DeviceRow row = (*device)->row();
  events.Publish(event, id.ToString(), &row);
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
  if (!id.ok()) throw http::Panic(id.status());
  const db::NewDevice device{*id, request.Name, request.Description, request.Location,
                             request.StatusID};
  if (Status inserted = co_await Devices->Create(device); !inserted.ok()) {
    c.AddError(inserted.message());
    co_await httpjson::RespondJSON(c, 500, "error", "failed to create device");
    co_return;
  }
  if (Events != nullptr) co_await AnnounceRow(*Devices, *Events, "created", *id);
  co_await httpjson::RespondJSON(c, 201, "id", id->ToString());
}

// The listing goes out while it is read: each batch of rows that the store's
// listing hands over is written into the answer, which goes out as a chunk
// once it holds kPiece bytes or more. The db layer holds no connection
// between batches, so a slow client holds up its own listing only, and a
// listing holds about one batch and one piece in memory whatever the size
// of the table. A listing that fits in one piece is an ordinary answer with
// its length, and so is every failure met before the first piece has gone;
// a failure after that cuts the answer short (the connection closes before
// its end). A page, a listing with a limit, is an ordinary answer of at
// most kMaxPageSize rows, which ends early after the row that takes it to
// the server's max_page_bytes; a page that is full or ends early carries a
// Link header naming the page after its last row.
constexpr size_t kPiece = 32 * 1024;

// With a count asked for, the answer tells it in X-Total-Count.
void SetTotal(http::Context& c, std::optional<int64_t> total) {
  if (total) c.SetHeader("X-Total-Count", std::to_string(*total));
}

// Sends `piece` as the next chunk of the answer, after its head when
// *streaming is not yet set. A write that throws (a failed allocation, say)
// is reported and ends this listing only.
awaitable<Status> SendPiece(http::Context& c, std::string_view piece, bool* streaming,
                            std::optional<int64_t> total) {
  try {
    if (!*streaming) {
      *streaming = true;
      c.SetStatus(200);
      SetTotal(c, total);
      c.SetHeader("Content-Type", "application/json; charset=utf-8");
      if (Status s = co_await c.BeginStream(); !s.ok()) co_return s;
    }
    co_return co_await c.WriteChunk(piece);
  } catch (...) {
    log::ReportException("device listing")(std::current_exception());
  }
  co_return Status::Unavailable("write failed");
}

awaitable<void> Handler::GetDevices(http::Context& c) const {
  Result<DeviceRequest> request = ParseDeviceQuery(c.request().target());
  if (!request.ok()) {
    co_await httpjson::RespondJSON(c, 400, "error",
                                   "invalid query parameter: " + request.status().message());
    co_return;
  }
  const db::DeviceQuery& query = request->query;
  // Counted before the listing, whose head may go out with its first rows;
  // rows that come or go in between may make the two differ.
  std::optional<int64_t> total;
  if (request->count) {
    Result<int64_t> counted = co_await Devices->Count(query);
    if (!counted.ok()) {
      c.AddError(counted.status().message());
      co_await httpjson::RespondJSON(c, 500, "error", "failed to fetch devices");
      co_return;
    }
    total = *counted;
  }
  const std::unique_ptr<db::DeviceListing> listing = Devices->List(query);
  const size_t page_bytes =
      Server.MaxPageBytes > 0 ? static_cast<size_t>(Server.MaxPageBytes) : SIZE_MAX;
  std::string piece;
  json::Writer w(&piece);
  size_t count = 0;
  // The last row's key, for the Link: its texts are gone with the next batch.
  db::DeviceID last_id;
  std::string last_name;
  db::Time last_created;
  bool streaming = false;  // the head has gone out
  bool cut = false;        // the page ended at its bytes
  Status sent;
  Status read;
  while (!cut && sent.ok()) {
    Result<std::span<const db::DeviceRow>> rows = co_await listing->Next();
    if (!rows.ok()) {
      read = rows.status();
      break;
    }
    if (rows->empty()) break;
    for (const db::DeviceRow& row : *rows) {
      if (count++ == 0) w.BeginArray();
      WriteDevice(w, row);
      last_id = row.ID;
      last_created = row.CreatedAt;
      if (db::ByName(query.order)) last_name = row.Name;
      if (query.limit) {
        cut = piece.size() >= page_bytes;
        if (cut) break;
      } else if (piece.size() >= kPiece) {
        sent = co_await SendPiece(c, piece, &streaming, total);
        if (!sent.ok()) break;
        piece.clear();
      }
    }
  }
  const char* failure = nullptr;
  if (!read.ok()) failure = listing->unreadable() ? "failed to scan device" : "failed to fetch devices";

  if (!streaming) {
    if (failure != nullptr) {
      c.AddError(read.message());
      co_await httpjson::RespondJSON(c, 500, "error", failure);
    } else if (count == 0) {
      // No devices is no list at all: null, not [].
      SetTotal(c, total);
      co_await httpjson::RespondJSON(c, 200, [](json::Writer& null) {
        null.Null();
        return Status::OK();
      });
    } else {
      if (cut || (query.limit && count == static_cast<size_t>(*query.limit))) {
        db::DeviceRow key;
        key.ID = last_id;
        key.Name = last_name;
        key.CreatedAt = last_created;
        c.SetHeader("Link", "<" + NextPageTarget(*request, key) + ">; rel=\"next\"");
      }
      SetTotal(c, total);
      w.EndArray();
      co_await httpjson::Respond(c, 200, Status::OK(), piece);
    }
    co_return;
  }
  if (failure == nullptr && sent.ok()) {
    w.EndArray();
    sent = co_await SendPiece(c, piece, &streaming, total);
    if (sent.ok()) sent = co_await c.EndStream();
  }
  if (failure != nullptr || !sent.ok()) {
    c.AddError(failure != nullptr ? failure : sent.message());
    c.Abort();
  }
}

awaitable<void> Handler::GetDevice(http::Context& c) const {
  std::optional<db::DeviceID> id = PathID(c);
  if (!id) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid device id");
    co_return;
  }
  Result<std::optional<db::Device>> device = co_await Devices->Find(*id);
  if (!device.ok()) {
    c.AddError(device.status().message());
    co_await httpjson::RespondJSON(c, 500, "error", "failed to fetch device");
    co_return;
  }
  if (!*device) {
    co_await httpjson::RespondJSON(c, 404, "error", "device not found");
    co_return;
  }
  co_await httpjson::RespondJSON(c, 200, [&](json::Writer& w) {
    WriteDevice(w, (*device)->row());
    return Status::OK();
  });
}

awaitable<void> Handler::UpdateDevice(http::Context& c) const {
  std::optional<db::DeviceID> id = PathID(c);
  if (!id) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid device id");
    co_return;
  }
  UpdateDeviceRequest request;
  if (Status s = httpjson::DecodeBody(c.request(), &request, kUpdateDeviceFields); !s.ok()) {
    co_await httpjson::RespondJSON(c, 400, "error", s.message());
    co_return;
  }
  // The given fields only; the db layer sets them in a fixed order.
  db::DeviceChanges changes;
  if (request.Name) changes.Name = *request.Name;
  if (request.Description) changes.Description = *request.Description;
  if (request.Location) changes.Location = *request.Location;
  changes.StatusID = request.StatusID;
  if (changes.empty()) {
    co_await httpjson::RespondJSON(c, 400, "error", "no fields to update");
    co_return;
  }
  Result<uint64_t> updated = co_await Devices->Update(*id, changes);
  if (!updated.ok()) {
    c.AddError(updated.status().message());
    co_await httpjson::RespondJSON(c, 500, "error", "failed to update device");
    co_return;
  }
  if (Events != nullptr) co_await AnnounceRow(*Devices, *Events, "updated", *id);
  co_await httpjson::RespondJSON(c, 200, "message", "device updated");
}

awaitable<void> Handler::DeleteDevice(http::Context& c) const {
  std::optional<db::DeviceID> id = PathID(c);
  if (!id) {
    co_await httpjson::RespondJSON(c, 400, "error", "invalid device id");
    co_return;
  }
  Result<uint64_t> deleted = co_await Devices->Delete(*id);
  if (!deleted.ok()) {
    c.AddError(deleted.status().message());
    co_await httpjson::RespondJSON(c, 500, "error", "failed to delete device");
    co_return;
  }
  if (Events != nullptr && *deleted > 0) Events->Publish("deleted", id->ToString(), nullptr);
  co_await httpjson::RespondJSON(c, 200, "message", "device deleted");
}

}  // namespace tarvix::handler
