// The device API: create, list, read, update and delete rows of the devices
// table. Each operation runs one statement and gives exactly one answer; the
// database's own error text never reaches the caller.
#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/device_id.h"
#include "handler/device.h"
#include "handler/handler.h"
#include "httpjson/httpjson.h"

namespace tarvix::handler {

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
    co_await httpjson::RespondJSON(c, 500, "error", "failed to create device");
    co_return;
  }
  co_await httpjson::RespondJSON(c, 201, "id", text);
}

awaitable<void> Handler::GetDevices(http::Context& c) const {
  Result<db::Rows> rows = co_await DB->QueryText(kSelectDevices);
  if (!rows.ok()) {
    co_await httpjson::RespondJSON(c, 500, "error", "failed to fetch devices");
    co_return;
  }
  std::vector<Device> devices;
  devices.reserve(rows->size());
  for (const db::Row& row : *rows) {
    std::optional<Device> device = ScanDevice(row);
    if (!device) {
      co_await httpjson::RespondJSON(c, 500, "error", "failed to scan device");
      co_return;
    }
    devices.push_back(std::move(*device));
  }
  co_await httpjson::RespondJSON(c, 200, [&](json::Writer& w) {
    // No devices is no list at all: null, not [].
    if (devices.empty()) {
      w.Null();
      return Status::OK();
    }
    w.BeginArray();
    for (const Device& device : devices) WriteDevice(w, device);
    w.EndArray();
    return Status::OK();
  });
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
    co_await httpjson::RespondJSON(c, 500, "error", "failed to update device");
    co_return;
  }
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
    co_await httpjson::RespondJSON(c, 500, "error", "failed to delete device");
    co_return;
  }
  co_await httpjson::RespondJSON(c, 200, "message", "device deleted");
}

}  // namespace tarvix::handler
