// GET /devices with paging and filters through the running server, on a
// database of the test's own: the filters alone and together, every bad
// parameter, the Link header, paging while rows come and go, and the plan
// of each page's statement.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db_testutil.h"
#include "db/devices.h"
#include "e2e/connection.h"
#include "json/json.h"
#include "testutil/http_client.h"
#include "testutil/server_process.h"
#include "testutil/test_env.h"

namespace tarvix::testutil {
namespace {

using db::testing::RunSync;

class DeviceListingTest : public ::testing::Test {
 protected:
  // Far above the pages of small rows here; a few rows of large ones.
  static constexpr int kPageBytes = 256 * 1024;

  void SetUp() override {
    std::optional<config::DatabaseConfig> server = db::testing::TestServer();
    if (!server) GTEST_SKIP() << db::testing::kNoServer;
    scratch_ = std::make_unique<db::testing::ScratchDatabase>(*server);
    ASSERT_FALSE(HasFailure());
    const config::DatabaseConfig& db = scratch_->config();

    ServerOptions options = AccountOptions(
        {db.Host, static_cast<int>(db.Port), db.User, db.Password, db.Name}, "listing-test-key");
    options.env["SERVER_MAX_PAGE_BYTES"] = std::to_string(kPageBytes);
    Result<std::unique_ptr<ServerProcess>> started = ServerProcess::Start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.status().message();
    server_ = std::move(started).value();
    Result<Response> login = FetchOnceListening(server_->port(), "POST", "/login", {},
                                                R"({"username":"admin","password":"pw"})");
    ASSERT_TRUE(login.ok() && login->status == 200) << server_->Output();
    token_ = json::Parse(login->body)->find("token")->as_string();
  }

  Response Send(std::string_view method, std::string_view target, std::string_view body = {}) {
    Result<Response> response =
        Fetch(server_->port(), method, target, {{"Authorization", "Bearer " + token_}}, body);
    EXPECT_TRUE(response.ok()) << response.status().message() << "\n" << server_->Output();
    return response.ok() ? *response : Response();
  }

  std::string Create(const std::string& location, int status_id, const std::string& name = "n") {
    std::string body = R"({"name":)";
    json::Writer(&body).String(name);
    body += R"(,"description":"d","location":)";
    json::Writer(&body).String(location);
    body += R"(,"status_id":)" + std::to_string(status_id) + "}";
    Response created = Send("POST", "/devices", body);
    EXPECT_EQ(created.status, 201) << created.body;
    Result<json::Value> id = json::Parse(created.body);
    return id.ok() && id->find("id") ? id->find("id")->as_string() : "";
  }

  // The ids of a listing's answer in answer order; empty for "null".
  static std::vector<std::string> Ids(const Response& r) {
    std::vector<std::string> ids;
    Result<json::Value> body = json::Parse(r.body);
    EXPECT_TRUE(body.ok()) << r.body;
    if (!body.ok() || body->is_null()) return ids;
    for (const json::Value& device : body->as_array()) ids.push_back(device.find("id")->as_string());
    return ids;
  }

  // The ids of a query to the database in its order.
  std::vector<std::string> Select(const std::string& sql) {
    Result<db::Rows> rows = RunSync(scratch_->pool().QueryText(sql));
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const db::Row& row : *rows) ids.emplace_back(row[0].Text().value_or(""));
    }
    return ids;
  }

  std::unique_ptr<db::testing::ScratchDatabase> scratch_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

// Ids in the column's byte order are ids in the order of their text.
std::vector<std::string> Sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(DeviceListingTest, FiltersAloneAndTogether) {
  EXPECT_EQ(Send("GET", "/devices?limit=5&status_id=1").body, "null");
  // Locations that the column's collation would take for one another.
  const std::vector<std::pair<std::string, int>> devices = {
      {"Attic", 1}, {"Attic", 2}, {"attic", 1}, {"Attic ", 1}, {"Cellar", 1},
      {"Cellar", 3}, {"Hall/2 & 3", 2}, {"Hall/2 & 3", 2}, {"Küche", 4}};
  std::map<std::pair<std::string, int>, std::vector<std::string>> by;
  std::vector<std::string> all;
  for (const auto& [location, status] : devices) {
    std::string id = Create(location, status);
    by[{location, status}].push_back(id);
    all.push_back(id);
  }
  auto of = [&](std::initializer_list<std::pair<std::string, int>> keys) {
    std::vector<std::string> ids;
    for (const auto& key : keys) ids.insert(ids.end(), by[key].begin(), by[key].end());
    return Sorted(ids);
  };
  const std::vector<std::string> sorted = Sorted(all);
  const struct {
    std::string query;
    std::vector<std::string> ids;  // in id order
  } cases[] = {
      {"status_id=1", of({{"Attic", 1}, {"attic", 1}, {"Attic ", 1}, {"Cellar", 1}})},
      {"location=Attic", of({{"Attic", 1}, {"Attic", 2}})},
      {"location=attic", of({{"attic", 1}})},
      {"location=Attic%20", of({{"Attic ", 1}})},
      {"location=Attic+", of({{"Attic ", 1}})},
      {"location=Hall%2F2%20%26%203", of({{"Hall/2 & 3", 2}})},
      {"location=K%C3%BCche", of({{"Küche", 4}})},
      {"location=Attic&status_id=2", of({{"Attic", 2}})},
      {"status_id=3&location=Cellar&limit=1000", of({{"Cellar", 3}})},
      {"status_id=4&location=Attic", {}},
      {"status_id=-7", {}},
      {"location=", {}},
      {"limit=1000", sorted},
      {"limit=3", std::vector<std::string>(sorted.begin(), sorted.begin() + 3)},
      {"after=" + sorted[6], std::vector<std::string>(sorted.begin() + 7, sorted.end())},
      {"_=1734789000&Limit=x&status_id=2", of({{"Attic", 2}, {"Hall/2 & 3", 2}})},
  };
  for (const auto& c : cases) {
    Response r = Send("GET", "/devices?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(Ids(r), c.ids) << c.query;
    if (c.ids.empty()) EXPECT_EQ(r.body, "null") << c.query;
  }

  // Parameters of no meaning here leave the whole listing as it was.
  Response plain = Send("GET", "/devices");
  Response ignored = Send("GET", "/devices?_=1734789000&LIMIT=0&foo");
  EXPECT_EQ(ignored.body, plain.body);
  EXPECT_FALSE(ignored.HasHeader("Link"));
  EXPECT_EQ(Sorted(Ids(plain)), Sorted(all));
}

TEST_F(DeviceListingTest, BadParametersAnswer400) {
  Create("Attic", 1);
  const struct {
    const char* query;
    const char* name;
  } cases[] = {
      {"limit=0", "limit"},
      {"limit=1001", "limit"},
      {"limit=-1", "limit"},
      {"limit=+5", "limit"},
      {"limit=5.0", "limit"},
      {"limit=ten", "limit"},
      {"limit=", "limit"},
      {"limit", "limit"},
      {"limit=99999999999999999999", "limit"},
      {"limit=5&limit=5", "limit"},
      {"after=xyz", "after"},
      {"after=", "after"},
      {"after=0123abcd-4567-49ab-8def-0123456789a", "after"},
      {"status_id=abc", "status_id"},
      {"status_id=1.5", "status_id"},
      {"status_id=", "status_id"},
      {"status_id=9223372036854775808", "status_id"},
      {"location=%FF", "location"},
      {"location=a&location=b", "location"},
      {"location", "location"},
      {"status_id=1&limit=0", "limit"},
  };
  for (const auto& c : cases) {
    Response r = Send("GET", std::string("/devices?") + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, std::string(R"({"error":"invalid query parameter: )") + c.name + "\"}")
        << c.query;
    EXPECT_FALSE(r.HasHeader("Link")) << c.query;
  }
  // The largest and smallest values in range are taken.
  EXPECT_EQ(Send("GET", "/devices?limit=1000&status_id=-9223372036854775808").status, 200);
  EXPECT_EQ(Send("GET", "/devices?limit=1").status, 200);
}

// Every form of an id that GET /devices/:id takes is an `after`.
TEST_F(DeviceListingTest, AfterTakesEveryIdForm) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Create("x", 1));
  ids = Sorted(ids);
  std::string upper = ids[1];
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  std::string bare = ids[1];
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  const std::vector<std::string> expected(ids.begin() + 2, ids.end());
  for (const std::string& form :
       {ids[1], upper, "%7B" + ids[1] + "%7D", "urn:uuid:" + ids[1], "URN:UUID:" + upper, bare}) {
    EXPECT_EQ(Ids(Send("GET", "/devices?after=" + form)), expected) << form;
  }
}

// A client that follows the links while others create and delete devices
// sees each device that exists throughout exactly once, and none twice.
TEST_F(DeviceListingTest, PagingWhileRowsComeAndGoSeesEachLastingRowOnce) {
  std::vector<std::string> initial;
  for (int i = 0; i < 30; ++i) initial.push_back(Create("Hall/2 & 3", 1 + i % 2));
  // Every third one is deleted during the walk; the rest last throughout.
  std::set<std::string> lasting;
  std::vector<std::string> doomed;
  for (size_t i = 0; i < initial.size(); ++i) {
    (i % 3 == 0 ? doomed.push_back(initial[i]) : (void)lasting.insert(initial[i]));
  }
  const std::regex link(R"(</devices\?limit=4&after=([0-9a-f-]{36})&location=Hall%2F2%20%26%203>; rel="next")");
  std::string target = "/devices?location=Hall%2F2+%26+3&limit=4";
  std::map<std::string, int> seen;
  std::string previous;
  int pages = 0;
  for (; !target.empty() && pages < 50; ++pages) {
    Response r = Send("GET", target);
    ASSERT_EQ(r.status, 200) << target << ": " << r.body;
    std::vector<std::string> ids = Ids(r);
    EXPECT_LE(ids.size(), 4u);
    for (const std::string& id : ids) {
      EXPECT_GT(id, previous) << "out of order on page " << pages;
      previous = id;
      ++seen[id];
    }
    target.clear();
    std::smatch m;
    const std::string header = r.Header("Link");
    if (ids.size() == 4) {
      ASSERT_TRUE(std::regex_match(header, m, link)) << header;
      EXPECT_EQ(m[1], ids.back());
      target = header.substr(1, header.find('>') - 1);
    } else {
      EXPECT_FALSE(r.HasHeader("Link")) << header;
    }
    // Meanwhile: one device more, in this location and elsewhere, one less.
    Create("Hall/2 & 3", 2);
    Create("Elsewhere", 1);
    if (!doomed.empty()) {
      EXPECT_EQ(Send("DELETE", "/devices/" + doomed.back()).status, 200);
      doomed.pop_back();
    }
  }
  EXPECT_LT(pages, 50);
  for (const std::string& id : lasting) EXPECT_EQ(seen[id], 1) << id;
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
}

// A page of large rows ends after the row that takes it to the byte limit,
// with a Link to the rest; the walk by the links gives every row once, the
// same bytes as the unpaged listing, and each answer leaves the server
// answering GET /health at once.
TEST_F(DeviceListingTest, PagesOfLargeRowsEndAtTheByteLimit) {
  // 40 rows of a 64 KiB description less a little, the most the column holds.
  Result<db::Rows> seeded = RunSync(scratch_->pool().QueryText(
      "INSERT INTO devices (id, name, description, location, status_id) "
      "SELECT UNHEX(MD5(seq)), CONCAT('big ', seq), REPEAT(CHAR(65 + seq % 26), 65000), 'rack', 1 "
      "FROM seq_1_to_40"));
  ASSERT_TRUE(seeded.ok()) << seeded.status().message();
  const Response whole = Send("GET", "/devices");
  ASSERT_EQ(whole.status, 200);
  const std::regex link(R"(</devices\?limit=1000&after=([0-9a-f-]{36})>; rel="next")");
  std::string target = "/devices?limit=1000";
  std::string walked;
  std::vector<std::string> ids;
  int pages = 0;
  for (; !target.empty() && pages < 40; ++pages) {
    Response r = Send("GET", target);
    ASSERT_EQ(r.status, 200) << target;
    Result<Response> health = Fetch(server_->port(), "GET", "/health");
    ASSERT_TRUE(health.ok() && health->status == 200);
    if (r.body == "null") break;
    const std::vector<std::string> page = Ids(r);
    ids.insert(ids.end(), page.begin(), page.end());
    walked += (walked.empty() ? "" : ",") + r.body.substr(1, r.body.size() - 2);
    std::smatch m;
    const std::string header = r.Header("Link");
    target.clear();
    if (std::regex_match(header, m, link)) {
      // Cut after the row that reached the limit, and named after it.
      EXPECT_GE(r.body.size(), static_cast<size_t>(kPageBytes));
      EXPECT_LT(r.body.rfind(R"({"id":)"), static_cast<size_t>(kPageBytes));
      EXPECT_EQ(m[1], page.back());
      target = header.substr(1, header.find('>') - 1);
    }
  }
  // Five rows of about 65 KB reach 256 KiB: eight pages of five.
  EXPECT_EQ(pages, 8);
  EXPECT_EQ(ids, Sorted(Ids(whole)));
  EXPECT_TRUE("[" + walked + "]" == whole.body) << walked.size() << " " << whole.body.size();
}

// Each statement shape is one range scan of an index in id order from
// `after` on: no sort, and no rows read beyond the page's, whatever the
// filters; without the indexes the listing still works.
TEST_F(DeviceListingTest, EachPageIsOneIndexRangeScan) {
  db::Pool& pool = scratch_->pool();
  // Enough rows, spread over statuses and locations, for the optimizer to
  // see the indexes as the better way.
  Result<db::Rows> seeded = RunSync(pool.QueryText(
      "INSERT INTO devices (id, name, description, location, status_id) "
      "SELECT UNHEX(MD5(seq)), 'n', 'd', CONCAT('loc', seq % 40), 1 + seq % 4 FROM seq_1_to_20000"));
  ASSERT_TRUE(seeded.ok()) << seeded.status().message();
  ASSERT_TRUE(RunSync(pool.QueryText("ANALYZE TABLE devices")).ok());

  const db::DeviceID after = *db::DeviceID::Parse("80000000-0000-4000-8000-000000000000");
  const struct {
    db::DeviceQuery query;
    const char* index;
  } cases[] = {
      {{.limit = 100, .after = after}, "PRIMARY"},
      {{.limit = 100, .after = after, .status_id = 2}, "devices_status"},
      {{.limit = 100, .after = after, .location = "loc7"}, "devices_location"},
      {{.limit = 100, .after = after, .status_id = 4, .location = "loc7"},
       "devices_location_status"},
  };
  for (const auto& c : cases) {
    const std::string statement = db::DeviceQueryStatement(c.query);
    Result<db::Rows> plan =
        RunSync(pool.Query("EXPLAIN " + statement, db::DeviceQueryArgs(c.query)));
    ASSERT_TRUE(plan.ok()) << plan.status().message();
    ASSERT_EQ(plan->size(), 1u) << statement;
    // id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
    const db::Row& row = plan->front();
    EXPECT_EQ(row[3].Text().value_or(""), "range") << statement;
    EXPECT_EQ(row[5].Text().value_or(""), c.index) << statement;
    EXPECT_EQ(row[9].Text().value_or("").find("filesort"), std::string_view::npos) << statement;
    // Run, it reads the rows of its page and no more.
    Result<db::Rows> run =
        RunSync(pool.Query("ANALYZE " + statement, db::DeviceQueryArgs(c.query)));
    ASSERT_TRUE(run.ok() && run->size() == 1) << run.status().message();
    EXPECT_LE(std::stod(std::string(run->front()[9].Text().value_or("1e9"))), 100) << statement;
  }

  // An older table without the indexes answers the same, and the upgrade
  // brings them back, also when applied twice.
  const std::string target =
      "/devices?limit=3&status_id=4&location=loc7&after=" + after.ToString();
  Response indexed = Send("GET", target);
  EXPECT_EQ(Ids(indexed).size(), 3u) << indexed.body;
  ASSERT_TRUE(RunSync(pool.QueryText("ALTER TABLE devices DROP INDEX devices_status, DROP INDEX "
                                     "devices_location, DROP INDEX devices_location_status"))
                  .ok());
  Response bare = Send("GET", target);
  EXPECT_EQ(bare.body, indexed.body);
  EXPECT_EQ(bare.Header("Link"), indexed.Header("Link"));
  for (int i = 0; i < 2; ++i) {
    Status upgraded = db::testing::ApplySQLFile(pool, "db/upgrade.sql");
    ASSERT_TRUE(upgraded.ok()) << upgraded.message();
  }
  Result<db::Rows> indexes = RunSync(pool.QueryText(
      "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = "
      "DATABASE() AND table_name = 'devices'"));
  ASSERT_TRUE(indexes.ok()) << indexes.status().message();
  std::vector<std::string> names;
  for (const db::Row& row : *indexes) names.emplace_back(row[0].Text().value_or(""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "PRIMARY", "devices_created", "devices_location", "devices_location_created",
                       "devices_location_name", "devices_location_status", "devices_name",
                       "devices_status", "devices_status_created", "devices_status_name"}));
}

// A name prefix matches as the column's collation compares, letter case
// and accents alike, with "%", "_", "\" and "!" standing for themselves;
// the count of each filter is the number of rows it lists.
TEST_F(DeviceListingTest, NamesMatchByPrefixAsTheCollationCompares) {
  const std::vector<std::tuple<std::string, std::string, int>> devices = {
      {"Pump", "Cellar", 1},    {"pump 2", "Cellar", 2}, {"PUMP", "Attic", 1},
      {"Pümpe", "Cellar", 1},   {"Pompe", "Cellar", 1},  {"100% sure", "Attic", 3},
      {"100 x", "Attic", 3},    {"a_b", "Attic", 3},     {"axb", "Attic", 3},
      {"back\\slash", "Hall", 4}, {"backslash", "Hall", 4}, {"x!y", "Hall", 4},
      {"xay", "Hall", 4},       {"pump", "Cellar", 2}};
  std::map<std::string, std::string> id_of;
  for (const auto& [name, location, status] : devices) id_of[name] = Create(location, status, name);
  auto ids = [&](std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* name : names) out.push_back(id_of.at(name));
    return Sorted(out);
  };
  const struct {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      {"name=pump", ids({"Pump", "pump 2", "PUMP", "Pümpe", "pump"})},
      {"name=P%C3%9CMP", ids({"Pump", "pump 2", "PUMP", "Pümpe", "pump"})},
      {"name=pump%20", ids({"pump 2"})},
      {"name=pu&status_id=2", ids({"pump 2", "pump"})},
      {"name=pu&location=Cellar", ids({"Pump", "pump 2", "Pümpe", "pump"})},
      {"name=pu&location=Cellar&status_id=1", ids({"Pump", "Pümpe"})},
      {"name=100%25", ids({"100% sure"})},
      {"name=a_", ids({"a_b"})},
      {"name=back%5C", ids({"back\\slash"})},
      {"name=x!", ids({"x!y"})},
      {"name=", Sorted([&] {
         std::vector<std::string> all;
         for (const auto& [name, id] : id_of) all.push_back(id);
         return all;
       }())},
      {"name=" + std::string(256, 'p'), {}},
      {"status_id=3", ids({"100% sure", "100 x", "a_b", "axb"})},
      {"location=Hall", ids({"back\\slash", "backslash", "x!y", "xay"})},
      {"location=Hall&status_id=4", ids({"back\\slash", "backslash", "x!y", "xay"})},
  };
  for (const auto& c : cases) {
    for (const char* order : {"", "&sort=name", "&sort=-created"}) {
      const std::string target = "/devices?count=true&" + c.query + order;
      Response r = Send("GET", target);
      ASSERT_EQ(r.status, 200) << target << ": " << r.body;
      EXPECT_EQ(Sorted(Ids(r)), c.expected) << target;
      EXPECT_EQ(r.Header("X-Total-Count"), std::to_string(c.expected.size())) << target;
    }
  }
  EXPECT_EQ(Send("GET", "/devices?count=true").Header("X-Total-Count"),
            std::to_string(devices.size()));
}

// A client that follows the links of each order while others create and
// delete devices sees each device that exists throughout exactly once, in
// the order the database sorts them: names equal under the collation (case,
// accents, trailing blanks) and equal creation times neither skipped nor
// repeated.
TEST_F(DeviceListingTest, EachOrderWalksEveryLastingRowOnceInOrder) {
  const char* const kNames = "'alpha', 'ALPHA', 'alpha ', 'Älpha', 'beta', 'Beta', 'b'";
  const std::vector<std::string> names = {"alpha", "ALPHA", "alpha ", "Älpha", "beta", "b"};
  Result<db::Rows> seeded = RunSync(scratch_->pool().QueryText(
      std::string("INSERT INTO devices (id, name, description, location, status_id, created_at) "
                  "SELECT UNHEX(MD5(seq)), ELT(1 + seq % 7, ") +
      kNames + "), 'd', 'rack', 1, TIMESTAMPADD(SECOND, seq % 3, '2026-01-01') FROM seq_1_to_40"));
  ASSERT_TRUE(seeded.ok()) << seeded.status().message();
  const struct {
    const char* sort;
    const char* order_by;
  } orders[] = {{"name", "name, id"},
                {"-name", "name DESC, id DESC"},
                {"created", "created_at, id"},
                {"-created", "created_at DESC, id DESC"}};
  int made = 0;
  for (const auto& o : orders) {
    std::vector<std::string> initial = Select("SELECT BIN_TO_UUID(id) FROM devices");
    std::set<std::string> lasting;
    std::vector<std::string> doomed;
    for (size_t i = 0; i < initial.size(); ++i) {
      (i % 4 == 0 ? doomed.push_back(initial[i]) : (void)lasting.insert(initial[i]));
    }
    std::string target = std::string("/devices?limit=3&location=rack&sort=") + o.sort;
    std::vector<std::string> seen;
    int pages = 0;
    for (; !target.empty() && pages < 100; ++pages) {
      Response r = Send("GET", target);
      ASSERT_EQ(r.status, 200) << target << ": " << r.body;
      const std::vector<std::string> page = Ids(r);
      seen.insert(seen.end(), page.begin(), page.end());
      const std::string header = r.Header("Link");
      target = page.size() == 3 ? header.substr(1, header.find('>') - 1) : "";
      EXPECT_EQ(r.HasHeader("Link"), page.size() == 3) << header;
      // Meanwhile: a device more, named like the others, and one less.
      Create("rack", 1, names[made++ % names.size()]);
      if (!doomed.empty()) {
        EXPECT_EQ(Send("DELETE", "/devices/" + doomed.back()).status, 200);
        doomed.pop_back();
      }
    }
    EXPECT_LT(pages, 100);
    std::map<std::string, int> times;
    for (const std::string& id : seen) EXPECT_EQ(++times[id], 1) << o.sort << " " << id;
    for (const std::string& id : lasting) EXPECT_EQ(times[id], 1) << o.sort << " " << id;
    // The lasting rows came in the database's order of them.
    std::vector<std::string> expected;
    for (const std::string& id :
         Select(std::string("SELECT BIN_TO_UUID(id) FROM devices ORDER BY ") + o.order_by)) {
      if (lasting.count(id)) expected.push_back(id);
    }
    std::vector<std::string> walked;
    for (const std::string& id : seen) {
      if (lasting.count(id)) walked.push_back(id);
    }
    EXPECT_EQ(walked, expected) << o.sort;
  }
}

// Each order's page and each count is one range of an index: no sort, no
// full scan, and no rows read beyond the page's, with each filter.
TEST_F(DeviceListingTest, EachOrderAndCountIsOneIndexRange) {
  db::Pool& pool = scratch_->pool();
  Result<db::Rows> seeded = RunSync(pool.QueryText(
      "INSERT INTO devices (id, name, description, location, status_id, created_at) "
      "SELECT UNHEX(MD5(seq)), CONCAT(CHAR(65 + seq % 26), 'dev ', seq), 'd', "
      "CONCAT('loc', seq % 40), 1 + seq % 4, TIMESTAMPADD(SECOND, seq, '2026-01-01') "
      "FROM seq_1_to_20000"));
  ASSERT_TRUE(seeded.ok()) << seeded.status().message();
  ASSERT_TRUE(RunSync(pool.QueryText("ANALYZE TABLE devices")).ok());
  const db::DeviceID after = *db::DeviceID::Parse("80000000-0000-4000-8000-000000000000");
  const db::Time created = db::MakeTime(2026, 1, 1, 2, 0, 0, 0);
  using db::DeviceOrder;
  const struct {
    DeviceOrder order;
    const char* plain;
    const char* status;
    const char* location;
  } orders[] = {
      {DeviceOrder::kName, "devices_name", "devices_status_name", "devices_location_name"},
      {DeviceOrder::kNameDescending, "devices_name", "devices_status_name", "devices_location_name"},
      {DeviceOrder::kCreated, "devices_created", "devices_status_created",
       "devices_location_created"},
      {DeviceOrder::kCreatedDescending, "devices_created", "devices_status_created",
       "devices_location_created"},
  };
  // id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
  auto check = [&](const std::string& statement, const std::vector<db::Arg>& args,
                   const char* index, bool page) {
    Result<db::Rows> plan = RunSync(pool.Query("EXPLAIN " + statement, args));
    ASSERT_TRUE(plan.ok() && plan->size() == 1) << plan.status().message() << " " << statement;
    const db::Row& row = plan->front();
    EXPECT_NE(row[3].Text().value_or("ALL"), "ALL") << statement;
    EXPECT_EQ(row[5].Text().value_or(""), index) << statement;
    EXPECT_EQ(row[9].Text().value_or("").find("filesort"), std::string_view::npos) << statement;
    if (!page) return;
    EXPECT_EQ(row[3].Text().value_or(""), "range") << statement;
    Result<db::Rows> run = RunSync(pool.Query("ANALYZE " + statement, args));
    ASSERT_TRUE(run.ok() && run->size() == 1) << run.status().message();
    EXPECT_LE(std::stod(std::string(run->front()[9].Text().value_or("1e9"))), 100) << statement;
  };
  for (const auto& o : orders) {
    for (int filter = 0; filter < 4; ++filter) {
      db::DeviceQuery query{.limit = 100, .after = after};
      query.order = o.order;
      query.after_name = "Mdev";
      query.after_created = created;
      const char* index = o.plain;
      if (filter == 1) {
        query.status_id = 2;
        index = o.status;
      } else if (filter == 2) {
        query.location = "loc7";
        index = o.location;
      } else if (filter == 3) {
        query.name = "k";
        query.after_name = "Kdev 1";
        query.status_id = 3;
        index = o.status;
      }
      // A name prefix in creation order has no index of its own: it reads
      // the order's index and skips the names that do not match.
      check(db::DeviceQueryStatement(query), db::DeviceQueryArgs(query), index,
            filter != 3 || db::ByName(o.order));
    }
  }
  const struct {
    db::DeviceQuery query;
    const char* index;
  } counts[] = {
      {{.name = "kdev 1"}, "devices_name"},
      {{.status_id = 2}, "devices_status"},
      {{.location = "loc7"}, "devices_location"},
      {{.status_id = 2, .location = "loc7"}, "devices_location_status"},
      {{.status_id = 2, .name = "k"}, "devices_status_name"},
      {{.location = "loc7", .name = "k"}, "devices_location_name"},
  };
  for (const auto& c : counts) {
    check(db::DeviceCountStatement(c.query), db::DeviceCountArgs(c.query), c.index, false);
  }
}

}  // namespace
}  // namespace tarvix::testutil
