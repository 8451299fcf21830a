// The registry's statements against the test server where the id's bytes
// matter: ids with high bytes, rows that other tools write through the
// schema's UUID_TO_BIN, and listings read back against BIN_TO_UUID.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/devices.h"
#include "db_testutil.h"
#include "testutil/fault_proxy.h"

namespace tarvix::db {
namespace {

using testing::RunSync;

// The ids of a listing in the order given, stopping after `stop_after`
// rows (0: all) by dropping the cursor.
boost::asio::awaitable<Result<std::vector<std::string>>> ListIDs(Pool& pool, DeviceQuery query,
                                                                 size_t stop_after = 0) {
  DeviceCursor cursor(pool, std::move(query));
  std::vector<std::string> ids;
  for (;;) {
    Result<std::span<const DeviceRow>> rows = co_await cursor.Next();
    if (!rows.ok()) co_return rows.status();
    if (rows->empty()) break;
    for (const DeviceRow& row : *rows) ids.push_back(row.ID.ToString());
    if (stop_after != 0 && ids.size() >= stop_after) break;
  }
  co_return ids;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<config::DatabaseConfig> server = testing::TestServer();
    if (!server) GTEST_SKIP() << testing::kNoServer;
    scratch_ = std::make_unique<testing::ScratchDatabase>(*server);
    ASSERT_FALSE(HasFailure());
  }

  Pool& pool() { return scratch_->pool(); }

  // The first column of each row of a text statement, as text.
  std::vector<std::string> Column(const std::string& sql) {
    Result<Rows> rows = RunSync(pool().QueryText(sql));
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.status().message();
    std::vector<std::string> texts;
    if (rows.ok()) {
      for (const Row& row : *rows) texts.emplace_back(row[0].Text().value_or("NULL"));
    }
    return texts;
  }

  std::unique_ptr<testing::ScratchDatabase> scratch_;
};

// Bytes at and above 0x80, sequences that read as UTF-8 and ones that do
// not: none may be converted on the way in or out.
TEST_F(RegistryTest, IdsWithHighBytesAreStoredAndFoundByteForByte) {
  const char* texts[] = {
      "ffffffff-ffff-ffff-ffff-ffffffffffff", "80000000-0000-0000-0000-000000000000",
      "00000000-0000-0000-0000-0000000000ff", "c3a9e282-ac00-f09f-9a80-ff7fc0af2000",
      "fefe0000-0000-4000-8000-00000000fffe",
  };
  for (const char* text : texts) {
    const DeviceID id = *DeviceID::Parse(text);
    Status inserted = RunSync(InsertDevice(pool(), {id, "n", "d", "l", 1}));
    ASSERT_TRUE(inserted.ok()) << text << ": " << inserted.message();
    Result<std::optional<Device>> found = RunSync(FindDevice(pool(), id));
    ASSERT_TRUE(found.ok() && found->has_value()) << text;
    EXPECT_EQ((*found)->ID, id) << text;
    // As the schema's functions see the row.
    Result<Rows> by_text = RunSync(pool().Query(
        "SELECT BIN_TO_UUID(id), HEX(id) FROM devices WHERE id = UUID_TO_BIN(?)", {text}));
    ASSERT_TRUE(by_text.ok() && by_text->size() == 1) << text;
    EXPECT_EQ(by_text->front()[0].Text(), text);
    std::string hex = text;
    std::erase(hex, '-');
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    EXPECT_EQ(by_text->front()[1].Text(), hex);
    Result<uint64_t> updated = RunSync(UpdateDevice(pool(), id, {.Name = "renamed"}));
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ(*updated, 1u) << text;
  }
  // Pages follow the bytes' order, which is the texts' order.
  std::vector<std::string> sorted(std::begin(texts), std::end(texts));
  std::sort(sorted.begin(), sorted.end());
  Result<std::vector<std::string>> paged = RunSync(ListIDs(pool(), {.limit = 1000}));
  ASSERT_TRUE(paged.ok()) << paged.status().message();
  EXPECT_EQ(*paged, sorted);
  Result<std::vector<std::string>> after =
      RunSync(ListIDs(pool(), {.limit = 1000, .after = DeviceID::Parse(sorted[1])}));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, std::vector<std::string>(sorted.begin() + 2, sorted.end()));
  for (const char* text : texts) {
    Result<uint64_t> deleted = RunSync(DeleteDevice(pool(), *DeviceID::Parse(text)));
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(*deleted, 1u) << text;
  }
}

// Another tool writes through UUID_TO_BIN, in any form it accepts.
TEST_F(RegistryTest, RowsWrittenThroughUUIDToBinReadBack) {
  const struct {
    const char* written;
    const char* id;
  } cases[] = {
      {"0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0", "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"},
      {"{ffeeddcc-bbaa-4998-8877-665544332211}", "ffeeddcc-bbaa-4998-8877-665544332211"},
      {"9a8b7c6d5e4f40318293a4b5c6d7e8f9", "9a8b7c6d-5e4f-4031-8293-a4b5c6d7e8f9"},
  };
  for (const auto& c : cases) {
    Result<uint64_t> written = RunSync(pool().Exec(
        "INSERT INTO devices (id, name, description, location, status_id) VALUES "
        "(UUID_TO_BIN(?), 'other', 'tool', 'elsewhere', 3)",
        {std::string_view(c.written)}));
    ASSERT_TRUE(written.ok()) << written.status().message();
    Result<std::optional<Device>> found = RunSync(FindDevice(pool(), *DeviceID::Parse(c.id)));
    ASSERT_TRUE(found.ok() && found->has_value()) << c.written;
    EXPECT_EQ((*found)->ID.ToString(), c.id);
    EXPECT_EQ((*found)->Name, "other");
    EXPECT_EQ((*found)->Description, "tool");
    EXPECT_EQ((*found)->Location, "elsewhere");
    EXPECT_EQ((*found)->StatusID, 3);
  }
}

// A listing of several batches gives every id as BIN_TO_UUID reads it, and
// pages give them in id order.
TEST_F(RegistryTest, ListingIdsAreWhatBinToUUIDReads) {
  ASSERT_TRUE(RunSync(pool().QueryText(
                  "INSERT INTO devices (id, name, description, location, status_id) "
                  "SELECT UNHEX(MD5(seq)), CONCAT('device ', seq), REPEAT('x', 100), 'rack', "
                  "1 + seq % 4 FROM seq_1_to_3000"))
                  .ok());
  // The whole table comes in whatever order the server reads it.
  Result<std::vector<std::string>> all = RunSync(ListIDs(pool(), {}));
  ASSERT_TRUE(all.ok()) << all.status().message();
  std::vector<std::string> expected = Column("SELECT BIN_TO_UUID(id) FROM devices");
  ASSERT_EQ(all->size(), 3000u);
  std::sort(all->begin(), all->end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*all, expected);

  const std::vector<std::string> ordered = Column("SELECT BIN_TO_UUID(id) FROM devices ORDER BY id");
  std::vector<std::string> walked;
  std::optional<DeviceID> after;
  for (;;) {
    Result<std::vector<std::string>> page =
        RunSync(ListIDs(pool(), {.limit = 700, .after = after}));
    ASSERT_TRUE(page.ok()) << page.status().message();
    if (page->empty()) break;
    walked.insert(walked.end(), page->begin(), page->end());
    after = DeviceID::Parse(page->back());
  }
  EXPECT_EQ(walked, ordered);
}

// A listing dropped part-way gives its connection back: the one connection
// of the pool serves the next statement.
TEST_F(RegistryTest, ADroppedListingFreesItsConnection) {
  ASSERT_TRUE(RunSync(pool().QueryText(
                  "INSERT INTO devices (id, name, description, location, status_id) "
                  "SELECT UNHEX(MD5(seq)), 'n', REPEAT('d', 1000), 'l', 1 FROM seq_1_to_2000"))
                  .ok());
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  for (int i = 0; i < 3; ++i) {
    Result<std::vector<std::string>> some = RunSync(ListIDs(*single, {}, 10));
    ASSERT_TRUE(some.ok()) << some.status().message();
    EXPECT_GE(some->size(), 10u);
    EXPECT_LT(some->size(), 2000u);
    Result<Rows> count = RunSync(single->QueryText("SELECT COUNT(*) FROM devices"));
    ASSERT_TRUE(count.ok()) << count.status().message();
    EXPECT_EQ((*count)[0][0].Int(), 2000);
  }
}

// A count run again on a connection that has listed whole rows in between
// reads an index, not the table row by row (which costs several times as
// much once the table outgrows the buffer pool): the rows the connection's
// statements read off the table itself stay at those of the status
// statement's own scan, far below the table's size.
TEST_F(RegistryTest, CountsReadAnIndexEachTimeOnOneConnection) {
  ASSERT_TRUE(RunSync(pool().QueryText(
                  "INSERT INTO devices (id, name, description, location, status_id) "
                  "SELECT UNHEX(MD5(seq)), 'n', REPEAT('d', 100), 'l', 1 + seq % 2 "
                  "FROM seq_1_to_2000"))
                  .ok());
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  auto table_rows_read = [&] {
    Result<Rows> status =
        RunSync(single->QueryText("SHOW SESSION STATUS LIKE 'Handler_read_rnd_next'"));
    EXPECT_TRUE(status.ok() && status->size() == 1) << status.status().message();
    return status.ok() && status->size() == 1
               ? std::stoll(std::string((*status)[0][1].Text().value_or("0")))
               : 0;
  };
  for (const auto& [query, expected] : {std::pair{DeviceQuery{}, 2000},
                                        std::pair{DeviceQuery{.status_id = 2}, 1000}}) {
    for (int i = 0; i < 3; ++i) {
      Result<std::vector<std::string>> page = RunSync(ListIDs(*single, {.limit = 10}));
      ASSERT_TRUE(page.ok()) << page.status().message();
      const long long before = table_rows_read();
      Result<int64_t> count = RunSync(CountDevices(*single, query));
      const long long read = table_rows_read() - before;
      ASSERT_TRUE(count.ok()) << count.status().message();
      EXPECT_EQ(*count, expected);
      EXPECT_LT(read, 100) << "run " << i << " of the count of " << expected << " rows";
    }
  }
}

// A listing holds no connection between its batches: on a pool of one
// connection other statements run while the listing waits for its
// consumer. A batch holds about kBatchBytes of text whatever the size of
// the rows, and the rows come in id order, each once.
TEST_F(RegistryTest, ListingsHoldNoConnectionBetweenBatchesOfBoundedBytes) {
  ASSERT_TRUE(RunSync(pool().QueryText(
                  "INSERT INTO devices (id, name, description, location, status_id) "
                  "SELECT UNHEX(MD5(seq)), 'n', REPEAT('d', 1000 * (1 + seq % 60)), 'l', 1 "
                  "FROM seq_1_to_300"))
                  .ok());
  const std::vector<std::string> ordered = Column("SELECT BIN_TO_UUID(id) FROM devices ORDER BY id");
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  config.AcquireTimeout = 1;
  std::unique_ptr<Pool> single = testing::MustOpen(config);
  for (const DeviceQuery& query : {DeviceQuery{}, DeviceQuery{.limit = 250}}) {
    std::vector<std::string> ids;
    int batches = 0;
    RunSync([&]() -> boost::asio::awaitable<void> {
      DeviceCursor cursor(*single, query);
      for (;;) {
        Result<std::span<const DeviceRow>> rows = co_await cursor.Next();
        EXPECT_TRUE(rows.ok()) << rows.status().message();
        if (!rows.ok() || rows->empty()) break;
        ++batches;
        size_t bytes = 0;
        for (const DeviceRow& row : *rows) {
          ids.push_back(row.ID.ToString());
          bytes += row.Name.size() + row.Description.size() + row.Location.size();
        }
        EXPECT_LT(bytes - rows->back().Description.size(), DeviceCursor::kBatchBytes);
        Result<Rows> count = co_await single->Query("SELECT COUNT(*) FROM devices");
        EXPECT_TRUE(count.ok()) << count.status().message();
      }
    }());
    const size_t expected = query.limit ? 250 : 300;
    EXPECT_EQ(ids, std::vector<std::string>(ordered.begin(), ordered.begin() + expected));
    EXPECT_GT(batches, 20);
  }
}

// A listing in name or creation order read in many batches, whose rows
// share names under the collation (case, accents, trailing blanks) and
// creation times: each batch goes on from the last row's key, so the rows
// come in the server's order, each once; the count is the filters'.
TEST_F(RegistryTest, SortedListingsGoOnFromEachBatchsLastKey) {
  ASSERT_TRUE(RunSync(pool().QueryText(
                  "INSERT INTO devices (id, name, description, location, status_id, created_at) "
                  "SELECT UNHEX(MD5(seq)), ELT(1 + seq % 5, 'pump', 'PUMP', 'pump ', 'Pümp', 'gate'), "
                  "REPEAT('d', 3000 * (1 + seq % 7)), 'l', 1 + seq % 2, "
                  "TIMESTAMPADD(SECOND, seq % 4, '2026-01-01') FROM seq_1_to_700"))
                  .ok());
  const struct {
    DeviceOrder order;
    const char* order_by;
  } orders[] = {{DeviceOrder::kName, "name, id"},
                {DeviceOrder::kNameDescending, "name DESC, id DESC"},
                {DeviceOrder::kCreated, "created_at, id"},
                {DeviceOrder::kCreatedDescending, "created_at DESC, id DESC"}};
  for (const auto& o : orders) {
    for (bool filtered : {false, true}) {
      DeviceQuery query;
      query.order = o.order;
      std::string where;
      if (filtered) {
        query.name = "PU";
        query.status_id = 2;
        where = " WHERE name LIKE 'pu%' AND status_id = 2";
      }
      Result<std::vector<std::string>> ids = RunSync(ListIDs(pool(), query));
      ASSERT_TRUE(ids.ok()) << ids.status().message();
      const std::vector<std::string> expected =
          Column("SELECT BIN_TO_UUID(id) FROM devices" + where + " ORDER BY " + o.order_by);
      EXPECT_EQ(*ids, expected) << o.order_by << where;
      EXPECT_EQ(expected.size(), filtered ? 280u : 700u);
      Result<int64_t> count = RunSync(CountDevices(pool(), query));
      ASSERT_TRUE(count.ok()) << count.status().message();
      EXPECT_EQ(*count, static_cast<int64_t>(expected.size()));
    }
  }
}

// The store on a pool whose connections go through a proxy in front of the
// server, which resets them around the statements the test chooses.
class LostAnswerTest : public RegistryTest {
 protected:
  using Reset = testutil::FaultProxy::Reset;

  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Result<std::unique_ptr<testutil::FaultProxy>> proxy =
        testutil::FaultProxy::Start(static_cast<int>(scratch_->config().Port));
    ASSERT_TRUE(proxy.ok()) << proxy.status().message();
    proxy_ = std::move(proxy).value();
    through_ = scratch_->config();
    through_.Host = "127.0.0.1";
    through_.Port = proxy_->port();
    lossy_ = testing::MustOpen(through_);
    ASSERT_NE(lossy_, nullptr);
    store_ = std::make_unique<PoolDeviceStore>(*lossy_);
  }

  void Lose(const std::string& marker, Reset when, int count = 1) {
    proxy_->ResetOn(marker, when, count);
  }
  bool WaitForResets() { return proxy_->WaitForReset(std::chrono::seconds(10)); }

  static std::string Bytes(const DeviceID& id) {
    return std::string(reinterpret_cast<const char*>(id.bytes().data()), 16);
  }

  std::unique_ptr<testutil::FaultProxy> proxy_;
  config::DatabaseConfig through_;  // the proxy's
  std::unique_ptr<Pool> lossy_;
  std::unique_ptr<PoolDeviceStore> store_;
};

// Each write runs once more on another connection, and the row is there
// once, changed or gone, whether or not the first run reached the server.
TEST_F(LostAnswerTest, TheStoreSettlesWritesWhoseAnswerIsLost) {
  PoolDeviceStore& store = *store_;
  const DeviceID kept = *DeviceID::Generate();
  Lose("kept-row", Reset::kAfterAnswer);
  Status created = RunSync(store.Create({kept, "kept-row", "d", "l", 1}));
  EXPECT_TRUE(WaitForResets());
  EXPECT_TRUE(created.ok()) << created.message();
  EXPECT_EQ(Column("SELECT name FROM devices WHERE name = 'kept-row'").size(), 1u);

  const DeviceID lost = *DeviceID::Generate();
  Lose("lost-row", Reset::kBeforeSending);
  created = RunSync(store.Create({lost, "lost-row", "d", "l", 1}));
  EXPECT_TRUE(WaitForResets());
  EXPECT_TRUE(created.ok()) << created.message();
  EXPECT_EQ(Column("SELECT name FROM devices WHERE name = 'lost-row'").size(), 1u);

  Lose("renamed-row", Reset::kAfterAnswer);
  Result<uint64_t> updated = RunSync(store.Update(kept, {.Name = "renamed-row"}));
  EXPECT_TRUE(WaitForResets());
  EXPECT_TRUE(updated.ok()) << updated.status().message();
  Result<std::optional<Device>> found = RunSync(store.Find(kept));
  ASSERT_TRUE(found.ok() && *found) << found.status().message();
  EXPECT_EQ((*found)->Name, "renamed-row");

  Lose(Bytes(kept), Reset::kAfterAnswer);
  Result<uint64_t> deleted = RunSync(store.Delete(kept));
  EXPECT_TRUE(WaitForResets());
  EXPECT_TRUE(deleted.ok()) << deleted.status().message();
  found = RunSync(store.Find(kept));
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_FALSE(*found);
}

// A write whose second run is lost as well fails in doubt, with no third
// run: a create leaves its row once or not at all, an update and a delete
// may have run; and the store goes on working on fresh connections.
TEST_F(LostAnswerTest, WritesLostTwiceFailInDoubt) {
  PoolDeviceStore& store = *store_;
  const struct {
    const char* name;
    Reset when;
    size_t rows;
  } creates[] = {
      {"never-sent", Reset::kBeforeSending, 0},
      {"sent-twice", Reset::kAfterAnswer, 1},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.name);
    Lose(c.name, c.when, 2);
    Status created = RunSync(store.Create({*DeviceID::Generate(), c.name, "d", "l", 1}));
    EXPECT_TRUE(WaitForResets());
    EXPECT_EQ(proxy_->resets(), 2);
    EXPECT_TRUE(created.IsInDoubt()) << created.message();
    EXPECT_EQ(Column(std::string("SELECT name FROM devices WHERE name = '") + c.name + "'").size(),
              c.rows);
  }

  const DeviceID id = *DeviceID::Generate();
  ASSERT_TRUE(RunSync(store.Create({id, "n", "d", "l", 1})).ok());
  Lose("twice-renamed", Reset::kAfterAnswer, 2);
  Result<uint64_t> updated = RunSync(store.Update(id, {.Name = "twice-renamed"}));
  EXPECT_TRUE(WaitForResets());
  EXPECT_EQ(proxy_->resets(), 2);
  EXPECT_TRUE(updated.status().IsInDoubt()) << updated.status().message();

  Lose(Bytes(id), Reset::kBeforeSending, 2);
  Result<uint64_t> deleted = RunSync(store.Delete(id));
  EXPECT_TRUE(WaitForResets());
  EXPECT_EQ(proxy_->resets(), 2);
  EXPECT_TRUE(deleted.status().IsInDoubt()) << deleted.status().message();

  // Nothing more is lost: the row is there, renamed, and goes.
  Result<std::optional<Device>> found = RunSync(store.Find(id));
  ASSERT_TRUE(found.ok() && *found) << found.status().message();
  EXPECT_EQ((*found)->Name, "twice-renamed");
  deleted = RunSync(store.Delete(id));
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_EQ(*deleted, 1u);
}

// Armed until disarmed, the proxy resets every statement that holds the
// marker, each on its connection, and none after.
TEST_F(LostAnswerTest, ResetsArmedUntilDisarmedGoOnUntilThen) {
  Lose("always-lost", Reset::kBeforeSending, testutil::FaultProxy::kUntilDisarmed);
  for (int i = 0; i < 3; ++i) {
    Status created = RunSync(store_->Create({*DeviceID::Generate(), "always-lost", "d", "l", 1}));
    EXPECT_TRUE(created.IsInDoubt()) << created.message();
  }
  // The proxy counts a reset just after the client has met it.
  for (int i = 0; i < 200 && proxy_->resets() < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(proxy_->resets(), 6);
  proxy_->Disarm();
  Status created = RunSync(store_->Create({*DeviceID::Generate(), "always-lost", "d", "l", 1}));
  EXPECT_TRUE(created.ok()) << created.message();
  EXPECT_EQ(proxy_->resets(), 6);
  EXPECT_EQ(Column("SELECT name FROM devices WHERE name = 'always-lost'").size(), 1u);
}

// A database that stops answering on one connection, the proxy passing the
// statement on and nothing after it: a connect that stalls at its
// authentication ends at the connect limit, a point read and a batch of a
// listing at the read limit, each with its error, and the next call runs on
// a fresh connection.
TEST_F(LostAnswerTest, AStalledConnectionCostsACallNoMoreThanItsLimit) {
  const DeviceID id = *DeviceID::Generate();
  ASSERT_TRUE(RunSync(store_->Create({id, "n", "d", "stall-rack", 1})).ok());
  config::DatabaseConfig config = through_;
  config.MaxOpenConns = 1;
  config.ConnectTimeout = 1;
  config.ReadTimeout = 1;
  config.WriteTimeout = 1;
  const struct {
    const char* name;
    std::string marker;  // in the packet that goes on last
    std::function<Status(Pool&)> call;
    const char* message;
  } ways[] = {
      {"connect", config.User,
       [](Pool& pool) { return RunSync(pool.QueryText("SELECT 1")).status(); },
       "Lost connection to server at 'reading authorization packet', system error: 110"},
      {"point read", Bytes(id),
       [&](Pool& pool) { return RunSync(FindDevice(pool, id)).status(); },
       "Lost connection to server during query"},
      {"listing", "stall-rack",
       [](Pool& pool) {
         DeviceCursor cursor(pool, {.location = "stall-rack"});
         return RunSync(cursor.Next()).status();
       },
       "Lost connection to server during query"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::unique_ptr<Pool> pool = testing::MustOpen(config);
    ASSERT_NE(pool, nullptr);
    // Connected and prepared beforehand, but for the connect.
    if (std::string_view(way.name) != "connect") ASSERT_TRUE(way.call(*pool).ok());
    Lose(way.marker, Reset::kStallAfterSending);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(way.call(*pool).message(), way.message);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(WaitForResets());
    proxy_->Disarm();
    Status again = way.call(*pool);
    EXPECT_TRUE(again.ok()) << again.message();
  }
}

}  // namespace
}  // namespace tarvix::db
