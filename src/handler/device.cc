/*
 * Writes a device as one JSON object, formatting its id and times in stack buffers.
 */
#include "handler/device.h"

namespace tarvix::handler {

void WriteDevice(json::Writer& w, const db::DeviceRow& device) {
  char id[db::DeviceID::kTextSize];
  device.ID.Format(id);
  char time[db::kRFC3339Size];
  w.BeginObject();
  w.Key("id");
  w.String(std::string_view(id, sizeof id));
  w.Key("name");
  w.String(device.Name);
  w.Key("description");
  w.String(device.Description);
  w.Key("location");
  w.String(device.Location);
  w.Key("status_id");
  w.Int(device.StatusID);
  w.Key("created_at");
  // Both times share one buffer, so the first must be written before the second is formatted; the
  // returned length bounds the view.
  w.String(std::string_view(time, db::FormatRFC3339(device.CreatedAt, time)));
  w.Key("updated_at");
  w.String(std::string_view(time, db::FormatRFC3339(device.UpdatedAt, time)));
  w.EndObject();
}

}  // namespace tarvix::handler
