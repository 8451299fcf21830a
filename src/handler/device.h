// The JSON form of a device, and CreateDeviceRequest and
// UpdateDeviceRequest: the bodies of the device API with their field tables.
//
// Thread safety: plain records and pure functions, safe from any thread;
// results belong to the caller.
#ifndef TARVIX_HANDLER_DEVICE_H_
#define TARVIX_HANDLER_DEVICE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "db/devices.h"
#include "json/json.h"

namespace tarvix::handler {

// {"id":..., "name":..., "description":..., "location":..., "status_id":...,
//  "created_at":..., "updated_at":...} in this order, times in RFC 3339 UTC.
void WriteDevice(json::Writer& w, const db::DeviceRow& device);

struct CreateDeviceRequest {
  std::string Name;
  std::string Description;
  std::string Location;
  int64_t StatusID = 0;
};

inline constexpr json::Field<CreateDeviceRequest> kCreateDeviceFields[] = {
    {"name", "Name", &CreateDeviceRequest::Name, "required"},
    {"description", "Description", &CreateDeviceRequest::Description, "required"},
    {"location", "Location", &CreateDeviceRequest::Location, "required"},
    {"status_id", "StatusID", &CreateDeviceRequest::StatusID, "required,min=1,max=4"},
};

// Every field is optional: absent or null means "leave as it is".
struct UpdateDeviceRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::string> Location;
  std::optional<int64_t> StatusID;
};

inline constexpr json::Field<UpdateDeviceRequest> kUpdateDeviceFields[] = {
    {"name", "Name", &UpdateDeviceRequest::Name},
    {"description", "Description", &UpdateDeviceRequest::Description},
    {"location", "Location", &UpdateDeviceRequest::Location},
    {"status_id", "StatusID", &UpdateDeviceRequest::StatusID},
};

}  // namespace tarvix::handler

#endif  // TARVIX_HANDLER_DEVICE_H_
