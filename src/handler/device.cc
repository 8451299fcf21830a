#include "handler/device.h"

namespace tarvix::handler {

std::optional<Device> ScanDevice(const db::Row& row) {
  if (row.size() != 7) return std::nullopt;
  Device device;
  if (!row[0].IsNull()) {
    std::optional<std::string_view> id = row[0].Text();
    if (!id) return std::nullopt;
    if (!id->empty()) {
      std::optional<db::DeviceID> parsed = db::DeviceID::Parse(*id);
      if (!parsed) return std::nullopt;
      device.ID = *parsed;
    }
  }
  std::optional<std::string_view> name = row[1].Text();
  std::optional<std::string_view> description = row[2].Text();
  std::optional<std::string_view> location = row[3].Text();
  std::optional<int64_t> status_id = row[4].Int();
  std::optional<db::Time> created_at = row[5].DateTime();
  std::optional<db::Time> updated_at = row[6].DateTime();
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

void WriteDevice(json::Writer& w, const Device& device) {
  w.BeginObject();
  w.Key("id");
  w.String(device.ID.ToString());
  w.Key("name");
  w.String(device.Name);
  w.Key("description");
  w.String(device.Description);
  w.Key("location");
  w.String(device.Location);
  w.Key("status_id");
  w.Int(device.StatusID);
  w.Key("created_at");
  w.String(db::FormatRFC3339(device.CreatedAt));
  w.Key("updated_at");
  w.String(db::FormatRFC3339(device.UpdatedAt));
  w.EndObject();
}

}  // namespace tarvix::handler
