#include "db/devices.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <utility>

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

namespace {

// The index of the filters and the order of `query`, with `order` set, or
// nullptr when none is its own. An equality filter's index in the order's
// column holds the rows of one value in that order, so each page is one
// range scan from the cursor on.
const char* IndexOf(const DeviceQuery& query, bool order) {
  if (order && ByName(query.order)) {
    return query.location ? "devices_location_name"
           : query.status_id ? "devices_status_name"
                             : "devices_name";
  }
  if (order && ByCreated(query.order)) {
    return query.location ? "devices_location_created"
           : query.status_id ? "devices_status_created"
                             : "devices_created";
  }
  if (query.location) {
    if (query.status_id) return "devices_location_status";
    return !order && query.name ? "devices_location_name" : "devices_location";
  }
  if (query.status_id) return !order && query.name ? "devices_status_name" : "devices_status";
  // A name prefix in id order: the optimizer weighs the prefix's range
  // against the id order.
  return !order && query.name ? "devices_name" : nullptr;
}

// " FORCE INDEX (...) WHERE <filters>" of `query`, each condition joined
// by " AND ", with `extra` (a condition) last.
void AppendFilters(std::string* sql, const DeviceQuery& query, bool order, bool hint,
                   const std::string& extra) {
  if (const char* index = hint ? IndexOf(query, order) : nullptr) {
    *sql += " FORCE INDEX (";
    *sql += index;
    *sql += ')';
  }
  const char* joint = " WHERE ";
  auto add = [&](std::string_view condition) {
    *sql += joint;
    *sql += condition;
    joint = " AND ";
  };
  if (query.status_id) add("status_id = ?");
  // The first comparison finds the rows in the index under the column's
  // collation, which ignores letter case and trailing blanks; the second
  // keeps those that match byte for byte.
  if (query.location) add("location = ? AND CAST(location AS BINARY) = ?");
  // LIKE compares character by character under the collation, and its
  // pattern with a constant start is a range of the index; the text's own
  // "!", "%" and "_" are escaped to stand for themselves.
  if (query.name) {
    add("name LIKE CONCAT(REPLACE(REPLACE(REPLACE(?, '!', '!!'), '%', '!%'), '_', '!_'), '%') "
        "ESCAPE '!'");
  }
  if (!extra.empty()) add(extra);
}

void AppendFilterArgs(std::vector<Arg>* args, const DeviceQuery& query) {
  if (query.status_id) args->emplace_back(*query.status_id);
  if (query.location) {
    args->emplace_back(std::string_view(*query.location));
    args->emplace_back(std::string_view(*query.location));
  }
  if (query.name) args->emplace_back(std::string_view(*query.name));
}

// Microseconds since 1970 as the DATETIME they stand for, read as the
// table's times are read (no time zone), and a constant for the optimizer.
constexpr char kCreatedArg[] = "TIMESTAMPADD(MICROSECOND, ?, '1970-01-01')";

// The rows after the cursor's: a greater key, or an equal key (under the
// collation, for names) and a greater id; less for a descending order. Its
// form is one the optimizer reads as one range of the index from the
// cursor on.
std::string AfterCondition(const DeviceQuery& query) {
  if (!query.after) return "";
  const char* beyond = Descending(query.order) ? " < " : " > ";
  if (query.order == DeviceOrder::kID) return std::string("id") + beyond + "?";
  const std::string key = ByName(query.order) ? "name" : "created_at";
  const std::string value = ByName(query.order) ? "?" : kCreatedArg;
  return "((" + key + " = " + value + " AND id" + beyond + "?) OR " + key + beyond + value + ")";
}

int64_t Microseconds(Time time) { return time.time_since_epoch().count(); }

}  // namespace

std::string DeviceQueryStatement(const DeviceQuery& query, bool hint) {
  std::string sql = kSelectDevices;
  // For ORDER BY LIMIT the optimizer tends to read an equality filter's
  // index from the start of the value, not from the cursor on, which makes
  // later pages cost more; naming the index keeps each page one range scan.
  AppendFilters(&sql, query, true, hint, AfterCondition(query));
  switch (query.order) {
    case DeviceOrder::kID: sql += " ORDER BY id"; break;
    case DeviceOrder::kName: sql += " ORDER BY name, id"; break;
    case DeviceOrder::kNameDescending: sql += " ORDER BY name DESC, id DESC"; break;
    case DeviceOrder::kCreated: sql += " ORDER BY created_at, id"; break;
    case DeviceOrder::kCreatedDescending: sql += " ORDER BY created_at DESC, id DESC"; break;
  }
  if (query.limit) sql += " LIMIT ?";
  return sql;
}

std::vector<Arg> DeviceQueryArgs(const DeviceQuery& query) {
  std::vector<Arg> args;
  AppendFilterArgs(&args, query);
  if (query.after) {
    const Bytes id(query.after->bytes());
    if (ByName(query.order)) {
      const std::string_view name(query.after_name ? *query.after_name : std::string_view());
      args.insert(args.end(), {name, id, name});
    } else if (ByCreated(query.order)) {
      const int64_t created = Microseconds(query.after_created.value_or(Time()));
      args.insert(args.end(), {created, id, created});
    } else {
      args.emplace_back(id);
    }
  }
  if (query.limit) args.emplace_back(*query.limit);
  return args;
}

std::string DeviceCountStatement(const DeviceQuery& query, bool hint) {
  std::string sql = "SELECT COUNT(*) FROM devices";
  AppendFilters(&sql, query, false, hint, "");
  return sql;
}

std::vector<Arg> DeviceCountArgs(const DeviceQuery& query) {
  std::vector<Arg> args;
  AppendFilterArgs(&args, query);
  return args;
}

namespace {

// Runs a write that sets the same whichever way an earlier run went, once
// more when the first run is in doubt.
asio::awaitable<Result<uint64_t>> ExecAgainInDoubt(Pool& pool, std::string_view sql,
                                                   std::vector<Arg> args) {
  Result<uint64_t> done = co_await pool.Exec(sql, args);
  if (!done.ok() && done.status().IsInDoubt()) done = co_await pool.Exec(sql, std::move(args));
  co_return done;
}

}  // namespace

asio::awaitable<Status> InsertDevice(Pool& pool, const NewDevice& device) {
  std::vector<Arg> args{Bytes(device.ID.bytes()), device.Name, device.Description,
                        device.Location, device.StatusID};
  Result<uint64_t> inserted = co_await pool.Exec(kInsertDevice, args);
  if (inserted.ok() || !inserted.status().IsInDoubt()) co_return inserted.status();
  Result<uint64_t> again = co_await pool.Exec(kInsertDevice, std::move(args));
  if (again.ok() || again.status().IsAlreadyExists()) co_return Status::OK();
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
  co_return co_await ExecAgainInDoubt(pool, statement, std::move(args));
}

asio::awaitable<Result<uint64_t>> DeleteDevice(Pool& pool, const DeviceID& id) {
  std::vector<Arg> args{Bytes(id.bytes())};
  co_return co_await ExecAgainInDoubt(pool, kDeleteDevice, std::move(args));
}

asio::awaitable<Result<int64_t>> CountDevices(Pool& pool, const DeviceQuery& query) {
  std::optional<int64_t> count;
  // An object of its own: the connection's call holds on to it by reference.
  const std::function<bool(RowView)> each = [&](RowView view) {
    if (view.size() == 1) count = view[0].Int();
    return false;
  };
  std::vector<Arg> args = DeviceCountArgs(query);
  Status status;
  if (args.empty()) {
    // The whole table, as plain text: the server runs a prepared count again
    // over the clustered index, not the smallest secondary one, once another
    // statement on the connection has read whole rows of the table, which
    // costs about four times as much on a table larger than its buffer pool.
    const std::string sql = DeviceCountStatement(query);
    status = co_await pool.Run([&](Conn& conn) { return conn.QueryTextEach(sql, each); });
  } else {
    status = co_await pool.QueryEach(DeviceCountStatement(query), std::move(args), each);
  }
  // A table made before the filters' indexes: the same count without them.
  if (status.IsNotFound()) {
    status = co_await pool.QueryEach(DeviceCountStatement(query, false), DeviceCountArgs(query),
                                     each);
  }
  if (!status.ok()) co_return status;
  if (!count) co_return Status::Internal("the count of devices does not read as a number");
  co_return *count;
}

DeviceCursor::DeviceCursor(Pool& pool, DeviceQuery query)
    : pool_(&pool), query_(std::move(query)) {}

void DeviceCursor::Clear() {
  rows_.clear();
  texts_.clear();
  arena_.clear();
}

bool DeviceCursor::Take(RowView view) {
  std::optional<DeviceRow> row = ScanDevice(view);
  if (!row) {
    unreadable_ = true;
    return false;
  }
  const size_t name = arena_.size();
  arena_ += row->Name;
  const size_t description = arena_.size();
  arena_ += row->Description;
  const size_t location = arena_.size();
  arena_ += row->Location;
  texts_.push_back({name, description, location, arena_.size()});
  rows_.push_back(*row);
  return true;
}

void DeviceCursor::Seal() {
  const std::string_view arena(arena_);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Texts& t = texts_[i];
    rows_[i].Name = arena.substr(t.name, t.description - t.name);
    rows_[i].Description = arena.substr(t.description, t.location - t.description);
    rows_[i].Location = arena.substr(t.location, t.end - t.location);
  }
}

asio::awaitable<Result<std::span<const DeviceRow>>> DeviceCursor::Next() {
  Clear();
  if (!status_.ok()) co_return status_;
  if (ended_) co_return std::span<const DeviceRow>();
  DeviceQuery batch = query_;
  if (last_) {
    batch.after = last_;
    batch.after_name = last_name_;
    batch.after_created = last_created_;
  }
  batch.limit = query_.limit ? std::min(wanted_, *query_.limit - taken_) : wanted_;
  bool full = false;  // stopped at kBatchBytes
  auto each = [&](RowView view) {
    if (!Take(view)) return false;
    full = arena_.size() >= kBatchBytes;
    return !full;
  };
  // The arguments point into `batch`, which outlives the statements.
  Status status = co_await pool_->QueryEach(DeviceQueryStatement(batch, hint_),
                                            DeviceQueryArgs(batch), each);
  // A table made before the filters' indexes: the same rows without them.
  if (status.IsNotFound() && rows_.empty() && hint_) {
    hint_ = false;
    status = co_await pool_->QueryEach(DeviceQueryStatement(batch, false), DeviceQueryArgs(batch),
                                       each);
  }
  if (unreadable_ && status.ok()) status = Status::Internal(kUnreadableRow);
  if (!status.ok()) {
    Clear();
    status_ = status;
    co_return status;
  }
  Seal();
  const int64_t got = static_cast<int64_t>(rows_.size());
  taken_ += got;
  ended_ = (!full && got < *batch.limit) || (query_.limit && taken_ == *query_.limit);
  if (got > 0) {
    last_ = rows_.back().ID;
    if (ByName(query_.order)) last_name_ = rows_.back().Name;
    last_created_ = rows_.back().CreatedAt;
    const size_t row_bytes = std::max<size_t>(1, arena_.size() / rows_.size());
    wanted_ = std::clamp<int64_t>(static_cast<int64_t>(kBatchBytes / row_bytes), 1, kBatchRows);
  }
  co_return std::span<const DeviceRow>(rows_);
}

asio::awaitable<Status> PoolDeviceStore::Create(const NewDevice& device) {
  return InsertDevice(pool_, device);
}

asio::awaitable<Result<std::optional<Device>>> PoolDeviceStore::Find(const DeviceID& id) {
  return FindDevice(pool_, id);
}

asio::awaitable<Result<uint64_t>> PoolDeviceStore::Update(const DeviceID& id,
                                                          const DeviceChanges& changes) {
  return UpdateDevice(pool_, id, changes);
}

asio::awaitable<Result<uint64_t>> PoolDeviceStore::Delete(const DeviceID& id) {
  return DeleteDevice(pool_, id);
}

std::unique_ptr<DeviceListing> PoolDeviceStore::List(DeviceQuery query) {
  return std::make_unique<DeviceCursor>(pool_, std::move(query));
}

asio::awaitable<Result<int64_t>> PoolDeviceStore::Count(const DeviceQuery& query) {
  return CountDevices(pool_, query);
}

}  // namespace tarvix::db
