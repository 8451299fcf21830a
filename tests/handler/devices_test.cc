// The device handlers over a device store in memory, called directly with a
// request context whose answer is recorded. The statements and the settling
// of writes in doubt are the database store's, tested against the server in
// tests/db and end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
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

// The device registry as a table in memory, in id order. Told to, every
// operation fails with the status given, as the database's store does when
// its server is away (unavailable) or a write's answer was lost and could
// not be settled (in doubt); a row marked unreadable fails the reads that
// meet it, as a row that does not read as a device.
class FakeDevices final : public db::DeviceStore {
 public:
  struct Row {
    std::string name, description, location;
    int64_t status_id = 0;
    db::Time created_at, updated_at;
    bool unreadable = false;
  };
  using ID = std::array<uint8_t, 16>;

  // A listing hands over at most this many rows at a time.
  static constexpr size_t kBatchRows = 7;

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
  void FailWith(std::optional<Status> failure) {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }
  // Listings given and not yet destroyed.
  int open_listings() const { return open_listings_; }

  awaitable<Status> Create(const db::NewDevice& device) override {
    std::lock_guard lock(mu_);
    if (failure_) co_return *failure_;
    const db::Time now = Now();
    if (!rows_.emplace(device.ID.bytes(), Row{std::string(device.Name),
                                             std::string(device.Description),
                                             std::string(device.Location), device.StatusID, now,
                                             now})
             .second) {
      co_return Status::AlreadyExists("duplicate id");
    }
    co_return Status::OK();
  }
  awaitable<Result<std::optional<db::Device>>> Find(const db::DeviceID& id) override {
    std::lock_guard lock(mu_);
    if (failure_) co_return *failure_;
    auto it = rows_.find(id.bytes());
    if (it == rows_.end()) co_return std::optional<db::Device>();
    if (it->second.unreadable) co_return Status::Internal(db::kUnreadableRow);
    co_return std::optional<db::Device>(DeviceOf(*it));
  }
  awaitable<Result<uint64_t>> Update(const db::DeviceID& id,
                                     const db::DeviceChanges& changes) override {
    std::lock_guard lock(mu_);
    if (failure_) co_return *failure_;
    auto it = rows_.find(id.bytes());
    if (it == rows_.end()) co_return uint64_t{0};
    Row& row = it->second;
    if (changes.Name) row.name = *changes.Name;
    if (changes.Description) row.description = *changes.Description;
    if (changes.Location) row.location = *changes.Location;
    if (changes.StatusID) row.status_id = *changes.StatusID;
    row.updated_at = Now();
    co_return uint64_t{1};
  }
  awaitable<Result<uint64_t>> Delete(const db::DeviceID& id) override {
    std::lock_guard lock(mu_);
    if (failure_) co_return *failure_;
    co_return uint64_t{rows_.erase(id.bytes())};
  }
  std::unique_ptr<db::DeviceListing> List(db::DeviceQuery query) override {
    return std::make_unique<Listing>(this, std::move(query));
  }
  awaitable<Result<int64_t>> Count(const db::DeviceQuery& query) override {
    std::lock_guard lock(mu_);
    if (failure_) co_return *failure_;
    co_return static_cast<int64_t>(
        std::count_if(rows_.begin(), rows_.end(), [&](const auto& e) { return Matches(query, e); }));
  }

  // The column's collation for ASCII text, which is all these tests store:
  // letter case ignored, and trailing blanks (PAD SPACE) when comparing.
  static std::string Folded(std::string_view text) {
    std::string folded(text);
    for (char& ch : folded) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return folded;
  }
  static std::string Weight(std::string_view text) {
    std::string folded = Folded(text);
    folded.erase(folded.find_last_not_of(' ') + 1);
    return folded;
  }

 private:
  static bool Matches(const db::DeviceQuery& query, const std::pair<const ID, Row>& entry) {
    const Row& row = entry.second;
    if (query.status_id && row.status_id != *query.status_id) return false;
    if (query.location && row.location != *query.location) return false;
    return !query.name || Folded(row.name).starts_with(Folded(*query.name));
  }
  // Whether `a` comes before `b` in the order of `query`.
  static bool Before(const db::DeviceQuery& query, std::string_view a_name, db::Time a_created,
                     const ID& a_id, std::string_view b_name, db::Time b_created, const ID& b_id) {
    const bool descending = db::Descending(query.order);
    auto less = [&](const auto& a, const auto& b) { return descending ? b < a : a < b; };
    if (db::ByName(query.order)) {
      const std::string a = Weight(a_name), b = Weight(b_name);
      if (a != b) return less(a, b);
    } else if (db::ByCreated(query.order) && a_created != b_created) {
      return less(a_created, b_created);
    }
    return less(a_id, b_id);
  }

  // Batches of the rows of its query from the last one handed over, as the
  // database's cursor reads them: the query's rows in its order, past the
  // cursor's key.
  class Listing final : public db::DeviceListing {
   public:
    Listing(FakeDevices* table, db::DeviceQuery query) : table_(table), query_(std::move(query)) {
      ++table_->open_listings_;
      if (query_.after) {
        last_ = Key{query_.after->bytes(), query_.after_name.value_or(""),
                    query_.after_created.value_or(db::Time())};
      }
    }
    ~Listing() override { --table_->open_listings_; }

    awaitable<Result<std::span<const db::DeviceRow>>> Next() override {
      kept_.clear();
      rows_.clear();
      std::lock_guard lock(table_->mu_);
      if (table_->failure_) co_return *table_->failure_;
      std::vector<const std::pair<const ID, Row>*> order;
      for (const auto& entry : table_->rows_) {
        if (!Matches(query_, entry)) continue;
        if (last_ && !Before(query_, last_->name, last_->created, last_->id, entry.second.name,
                             entry.second.created_at, entry.first)) {
          continue;
        }
        order.push_back(&entry);
      }
      std::sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
        return Before(query_, a->second.name, a->second.created_at, a->first, b->second.name,
                      b->second.created_at, b->first);
      });
      for (const auto* entry : order) {
        if (kept_.size() == kBatchRows || (query_.limit && taken_ == *query_.limit)) break;
        if (entry->second.unreadable) {
          unreadable_ = true;
          kept_.clear();
          co_return Status::Internal(db::kUnreadableRow);
        }
        kept_.push_back(DeviceOf(*entry));
        ++taken_;
      }
      if (!kept_.empty()) last_ = Key{kept_.back().ID.bytes(), kept_.back().Name, kept_.back().CreatedAt};
      for (const db::Device& device : kept_) rows_.push_back(device.row());
      co_return std::span<const db::DeviceRow>(rows_);
    }
    bool unreadable() const override { return unreadable_; }

   private:
    struct Key {
      ID id;
      std::string name;
      db::Time created;
    };
    FakeDevices* const table_;
    const db::DeviceQuery query_;
    std::vector<db::Device> kept_;
    std::vector<db::DeviceRow> rows_;  // point into kept_
    std::optional<Key> last_;
    int64_t taken_ = 0;
    bool unreadable_ = false;
  };

  static db::Time Now() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
  }
  static db::Device DeviceOf(const std::pair<const ID, Row>& entry) {
    const Row& row = entry.second;
    return {db::DeviceID(entry.first), row.name,       row.description, row.location,
            row.status_id,            row.created_at, row.updated_at};
  }

  std::mutex mu_;
  std::map<ID, Row> rows_;
  std::optional<Status> failure_;
  std::atomic<int> open_listings_{0};
};

using Operation = awaitable<void> (Handler::*)(http::Context&) const;

// A device as its JSON form must read, times in RFC 3339 UTC.
std::string DeviceRegex(const std::string& id, const std::string& name,
                        const std::string& description, const std::string& location,
                        int64_t status_id) {
  // The fraction may be missing but must not end in a zero: ".25Z" matches, ".250Z" does not.
  const std::string time = R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,5}[1-9])?Z")";
  // The values go into the pattern unescaped, so they must not contain characters with a meaning
  // in a regex.
  return R"(\{"id":")" + id + R"(","name":")" + name + R"(","description":")" + description +
         R"(","location":")" + location + R"(","status_id":)" + std::to_string(status_id) +
         R"(,"created_at":)" + time + R"(,"updated_at":)" + time + R"(\})";
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_.Devices = &table_;
  }

  // `Writer` can be swapped to make the connection misbehave. The context refers to the request
  // and the writer, so both are declared before it and outlive it.
  template <class Writer = RecordingWriter>
  Answer Call(Operation operation, std::string_view id = "", std::string body = "") {
    http::Request request;
    request.body() = std::move(body);
    Answer answer;
    Writer writer(&answer);
    http::Context c(request, "/devices", &writer);
    // An empty id means that the route has no parameter, so an empty parameter cannot be tried
    // through this helper.
    if (!id.empty()) c.AddParam("id", std::string(id));
    RunSync((handler_.*operation)(c));
    return answer;
  }

  // Rows with the ids 1 to count in their last bytes, in that order.
  void InsertDevices(int count) {
    const db::Time now = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
    for (int seq = 1; seq <= count; ++seq) {
      FakeDevices::ID id{};
      for (int i = 0; i < 4; ++i) id[15 - i] = static_cast<uint8_t>(seq >> (8 * i));
      table_.Put(id, {"device " + std::to_string(seq), "listed", "rack", 1 + seq % 4, now, now});
    }
  }

  // GET `target`, as the router hands it over.
  Answer List(const std::string& target) {
    http::Request request;
    request.target(target);
    Answer answer;
    RecordingWriter writer(&answer);
    http::Context c(request, "/devices", &writer);
    RunSync(handler_.GetDevices(c));
    return answer;
  }

  // The target of an answer's Link, or "" without one.
  static std::string NextTarget(const Answer& answer) {
    std::smatch m;
    const std::regex link(R"(Link: <([^>]*)>; rel="next"\r\n)");
    return std::regex_search(answer.headers, m, link) ? m[1].str() : "";
  }

  // The descriptions of an answer's devices, in answer order.
  static std::vector<std::string> Descriptions(const Answer& answer) {
    std::vector<std::string> seen;
    const std::regex description(R"re("description":"([^"]*)")re");
    for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), description);
         it != std::sregex_iterator(); ++it) {
      seen.push_back((*it)[1].str());
    }
    return seen;
  }

  // Creates a device and gives its id.
  std::string Create(const std::string& body) {
    Answer answer = Call(&Handler::CreateDevice, "", body);
    EXPECT_EQ(answer.status, 201) << answer.body;
    // The match points into answer.body, so the answer must stay alive, as a named variable, until
    // the id is copied out.
    std::smatch match;
    const std::regex id(R"re(^\{"id":"([0-9a-f-]{36})"\}$)re");
    EXPECT_TRUE(std::regex_match(answer.body, match, id)) << answer.body;
    // Two entries are the whole match and the id; on a mismatch the caller gets an empty string
    // and the test goes on, already marked as failed.
    return match.size() == 2 ? match[1].str() : "";
  }

  FakeDevices table_;
  Handler handler_;
};

TEST_F(DevicesTest, CreateReadListUpdateAndDelete) {
  const std::string id =
      Create(R"({"name":"Pump","description":"Cellar pump","location":"Cellar","status_id":4})");
  // In the text form of a UUID, position 14 is the version, 4 for random ones, and position 19
  // holds the variant, whose digit is 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);

  // Ids are accepted in upper case, but the answer is expected in lower case. The update and the
  // deletion below use the "urn:uuid:" and braced forms of the same id.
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
  // The update treats an empty text as a value and null as "leave alone": the name is now empty,
  // the location unchanged. Status 99 is stored, although creation accepts nothing above 4.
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
  // Each match must carry the next number both in its name and, in hex, in its id; the 1000th id
  // ends in 3e8. A gap, a repeat or a swap breaks the count at that row.
  for (auto it = std::sregex_iterator(all.body.begin(), all.body.end(), device);
       it != std::sregex_iterator(); ++it) {
    ++n;
    EXPECT_EQ(std::stoi((*it)[2].str()), n);
    EXPECT_EQ(std::stoul((*it)[1].str(), nullptr, 16), static_cast<unsigned long>(n));
    const size_t at = static_cast<size_t>(it->position());
    // There is a character before every match, because the body was seen to start with '['.
    EXPECT_EQ(all.body[at - 1], n == 1 ? '[' : ',') << at;
  }
  // The checks in the loop would also pass for a listing cut short; only the total shows that the
  // tail arrived.
  EXPECT_EQ(n, 1000);
}

// A connection whose stream breaks with an exception (a failed allocation,
// say) while the pool thread waits for a piece to go out.
class ThrowingWriter : public RecordingWriter {
 public:
  using RecordingWriter::RecordingWriter;
  // With no co_await or co_return this is a plain function, not a coroutine, so the exception
  // leaves the call itself rather than the awaiting of its result.
  awaitable<Status> WriteStreamPiece(std::string_view) override {
    throw std::runtime_error("piece lost");
  }
};

TEST_F(DevicesTest, AnExceptionWhileAListingGoesOutIsReportedAndEndsOnlyIt) {
  InsertDevices(1000);
  ::testing::internal::CaptureStderr();
  Answer broken = Call<ThrowingWriter>(&Handler::GetDevices);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                               R"(device listing: piece lost\n)")))
      << log;
  EXPECT_EQ(broken.body, "");  // cut off, never ended
  EXPECT_EQ(table_.open_listings(), 0);  // and its listing let go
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
  table_.ChangeAll([](FakeDevices::Row& row) { row.description = std::string(10000, 'd'); });
  handler_.Server.MaxPageBytes = 35000;
  const std::string whole = List("/devices").body;
  const std::regex link(R"(Link: <(/devices\?limit=1000&after=[0-9a-f-]{36})>; rel="next"\r\n)");
  std::string walked;
  int pages = 0;
  for (std::string target = "/devices?limit=1000"; pages < 20; ++pages) {
    Answer page = List(target);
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
  const Answer unlimited = List("/devices?limit=3");
  handler_.Server.MaxPageBytes = 35000;
  const Answer three = List("/devices?limit=3");
  EXPECT_TRUE(three.body == unlimited.body);
  EXPECT_EQ(three.headers, unlimited.headers);
  EXPECT_EQ(std::count(three.body.begin(), three.body.end(), '{'), 3);
}

TEST_F(DevicesTest, EmptyTableListsAsNull) {
  Answer all = Call(&Handler::GetDevices);
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, "null");
}

TEST_F(DevicesTest, CreateValidatesTheBody) {
  const std::string required = "Error:Field validation for '";
  // A null message with status 400 marks an error of the JSON decoder, whose wording is left open
  // as long as it is not the validator's. The doubled backslashes stand for a newline as JSON
  // escapes it: a backslash and an n.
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
  // The cases also fix the order of checks: "xyz" with a body that is not JSON is answered for its
  // id. An unknown id is a 200 for an update but a 404 for a read, and a lone null counts as no
  // field at all.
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
  table_.ChangeAll([](FakeDevices::Row& row) { row.unreadable = true; });
  Answer all = Call(&Handler::GetDevices);
  EXPECT_EQ(all.status, 500);
  EXPECT_EQ(all.body, R"({"error":"failed to scan device"})");
  Answer one = Call(&Handler::GetDevice, id);
  EXPECT_EQ(one.status, 500);
  EXPECT_EQ(one.body, R"({"error":"failed to fetch device"})");
}

// A listing that fails after its first piece went out is cut short: the
// answer never ends, and the connection closes.
TEST_F(DevicesTest, AFailureAfterTheFirstPieceCutsTheListing) {
  InsertDevices(1000);
  table_.ChangeAll([](FakeDevices::Row& row) {
    if (row.name == "device 900") row.unreadable = true;
  });
  Answer cut = Call(&Handler::GetDevices);
  EXPECT_GT(cut.pieces, 0);
  EXPECT_FALSE(cut.written);
  EXPECT_EQ(table_.open_listings(), 0);
}

// Filters and the keyset reach the store; a full page names the next one.
TEST_F(DevicesTest, FilteredPagesLinkToTheRest) {
  InsertDevices(30);  // status 1 + seq % 4: seqs 2, 6, 10, ... have 3
  const std::regex name(R"re("name":"device (\d+)")re");
  std::vector<int> seen;
  std::string target = "/devices?status_id=3&location=rack&limit=3";
  for (int pages = 0; !target.empty() && pages < 10; ++pages) {
    Answer page = List(target);
    ASSERT_EQ(page.status, 200) << page.body;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), name);
         it != std::sregex_iterator(); ++it) {
      seen.push_back(std::stoi((*it)[1].str()));
    }
    std::smatch m;
    const std::regex link(R"(Link: <([^>]*)>; rel="next"\r\n)");
    target = std::regex_search(page.headers, m, link) ? m[1].str() : "";
  }
  EXPECT_EQ(seen, (std::vector<int>{2, 6, 10, 14, 18, 22, 26, 30}));
  EXPECT_EQ(List("/devices?location=Rack").body, "null");  // byte for byte
}

// Each new parameter is read, or refused with its name as the paging ones
// are; a cursor's key goes with its order and with `after`, both ways.
TEST_F(DevicesTest, ListingParametersAreReadOrRefused) {
  InsertDevices(3);
  const std::string id = "after=00000000-0000-0000-0000-000000000001";
  const struct {
    std::string query;
    const char* refused;  // the parameter named, or nullptr for a 200
  } cases[] = {
      {"name=", nullptr},
      {"name=dev&status_id=2&location=rack&sort=-name&count=true&limit=5", nullptr},
      {"name=%25_%5C!", nullptr},
      {"sort=name", nullptr},
      {"sort=-name", nullptr},
      {"sort=created", nullptr},
      {"sort=-created", nullptr},
      {"count=true", nullptr},
      {"count=false", nullptr},
      {"sort=name&" + id + "&after_name=device%201", nullptr},
      {"sort=-created&" + id + "&after_created=0", nullptr},
      {"sort=created&" + id + "&after_created=-62135596800000000", nullptr},
      {"sort=created&" + id + "&after_created=253402300799999999", nullptr},
      {"Sort=x&names=y&counts=z", nullptr},  // unknown: ignored
      {"name=%FF", "name"},
      {"name=%C3", "name"},
      {"name=a&name=a", "name"},
      {"name", "name"},
      {"sort=", "sort"},
      {"sort=id", "sort"},
      {"sort=Name", "sort"},
      {"sort=+name", "sort"},
      {"sort=name%20", "sort"},
      {"sort=name&sort=name", "sort"},
      {"sort", "sort"},
      {"count=1", "count"},
      {"count=TRUE", "count"},
      {"count=", "count"},
      {"count", "count"},
      {"count=false&count=false", "count"},
      {"after_name=x", "after_name"},
      {id + "&after_name=x", "after_name"},
      {"sort=created&" + id + "&after_name=x&after_created=0", "after_name"},
      {"sort=name&" + id, "after_name"},
      {"sort=name&after_name=x", "after"},
      {"sort=name&" + id + "&after_name=%FF", "after_name"},
      {"sort=name&" + id + "&after_name=a&after_name=a", "after_name"},
      {"after_created=0", "after_created"},
      {"sort=-name&" + id + "&after_name=x&after_created=0", "after_created"},
      {"sort=created&" + id, "after_created"},
      {"sort=-created&after_created=0", "after"},
      {"sort=created&" + id + "&after_created=", "after_created"},
      {"sort=created&" + id + "&after_created=1.5", "after_created"},
      {"sort=created&" + id + "&after_created=%2B1", "after_created"},
      {"sort=created&" + id + "&after_created=-62135596800000001", "after_created"},
      {"sort=created&" + id + "&after_created=253402300800000000", "after_created"},
      {"sort=created&" + id + "&after_created=99999999999999999999", "after_created"},
      {"sort=name&after=xyz&after_name=a", "after"},
      {"count=true&limit=0", "limit"},
  };
  for (const auto& c : cases) {
    Answer answer = List("/devices?" + c.query);
    if (c.refused == nullptr) {
      EXPECT_EQ(answer.status, 200) << c.query << ": " << answer.body;
    } else {
      EXPECT_EQ(answer.status, 400) << c.query;
      EXPECT_EQ(answer.body, std::string(R"({"error":"invalid query parameter: )") + c.refused +
                                 "\"}")
          << c.query;
      EXPECT_EQ(answer.headers.find("X-Total-Count"), std::string::npos) << c.query;
    }
  }
}

// Each order walked by its links, two rows a page: names equal under the
// collation (case, trailing blanks) and equal creation times come in id
// order, every row once; each link carries the last row's key and keeps
// the filters, the order and the count, which every page tells.
TEST_F(DevicesTest, SortedPagesWalkInTheirOrderByTheirLinks) {
  const db::Time t0 = db::MakeTime(2026, 1, 1, 0, 0, 0, 0);
  const std::chrono::microseconds tick(1);
  const struct {
    const char* name;
    db::Time created;
  } rows[] = {{"b", t0 + 3 * tick}, {"A", t0 + tick},     {"a ", t0 + tick},
              {"B", t0 + 2 * tick}, {"c", t0},            {"a", t0 + 2 * tick}};
  for (int seq = 1; seq <= 6; ++seq) {
    FakeDevices::ID id{};
    id[15] = static_cast<uint8_t>(seq);
    const auto& row = rows[seq - 1];
    table_.Put(id, {row.name, std::to_string(seq), "rack", 1, row.created, row.created});
  }
  const struct {
    std::string query;
    std::vector<std::string> order;  // by description, the row's number
    std::string second;              // the second page's target
  } cases[] = {
      {"sort=name", {"2", "3", "6", "1", "4", "5"},
       "/devices?limit=2&after=00000000-0000-0000-0000-000000000003&after_name=a%20&sort=name&"
       "count=true"},
      {"sort=-name", {"5", "4", "1", "6", "3", "2"},
       "/devices?limit=2&after=00000000-0000-0000-0000-000000000004&after_name=B&sort=-name&"
       "count=true"},
      {"sort=created", {"5", "2", "3", "4", "6", "1"},
       "/devices?limit=2&after=00000000-0000-0000-0000-000000000002&after_created=" +
           std::to_string((t0 + tick).time_since_epoch().count()) + "&sort=created&count=true"},
      {"sort=-created", {"1", "6", "4", "3", "2", "5"},
       "/devices?limit=2&after=00000000-0000-0000-0000-000000000006&after_created=" +
           std::to_string((t0 + 2 * tick).time_since_epoch().count()) + "&sort=-created&"
           "count=true"},
      {"sort=name&name=a", {"2", "3", "6"},
       "/devices?limit=2&after=00000000-0000-0000-0000-000000000003&after_name=a%20&name=a&"
       "sort=name&count=true"},
      {"sort=-created&name=A%20&status_id=1&location=rack", {"3"}, ""},
      {"name=B", {"1", "4"},
       "/devices?limit=2&after=00000000-0000-0000-0000-000000000004&name=B&count=true"},
      {"name=%25", {}, ""},
  };
  for (const auto& c : cases) {
    std::string target = "/devices?limit=2&" + c.query + "&count=true";
    std::vector<std::string> seen;
    for (int page = 0; !target.empty() && page < 10; ++page) {
      Answer answer = List(target);
      ASSERT_EQ(answer.status, 200) << target << ": " << answer.body;
      EXPECT_NE(answer.headers.find("X-Total-Count: " + std::to_string(c.order.size()) + "\r\n"),
                std::string::npos)
          << target << ": " << answer.headers;
      const std::vector<std::string> rows = Descriptions(answer);
      seen.insert(seen.end(), rows.begin(), rows.end());
      target = NextTarget(answer);
      if (page == 0) EXPECT_EQ(target, c.second) << c.query;
    }
    EXPECT_EQ(seen, c.order) << c.query;
  }
}

// The count goes with the unpaged listing too, also when it is streamed,
// and counts the filters' rows, not those after the cursor; a count that
// fails fails the answer.
TEST_F(DevicesTest, CountsTellTheFiltersRows) {
  InsertDevices(1000);  // status 1 + seq % 4
  Answer streamed = List("/devices?count=true");
  EXPECT_GT(streamed.pieces, 0);
  EXPECT_NE(streamed.headers.find("X-Total-Count: 1000\r\n"), std::string::npos);
  Answer page = List("/devices?count=true&status_id=2&limit=10&after=00000000-0000-0000-0000-0000000003e0");
  EXPECT_NE(page.headers.find("X-Total-Count: 250\r\n"), std::string::npos) << page.headers;
  EXPECT_EQ(Descriptions(page).size(), 2u);  // 993 and 997
  Answer none = List("/devices?count=true&name=nothing");
  EXPECT_EQ(none.body, "null");
  EXPECT_NE(none.headers.find("X-Total-Count: 0\r\n"), std::string::npos);
  EXPECT_EQ(List("/devices?count=false&limit=5").headers, List("/devices?limit=5").headers);
  table_.FailWith(Status::Unavailable("Lost connection to server during query"));
  Answer failed = List("/devices?count=true");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"failed to fetch devices"})");
  EXPECT_EQ(failed.headers.find("X-Total-Count"), std::string::npos);
}

// Without a reachable server, or with a store whose every operation fails
// (the server away, a write in doubt that could not be settled, a write
// refused), each operation gives its own 500 answer, while malformed ids
// and bodies are still refused first.
TEST(DevicesWithoutDatabaseTest, EachOperationAnswersItsFailure) {
  config::DatabaseConfig config;
  config.Port = 1;  // nothing listens there
  std::unique_ptr<db::Pool> unreachable = db::testing::MustOpen(config);
  db::PoolDeviceStore unreachable_store(*unreachable);
  FakeDevices away, in_doubt, refused;
  away.FailWith(Status::Unavailable("Lost connection to server during query"));
  in_doubt.FailWith(Status::InDoubt("Lost connection to server during query"));
  refused.FailWith(Status::Error("Error 1406 (22001): Data too long for column 'name' at row 1"));
  for (db::DeviceStore* store : std::initializer_list<db::DeviceStore*>{
           &unreachable_store, &away, &in_doubt, &refused}) {
    Handler handler;
    handler.Devices = store;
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
