// The device handlers over a fake of the database's connections, called
// directly with a request context whose answer is recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/device_id.h"
#include "db/devices.h"
#include "db_testutil.h"
#include "handler/device.h"
#include "handler/handler.h"
#include "testutil/recording_writer.h"

namespace tarvix::handler {
namespace {

using boost::asio::awaitable;
using db::testing::RunSync;

using Answer = testutil::RecordedAnswer;
using testutil::RecordingWriter;

// A devices table in memory, shared by the fake connections of a pool.
// It knows the registry's statements and the table's limits; told to fail,
// every statement fails as with a server that has gone away.
class FakeTable {
 public:
  struct Row {
    std::optional<std::string> name, description, location;  // NULL when empty
    int64_t status_id = 0;
    db::Time created_at, updated_at;
  };
  using ID = std::array<uint8_t, 16>;

  void Put(const ID& id, Row row) {
    std::lock_guard lock(mu_);
    rows_[id] = std::move(row);
  }
  template <class F>
  void ChangeAll(F change) {
    std::lock_guard lock(mu_);
    for (auto& [id, row] : rows_) change(row);
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return rows_.size();
  }
  void set_failing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  // The answers of the next `writes` writes are lost on the way back, as
  // when the connection breaks after a statement went out: each is done
  // when `done`, and fails in doubt; with `then_failing` every statement
  // after them fails.
  void LoseAnswers(int writes, bool done, bool then_failing = false) {
    std::lock_guard lock(mu_);
    lost_ = writes;
    lost_done_ = done;
    then_failing_ = then_failing;
  }

  Result<uint64_t> Exec(std::string_view sql, std::span<const db::Arg> args);
  // The rows a SELECT gives, copied so that the caller may take its time.
  Result<std::vector<std::pair<ID, Row>>> Select(std::string_view sql,
                                                 std::span<const db::Arg> args);

 private:
  static db::Time Now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
  }
  static ID IDOf(const db::Arg& arg) {
    ID id{};
    const db::Bytes bytes = std::get<db::Bytes>(arg);
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return id;
  }
  static std::optional<Status> TooLong(std::string_view column, const db::Arg& arg, size_t most) {
    if (std::get<std::string_view>(arg).size() <= most) return std::nullopt;
    return Status::Error("Error 1406 (22001): Data too long for column '" + std::string(column) +
                         "' at row 1");
  }

  Result<uint64_t> Write(std::string_view sql, std::span<const db::Arg> args);

  std::mutex mu_;
  std::map<ID, Row> rows_;
  bool failing_ = false;
  int lost_ = 0;
  bool lost_done_ = false;
  bool then_failing_ = false;
};

constexpr char kGone[] = "Lost connection to server during query";

Result<uint64_t> FakeTable::Exec(std::string_view sql, std::span<const db::Arg> args) {
  std::lock_guard lock(mu_);
  if (failing_) return Status::Error(kGone);
  if (lost_ == 0) return Write(sql, args);
  if (lost_done_) Write(sql, args);
  if (--lost_ == 0) failing_ = then_failing_;
  return Status::InDoubt(kGone);
}

Result<uint64_t> FakeTable::Write(std::string_view sql, std::span<const db::Arg> args) {
  if (sql == db::kInsertDevice) {
    for (auto [column, at, most] : {std::tuple{"name", 1, 255}, {"description", 2, 65535},
                                    {"location", 3, 255}}) {
      if (auto refused = TooLong(column, args[at], most)) return *refused;
    }
    const ID id = IDOf(args[0]);
    if (rows_.count(id) != 0) return Status::AlreadyExists("Error 1062 (23000): Duplicate entry");
    const db::Time now = Now();
    rows_[id] = {std::string(std::get<std::string_view>(args[1])),
                 std::string(std::get<std::string_view>(args[2])),
                 std::string(std::get<std::string_view>(args[3])), std::get<int64_t>(args[4]), now,
                 now};
    return 1;
  }
  if (sql == db::kDeleteDevice) return rows_.erase(IDOf(args[0]));
  constexpr std::string_view kUpdate = "UPDATE devices SET ", kWhere = " WHERE id = ?";
  if (sql.starts_with(kUpdate) && sql.ends_with(kWhere)) {
    std::string_view set = sql.substr(kUpdate.size(), sql.size() - kUpdate.size() - kWhere.size());
    auto it = rows_.find(IDOf(args.back()));
    Row changed = it != rows_.end() ? it->second : Row();
    size_t at = 0;
    for (size_t start = 0; start <= set.size(); ++at) {
      size_t end = std::min(set.find(", ", start), set.size());
      const std::string_view entry = set.substr(start, end - start);
      start = end + 2;
      const std::string_view column = entry.substr(0, entry.find(' '));
      if (column == "status_id") {
        changed.status_id = std::get<int64_t>(args[at]);
        continue;
      }
      if (auto refused = TooLong(column, args[at], column == "description" ? 65535 : 255)) {
        return *refused;
      }
      std::string value(std::get<std::string_view>(args[at]));
      (column == "name" ? changed.name : column == "description" ? changed.description
                                                                 : changed.location) = value;
    }
    if (it == rows_.end()) return 0;
    changed.updated_at = Now();
    it->second = changed;
    return 1;
  }
  return Status::Error("the fake does not know " + std::string(sql));
}

Result<std::vector<std::pair<FakeTable::ID, FakeTable::Row>>> FakeTable::Select(
    std::string_view sql, std::span<const db::Arg> args) {
  std::lock_guard lock(mu_);
  if (failing_) return Status::Error(kGone);
  std::vector<std::pair<ID, Row>> found;
  // A listing's batches: from the start or after an id, in id order.
  const std::string all = std::string(db::kSelectDevices) + " ORDER BY id LIMIT ?";
  const std::string after = std::string(db::kSelectDevices) + " WHERE id > ? ORDER BY id LIMIT ?";
  if (sql == all || sql == after) {
    auto it = sql == after ? rows_.upper_bound(IDOf(args[0])) : rows_.begin();
    for (int64_t n = std::get<int64_t>(args.back()); n > 0 && it != rows_.end(); --n, ++it) {
      found.push_back(*it);
    }
    return found;
  }
  if (sql == db::kSelectDevice) {
    if (auto it = rows_.find(IDOf(args[0])); it != rows_.end()) found.push_back(*it);
    return found;
  }
  return Status::Error("the fake does not know " + std::string(sql));
}

class FakeConn final : public db::PooledConn {
 public:
  explicit FakeConn(FakeTable* table) : table_(table) {}

  awaitable<Result<uint64_t>> Exec(std::string_view sql,
                                   std::span<const db::Arg> args) override {
    co_return Count(table_->Exec(sql, args));
  }
  awaitable<Status> QueryEach(std::string_view sql, std::span<const db::Arg> args,
                              const std::function<bool(db::RowView)>& each) override {
    auto rows = Count(table_->Select(sql, args));
    if (!rows.ok()) co_return rows.status();
    for (const auto& [id, row] : *rows) {
      auto text = [](const std::optional<std::string>& t) {
        return t ? db::Field(std::string_view(*t)) : db::Field();
      };
      const db::Field fields[] = {
          db::Field(std::string_view(reinterpret_cast<const char*>(id.data()), id.size())),
          text(row.name),
          text(row.description),
          text(row.location),
          db::Field(row.status_id),
          db::Field(row.created_at),
          db::Field(row.updated_at)};
      if (!each(fields)) break;
    }
    co_return Status::OK();
  }
  awaitable<Status> QueryTextEach(std::string_view sql,
                                  const std::function<bool(db::RowView)>& each) override {
    return QueryEach(sql, {}, each);
  }

  awaitable<Status> Ping() override { co_return Status::OK(); }
  awaitable<void> Close() override { co_return; }
  bool IdleAndOpen() const override { return true; }
  void BeginCheckout(bool) override { failures_ = 0; }
  bool broken() const override { return false; }
  bool lost_before_use() const override { return false; }
  int failures() const override { return failures_; }

 private:
  template <class R>
  R Count(R result) {
    if (!result.ok()) ++failures_;
    return result;
  }

  FakeTable* table_;
  int failures_ = 0;
};

// A pool of `connections` fake connections to `table`.
std::unique_ptr<db::Pool> FakePool(FakeTable* table, int64_t connections = 4) {
  config::DatabaseConfig config;
  config.MaxOpenConns = connections;
  Result<std::unique_ptr<db::Pool>> pool =
      db::Pool::Open(config, [table](const config::DatabaseConfig&)
                                 -> awaitable<Result<std::unique_ptr<db::PooledConn>>> {
        co_return std::unique_ptr<db::PooledConn>(std::make_unique<FakeConn>(table));
      });
  EXPECT_TRUE(pool.ok()) << pool.status().message();
  return pool.ok() ? std::move(*pool) : nullptr;
}

using Operation = awaitable<void> (Handler::*)(http::Context&) const;

// A device as its JSON form must read, times in RFC 3339 UTC.
std::string DeviceRegex(const std::string& id, const std::string& name,
                        const std::string& description, const std::string& location,
                        int64_t status_id) {
  const std::string time = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,5}[1-9])?Z")";
  return R"(\{"id":")" + id + R"(","name":")" + name + R"(","description":")" + description +
         R"(","location":")" + location + R"(","status_id":)" + std::to_string(status_id) +
         R"(,"created_at":)" + time + R"(,"updated_at":)" + time + R"(\})";
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = FakePool(&table_);
    ASSERT_NE(pool_, nullptr);
    handler_.DB = pool_.get();
  }

  template <class Writer = RecordingWriter>
  Answer Call(Operation operation, std::string_view id = "", std::string body = "") {
    http::Request request;
    request.body() = std::move(body);
    Answer answer;
    Writer writer(&answer);
    http::Context c(request, "/devices", &writer);
    if (!id.empty()) c.AddParam("id", std::string(id));
    RunSync((handler_.*operation)(c));
    return answer;
  }

  // Rows with the ids 1 to count in their last bytes, in that order.
  void InsertDevices(int count) {
    const db::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
    for (int seq = 1; seq <= count; ++seq) {
      FakeTable::ID id{};
      for (int i = 0; i < 4; ++i) id[15 - i] = static_cast<uint8_t>(seq >> (8 * i));
      table_.Put(id, {"device " + std::to_string(seq), "listed", "rack", 1 + seq % 4, now, now});
    }
  }

  // Creates a device and gives its id.
  std::string Create(const std::string& body) {
    Answer answer = Call(&Handler::CreateDevice, "", body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    std::smatch match;
    const std::regex id(R"re(^\{"id":"([0-9a-f-]{36})"\}$)re");
    EXPECT_TRUE(std::regex_match(answer.body, match, id)) << answer.body;
    return match.size() == 2 ? match[1].str() : "";
  }

  FakeTable table_;
  std::unique_ptr<db::Pool> pool_;
  Handler handler_;
};

TEST_F(DevicesTest, CreateReadListUpdateAndDelete) {
  const std::string id =
      Create(R"({"name":"Pump","description":"Cellar pump","location":"Cellar","status_id":4})");
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);

  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  Answer one = Call(&Handler::GetDevice, upper);
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.headers.find("application/json; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(std::regex_match(one.body, std::regex(DeviceRegex(id, "Pump", "Cellar pump",
                                                                  "Cellar", 4))))
      << one.body;

  Answer all = Call(&Handler::GetDevices);
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(std::regex_match(
      all.body, std::regex("\\[" + DeviceRegex(id, "Pump", "Cellar pump", "Cellar", 4) + "\\]")))
      << all.body;

  Answer updated = Call(&Handler::UpdateDevice, "urn:uuid:" + id,
                        R"({"name":"","location":null,"status_id":99})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body, R"({"message":"device updated"})");
  one = Call(&Handler::GetDevice, id);
  EXPECT_TRUE(
      std::regex_match(one.body, std::regex(DeviceRegex(id, "", "Cellar pump", "Cellar", 99))))
      << one.body;

  for (int i = 0; i < 2; ++i) {
    Answer deleted = Call(&Handler::DeleteDevice, "{" + id + "}");
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, R"({"message":"device deleted"})");
  }
  Answer gone = Call(&Handler::GetDevice, id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"device not found"})");
}

TEST_F(DevicesTest, LongListingsGoOutInPieces) {
  InsertDevices(1000);
  Answer all = Call(&Handler::GetDevices);
  EXPECT_EQ(all.status, 200);
  EXPECT_GT(all.pieces, 1);
  EXPECT_NE(all.headers.find("application/json; charset=utf-8"), std::string::npos);
  // Every row once, in table order, with one comma between neighbours.
  const std::regex device(
      R"re(\{"id":"00000000-0000-0000-0000-([0-9a-f]{12})","name":"device (\d+)")re");
  ASSERT_EQ(all.body.front(), '[');
  ASSERT_EQ(all.body.back(), ']');
  int n = 0;
  for (auto it = std::sregex_iterator(all.body.begin(), all.body.end(), device);
       it != std::sregex_iterator(); ++it) {
    ++n;
    EXPECT_EQ(std::stoi((*it)[2].str()), n);
    EXPECT_EQ(std::stoul((*it)[1].str(), nullptr, 16), static_cast<unsigned long>(n));
    const size_t at = static_cast<size_t>(it->position());
    EXPECT_EQ(all.body[at - 1], n == 1 ? '[' : ',') << at;
  }
  EXPECT_EQ(n, 1000);
}

// A connection whose stream breaks with an exception (a failed allocation,
// say) while the pool thread waits for a piece to go out.
class ThrowingWriter : public RecordingWriter {
 public:
  using RecordingWriter::RecordingWriter;
  awaitable<Status> WriteStreamPiece(std::string_view) override {
    throw std::runtime_error("piece lost");
  }
};

TEST_F(DevicesTest, AnExceptionWhileAListingGoesOutIsReportedAndEndsOnlyIt) {
  InsertDevices(1000);
  // One connection: the listing after the broken one needs it back.
  std::unique_ptr<db::Pool> single = FakePool(&table_, 1);
  handler_.DB = single.get();
  ::testing::internal::CaptureStderr();
  Answer broken = Call<ThrowingWriter>(&Handler::GetDevices);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                               R"(device listing: piece lost\n)")))
      << log;
  EXPECT_EQ(broken.body, "");  // cut off, never ended
  Answer all = Call(&Handler::GetDevices);
  EXPECT_EQ(all.status, 200);
  EXPECT_GT(all.pieces, 1);
}

// A page of large rows ends after the row that takes its answer to the
// byte limit, with the Link to the rest; the pages walked by their links
// are the whole listing, byte for byte, and a page under the limit is as
// it always was.
TEST_F(DevicesTest, PagesEndAtTheirByteLimit) {
  InsertDevices(40);
  table_.ChangeAll([](FakeTable::Row& row) { row.description = std::string(10000, 'd'); });
  handler_.Server.MaxPageBytes = 35000;
  auto get = [&](const std::string& target) {
    http::Request request;
    request.target(target);
    Answer answer;
    RecordingWriter writer(&answer);
    http::Context c(request, "/devices", &writer);
    RunSync(handler_.GetDevices(c));
    return answer;
  };
  const std::string whole = get("/devices").body;
  const std::regex link(R"(Link: <(/devices\?limit=1000&after=[0-9a-f-]{36})>; rel="next"\r\n)");
  std::string walked;
  int pages = 0;
  for (std::string target = "/devices?limit=1000"; pages < 20; ++pages) {
    Answer page = get(target);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.pieces, 0);  // an ordinary answer, with its length
    std::smatch m;
    target = std::regex_search(page.headers, m, link) ? m[1].str() : "";
    // Four rows of 10 KB reach 35000 bytes: ten pages, and the empty one
    // after the last.
    if (target.empty()) {
      EXPECT_EQ(page.body, "null");
      break;
    }
    if (!walked.empty()) walked += ',';
    walked += page.body.substr(1, page.body.size() - 2);
    EXPECT_EQ(std::count(page.body.begin(), page.body.end(), '{'), 4) << page.body.size();
    if (!target.empty()) {
      EXPECT_GE(page.body.size(), 35000u);
      EXPECT_NE(target.find(page.body.substr(page.body.rfind("{\"id\":\"") + 7, 36)),
                std::string::npos);
    }
  }
  EXPECT_EQ(pages, 10);
  EXPECT_TRUE("[" + walked + "]" == whole);
  // Under the limit: a full page with its Link, as without one.
  handler_.Server.MaxPageBytes = 0;
  const Answer unlimited = get("/devices?limit=3");
  handler_.Server.MaxPageBytes = 35000;
  const Answer three = get("/devices?limit=3");
  EXPECT_TRUE(three.body == unlimited.body);
  EXPECT_EQ(three.headers, unlimited.headers);
  EXPECT_EQ(std::count(three.body.begin(), three.body.end(), '{'), 3);
}

// A write whose answer was lost is settled by running it once more: a
// create's second run is refused by the key when the first one wrote the
// row, and either way the row is there once.
TEST_F(DevicesTest, WritesInDoubtAreSettled) {
  const char* valid = R"({"name":"n","description":"d","location":"l","status_id":1})";
  const struct {
    const char* name;
    Operation operation;
    int lost;  // writes whose answer is lost
    bool done;
    bool then_failing;
    int status;
    const char* answer;  // or null for the new id
    size_t rows;         // in the table afterwards, which had one
  } cases[] = {
      {"create that was done", &Handler::CreateDevice, 1, true, false, 201, nullptr, 2},
      {"create that was not", &Handler::CreateDevice, 1, false, false, 201, nullptr, 2},
      {"create whose second run fails", &Handler::CreateDevice, 1, true, true, 500,
       R"({"error":"failed to create device"})", 2},
      {"create lost twice", &Handler::CreateDevice, 2, false, false, 500,
       R"({"error":"failed to create device"})", 1},
      {"update", &Handler::UpdateDevice, 1, true, false, 200, R"({"message":"device updated"})", 1},
      {"update lost twice", &Handler::UpdateDevice, 2, true, false, 500,
       R"({"error":"failed to update device"})", 1},
      {"delete", &Handler::DeleteDevice, 1, true, false, 200, R"({"message":"device deleted"})", 0},
      {"delete not done", &Handler::DeleteDevice, 1, false, false, 200,
       R"({"message":"device deleted"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTable table;
    std::unique_ptr<db::Pool> pool = FakePool(&table);
    handler_.DB = pool.get();
    const std::string id = Create(valid);
    table.LoseAnswers(c.lost, c.done, c.then_failing);
    const bool create = c.operation == &Handler::CreateDevice;
    const bool update = c.operation == &Handler::UpdateDevice;
    Answer answer = Call(c.operation, create ? "" : id,
                         update ? R"({"name":"m"})" : (create ? valid : ""));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.answer != nullptr) EXPECT_EQ(answer.body, c.answer);
    table.set_failing(false);
    EXPECT_EQ(table.size(), c.rows);
    if (c.status == 200 && update) {
      EXPECT_NE(Call(&Handler::GetDevice, id).body.find(R"("name":"m")"), std::string::npos);
    }
  }
}

TEST_F(DevicesTest, EmptyTableListsAsNull) {
  Answer all = Call(&Handler::GetDevices);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "null");
}

TEST_F(DevicesTest, CreateValidatesTheBody) {
  const std::string required = "Error:Field validation for '";
  struct Case {
    const char* body;
    int status;
    const char* message;  // the error message, or a part of it after "~"
  } cases[] = {
      {"", 400, "EOF"},
      {"{}", 400,
       "Key: 'Name' Error:Field validation for 'Name' failed on the 'required' tag\\n"
       "Key: 'Description' Error:Field validation for 'Description' failed on the 'required' tag\\n"
       "Key: 'Location' Error:Field validation for 'Location' failed on the 'required' tag\\n"
       "Key: 'StatusID' Error:Field validation for 'StatusID' failed on the 'required' tag"},
      {R"({"name":"","description":"d","location":"l","status_id":1})", 400,
       "Key: 'Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {R"({"name":"n","description":"d","location":"l","status_id":-1})", 400,
       "Key: 'StatusID' Error:Field validation for 'StatusID' failed on the 'min' tag"},
      {R"({"name":"n","description":"d","location":"l","status_id":5})", 400,
       "Key: 'StatusID' Error:Field validation for 'StatusID' failed on the 'max' tag"},
      {R"({"name":"n","description":"d","location":"l"})", 400,
       "Key: 'StatusID' Error:Field validation for 'StatusID' failed on the 'required' tag"},
      {R"({"name":"n","description":"d","location":"l","status_id":"2"})", 400, nullptr},
      {R"({"name":"  ","description":"d","location":"l","status_id":1,"extra":[1]} trailing)",
       201, nullptr},
      {R"({"NAME":"n","Description":"d","location":"l","status_id":2})", 201, nullptr},
  };
  for (const Case& c : cases) {
    Answer answer = Call(&Handler::CreateDevice, "", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << " -> " << answer.body;
    if (c.message != nullptr) {
      EXPECT_EQ(answer.body, std::string(R"({"error":")") + c.message + "\"}") << c.body;
    } else if (c.status == 400) {
      EXPECT_EQ(answer.body.find(required), std::string::npos) << answer.body;  // decoder's
    }
  }
  // Only the two valid bodies made rows.
  EXPECT_EQ(table_.size(), 2u);
}

TEST_F(DevicesTest, MalformedIDsAndBodiesOfUpdate) {
  const std::string id = Create(R"({"name":"n","description":"d","location":"l","status_id":1})");
  struct Case {
    Operation operation;
    std::string id;
    const char* body;
    int status;
    std::string answer;
  } cases[] = {
      {&Handler::GetDevice, "xyz", "", 400, R"({"error":"invalid device id"})"},
      {&Handler::DeleteDevice, id.substr(1), "", 400, R"({"error":"invalid device id"})"},
      {&Handler::UpdateDevice, "xyz", "not json", 400, R"({"error":"invalid device id"})"},
      {&Handler::UpdateDevice, id, "{}", 400, R"({"error":"no fields to update"})"},
      {&Handler::UpdateDevice, id, R"({"name":null})", 400, R"({"error":"no fields to update"})"},
      {&Handler::UpdateDevice, id, "", 400, R"({"error":"EOF"})"},
      {&Handler::UpdateDevice, db::DeviceID::Generate()->ToString(), R"({"name":"x"})", 200,
       R"({"message":"device updated"})"},
      {&Handler::GetDevice, db::DeviceID::Generate()->ToString(), "", 404,
       R"({"error":"device not found"})"},
  };
  for (const Case& c : cases) {
    Answer answer = Call(c.operation, c.id, c.body);
    EXPECT_EQ(answer.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.id << " " << c.body;
  }
}

TEST_F(DevicesTest, UnreadableRowsFailTheReads) {
  const std::string id = Create(R"({"name":"n","description":"d","location":"l","status_id":1})");
  table_.ChangeAll([](FakeTable::Row& row) { row.description.reset(); });
  Answer all = Call(&Handler::GetDevices);
  EXPECT_EQ(all.status, 500);
  EXPECT_EQ(all.body, R"({"error":"failed to scan device"})");
  Answer one = Call(&Handler::GetDevice, id);
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(one.body, R"({"error":"failed to fetch device"})");
}

TEST_F(DevicesTest, RefusedWritesAnswer500) {
  const std::string id = Create(R"({"name":"n","description":"d","location":"l","status_id":1})");
  // Longer than the column allows.
  const std::string long_name(300, 'n');
  Answer created = Call(&Handler::CreateDevice, "",
                        R"({"name":")" + long_name + R"(","description":"d","location":"l","status_id":1})");
  EXPECT_EQ(created.status, 500);
  EXPECT_EQ(created.body, R"({"error":"failed to create device"})");
  Answer updated = Call(&Handler::UpdateDevice, id, R"({"name":")" + long_name + R"("})");
  EXPECT_EQ(updated.status, 500);
  EXPECT_EQ(updated.body, R"({"error":"failed to update device"})");
}

// Without a reachable server, or with one that fails every statement, each
// operation gives its own 500 answer, while malformed ids and bodies are
// still refused first.
TEST(DevicesWithoutDatabaseTest, EachOperationAnswersItsFailure) {
  config::DatabaseConfig config;
  config.Port = 1;  // nothing listens there
  std::unique_ptr<db::Pool> unreachable = db::testing::MustOpen(config);
  FakeTable table;
  table.set_failing(true);
  std::unique_ptr<db::Pool> failing = FakePool(&table);
  for (db::Pool* pool : {unreachable.get(), failing.get()}) {
    Handler handler;
    handler.DB = pool;
    const std::string id = db::DeviceID::Generate()->ToString();
    const char* valid = R"({"name":"n","description":"d","location":"l","status_id":1})";
    struct Case {
      Operation operation;
      std::string id;
      std::string body;
      int status;
      std::string answer;
    } cases[] = {
        {&Handler::CreateDevice, "", valid, 500, R"({"error":"failed to create device"})"},
        {&Handler::CreateDevice, "", "{}", 400, ""},
        {&Handler::GetDevices, "", "", 500, R"({"error":"failed to fetch devices"})"},
        {&Handler::GetDevice, id, "", 500, R"({"error":"failed to fetch device"})"},
        {&Handler::GetDevice, "xyz", "", 400, R"({"error":"invalid device id"})"},
        {&Handler::UpdateDevice, id, R"({"name":"x"})", 500, R"({"error":"failed to update device"})"},
        {&Handler::UpdateDevice, id, "{}", 400, R"({"error":"no fields to update"})"},
        {&Handler::DeleteDevice, id, "", 500, R"({"error":"failed to delete device"})"},
        {&Handler::DeleteDevice, "xyz", "", 400, R"({"error":"invalid device id"})"},
    };
    for (const Case& c : cases) {
      http::Request request;
      request.body() = c.body;
      Answer answer;
      RecordingWriter writer(&answer);
      http::Context context(request, "/devices", &writer);
      if (!c.id.empty()) context.AddParam("id", c.id);
      RunSync((handler.*c.operation)(context));
      EXPECT_EQ(answer.status, c.status) << c.id << " " << c.body;
      if (!c.answer.empty()) {
        EXPECT_EQ(answer.body, c.answer) << c.id << " " << c.body;
      }
    }
  }
}

}  // namespace
}  // namespace tarvix::handler
