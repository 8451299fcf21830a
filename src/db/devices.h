// The device registry's statements on the devices table, in one place: the
// five operations, the listing's paged and filtered selection, and a cursor
// that hands the rows of a listing over while they are read.
//
// Ids travel as their 16 bytes both ways: bound as binary arguments and
// read from the id column as they are stored. The stored bytes are the
// UUID's 16 bytes in the order of its text, which is what UUID_TO_BIN
// without the swap flag gives and BIN_TO_UUID reads, so rows written here
// and by other tools through those functions are the same rows.
//
// Every call is safe from several coroutines at once (they share only the
// pool). What a call gives belongs to the caller; the rows of a DeviceCursor
// stay valid until its next Next().
//
// DeviceStore is what the handlers need of the registry: the same five
// operations behind an interface, so that their tests run on a table in
// memory. PoolDeviceStore is the database's, on these functions.
//
// A write whose connection is lost after it was sent is settled rather than
// failed in doubt: it runs once more on another connection. An update or a
// delete sets the same whichever way the first run went; an insert's id is
// its own, so the key refuses whichever of the two runs the server gets
// second, and a refused second run means the first one's row is there.
#ifndef TARVIX_DB_DEVICES_H_
#define TARVIX_DB_DEVICES_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/datetime.h"
#include "db/db.h"
#include "db/device_id.h"
#include "util/status.h"

namespace tarvix::db {

// A devices row as read; the texts point into the buffers of the read.
struct DeviceRow {
  DeviceID ID;
  std::string_view Name;
  std::string_view Description;
  std::string_view Location;
  int64_t StatusID = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

// The Device record: a row kept after its read.
struct Device {
  DeviceID ID;
  std::string Name;
  std::string Description;
  std::string Location;
  int64_t StatusID = 0;
  Time CreatedAt;
  Time UpdatedAt;

  DeviceRow row() const {
    return {ID, Name, Description, Location, StatusID, CreatedAt, UpdatedAt};
  }
};

// The values of a new row; created_at and updated_at are the table's.
struct NewDevice {
  DeviceID ID;
  std::string_view Name;
  std::string_view Description;
  std::string_view Location;
  int64_t StatusID = 0;
};

// The columns an update sets, each only when given.
struct DeviceChanges {
  std::optional<std::string_view> Name;
  std::optional<std::string_view> Description;
  std::optional<std::string_view> Location;
  std::optional<int64_t> StatusID;

  bool empty() const { return !Name && !Description && !Location && !StatusID; }
};

// The orders of a listing: ascending, or descending for the *Descending
// ones; rows of equal name or creation time in id order the same way, so
// that the order is total. Names compare as the column's collation does:
// without regard to letter case, accents as it weighs them, trailing blanks
// ignored.
enum class DeviceOrder { kID, kName, kNameDescending, kCreated, kCreatedDescending };

inline bool ByName(DeviceOrder order) {
  return order == DeviceOrder::kName || order == DeviceOrder::kNameDescending;
}
inline bool ByCreated(DeviceOrder order) {
  return order == DeviceOrder::kCreated || order == DeviceOrder::kCreatedDescending;
}
inline bool Descending(DeviceOrder order) {
  return order == DeviceOrder::kNameDescending || order == DeviceOrder::kCreatedDescending;
}

// Which devices a listing gives, in its order. Without any of these it is
// the whole table in id order.
struct DeviceQuery {
  std::optional<int64_t> limit;         // at most this many
  std::optional<DeviceID> after;        // only rows after this id in the order, byte for byte
  std::optional<int64_t> status_id;     // exact match
  std::optional<std::string> location;  // exact match, byte for byte
  // Names that start with this text under the column's collation; every
  // character of it stands for itself ("%" and "_" too).
  std::optional<std::string> name;
  DeviceOrder order = DeviceOrder::kID;
  // With `after` in name or creation order: the sort key of that row, the
  // rest of the cursor.
  std::optional<std::string> after_name;
  std::optional<Time> after_created;

  bool empty() const {
    return !limit && !after && !status_id && !location && !name && order == DeviceOrder::kID;
  }
};
// The statements.
inline constexpr char kInsertDevice[] =
    "INSERT INTO devices (id, name, description, location, status_id) VALUES (?, ?, ?, ?, ?)";
inline constexpr char kSelectDevices[] =
    "SELECT id, name, description, location, status_id, created_at, updated_at FROM devices";
inline constexpr char kSelectDevice[] =
    "SELECT id, name, description, location, status_id, created_at, updated_at FROM devices "
    "WHERE id = ?";
inline constexpr char kDeleteDevice[] = "DELETE FROM devices WHERE id = ?";
// "UPDATE devices SET name = ?, ... WHERE id = ?" with the given columns of
// `changes` in the order name, description, location, status_id.
std::string UpdateDeviceStatement(const DeviceChanges& changes);
// The SELECT of a listing with a query that is not empty, and its
// arguments, which point into `query`. With `hint` it names the index of
// its filters, which a table made before them lacks; the statement without
// `hint` gives the same rows, more slowly.
std::string DeviceQueryStatement(const DeviceQuery& query, bool hint = true);
std::vector<Arg> DeviceQueryArgs(const DeviceQuery& query);
// The COUNT of the rows that the filters of `query` match (not `after`,
// `limit` or the order), and its arguments, likewise.
std::string DeviceCountStatement(const DeviceQuery& query, bool hint = true);
std::vector<Arg> DeviceCountArgs(const DeviceQuery& query);

// Reads a row of the select list of kSelectDevices. Fails on a NULL in any column but the id
// (a NULL or empty id gives the all-zero id), on an id that is not 16
// bytes, and on a column of the wrong kind.
std::optional<DeviceRow> ScanDevice(RowView row);

// The error text of a read whose row does not read as a device.
inline constexpr char kUnreadableRow[] = "a devices row does not read as a device";

// The operations, one statement each but where a write is settled (above).
// An insert whose second run fails too fails with the first run's error.
boost::asio::awaitable<Status> InsertDevice(Pool& pool, const NewDevice& device);
// nullopt when no row has the id; fails when the statement does or the row
// does not read as a device (kUnreadableRow).
boost::asio::awaitable<Result<std::optional<Device>>> FindDevice(Pool& pool, const DeviceID& id);
// `changes` is not empty. Gives the number of rows changed.
boost::asio::awaitable<Result<uint64_t>> UpdateDevice(Pool& pool, const DeviceID& id,
                                                      const DeviceChanges& changes);
// Gives the number of rows deleted.
boost::asio::awaitable<Result<uint64_t>> DeleteDevice(Pool& pool, const DeviceID& id);
// The number of rows that the filters of `query` match.
boost::asio::awaitable<Result<int64_t>> CountDevices(Pool& pool, const DeviceQuery& query);

// The rows of a listing as its consumer takes them. Used by one coroutine
// at a time.
class DeviceListing {
 public:
  virtual ~DeviceListing() = default;
  // The next rows, in the query's order: none after the last. The rows stay valid
  // until the next call. Fails when the rows cannot be read; later calls
  // fail the same.
  virtual boost::asio::awaitable<Result<std::span<const DeviceRow>>> Next() = 0;
  // Whether Next failed on a row that does not read as a device.
  virtual bool unreadable() const = 0;
};

// The database's listing, handed over in batches while they are read. Each
// batch is one short statement in the query's order from the last row
// handed over (the condition of `after` and the sort key), run by Pool::QueryEach, whose connection is
// back in the pool before the batch is handed over: so a listing holds no
// connection while its consumer takes its rows, however slowly, and holds
// one batch in memory, about kBatchBytes of text and at most kBatchRows
// rows, whatever the size of the table and of its rows. Each batch asks for
// about as many rows as the one before held in kBatchBytes; those past the
// bytes are read off the connection and dropped. A listing with a limit
// reads no more rows than that. Used by one coroutine at a time.
class DeviceCursor final : public DeviceListing {
 public:
  static constexpr size_t kBatchBytes = 256 * 1024;
  static constexpr int64_t kBatchRows = 1000;
  static constexpr int64_t kFirstBatchRows = 100;

  // Runs nothing until the first Next().
  DeviceCursor(Pool& pool, DeviceQuery query);
  DeviceCursor(const DeviceCursor&) = delete;
  DeviceCursor& operator=(const DeviceCursor&) = delete;

  // Fails when a statement fails or a row does not read as a device; the
  // rows of that batch are dropped.
  boost::asio::awaitable<Result<std::span<const DeviceRow>>> Next() override;
  bool unreadable() const override { return unreadable_; }

 private:
  // Where a row's texts are in arena_.
  struct Texts {
    size_t name, description, location, end;
  };
  // Keeps a row of the result; false, and unreadable_ set, when it does not
  // read as a device.
  bool Take(RowView view);
  // Points the rows' texts at the arena, which no longer grows.
  void Seal();
  void Clear();

  Pool* const pool_;
  const DeviceQuery query_;
  std::vector<DeviceRow> rows_;
  std::vector<Texts> texts_;
  std::string arena_;
  // The key of the last row handed over so far.
  std::optional<DeviceID> last_;
  std::string last_name_;
  Time last_created_;
  int64_t taken_ = 0;             // rows handed over so far
  int64_t wanted_ = kFirstBatchRows;
  bool hint_ = true;  // the statement names the filters' index
  bool ended_ = false;
  bool unreadable_ = false;
  Status status_;  // the failure that ended the listing
};

// The device registry as the handlers use it. An implementation is safe for
// concurrent use; a listing it gives is used by one coroutine at a time and
// belongs to the caller, and must not outlive the store.
class DeviceStore {
 public:
  virtual ~DeviceStore() = default;
  // As InsertDevice, FindDevice, UpdateDevice and DeleteDevice: a write in
  // doubt is settled before it fails.
  virtual boost::asio::awaitable<Status> Create(const NewDevice& device) = 0;
  virtual boost::asio::awaitable<Result<std::optional<Device>>> Find(const DeviceID& id) = 0;
  virtual boost::asio::awaitable<Result<uint64_t>> Update(const DeviceID& id,
                                                          const DeviceChanges& changes) = 0;
  virtual boost::asio::awaitable<Result<uint64_t>> Delete(const DeviceID& id) = 0;
  // The devices of `query` in its order; runs nothing until the first Next().
  virtual std::unique_ptr<DeviceListing> List(DeviceQuery query) = 0;
  // As CountDevices.
  virtual boost::asio::awaitable<Result<int64_t>> Count(const DeviceQuery& query) = 0;
};

// The registry in the database behind `pool`, which must outlive it.
class PoolDeviceStore final : public DeviceStore {
 public:
  explicit PoolDeviceStore(Pool& pool) : pool_(pool) {}

  boost::asio::awaitable<Status> Create(const NewDevice& device) override;
  boost::asio::awaitable<Result<std::optional<Device>>> Find(const DeviceID& id) override;
  boost::asio::awaitable<Result<uint64_t>> Update(const DeviceID& id,
                                                  const DeviceChanges& changes) override;
  boost::asio::awaitable<Result<uint64_t>> Delete(const DeviceID& id) override;
  std::unique_ptr<DeviceListing> List(DeviceQuery query) override;
  boost::asio::awaitable<Result<int64_t>> Count(const DeviceQuery& query) override;

 private:
  Pool& pool_;
};

}  // namespace tarvix::db

#endif  // TARVIX_DB_DEVICES_H_
