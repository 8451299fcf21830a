// The device handlers against a database of their own, called directly with
// a request context whose answer is recorded.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

#include "db/device_id.h"
#include "db_testutil.h"
#include "handler/device.h"
#include "handler/handler.h"

namespace tarvix::handler {
namespace {

using boost::asio::awaitable;
using db::testing::RunSync;

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
  int pieces = 0;  // of a streamed answer
};

class RecordingWriter : public http::ResponseWriter {
 public:
  explicit RecordingWriter(Answer* answer) : answer_(answer) {}
  awaitable<Status> WriteResponse(int status, std::string_view headers,
                                  std::string_view body) override {
    answer_->status = status;
    answer_->headers = headers;
    answer_->body = body;
    co_return Status::OK();
  }
  // Counts the pieces of a streamed answer, which the base class collects.
  awaitable<Status> WriteStreamPiece(std::string_view data) override {
    ++answer_->pieces;
    co_return co_await ResponseWriter::WriteStreamPiece(data);
  }

 private:
  Answer* answer_;
};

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
    std::optional<config::DatabaseConfig> server = db::testing::TestServer();
    if (!server) GTEST_SKIP() << db::testing::kNoServer;
    scratch_ = std::make_unique<db::testing::ScratchDatabase>(*server);
    ASSERT_FALSE(HasFailure());
    handler_.DB = &scratch_->pool();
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

  Status InsertDevices(int count) {
    return Sql("INSERT INTO devices (id, name, description, location, status_id) "
               "SELECT UNHEX(LPAD(HEX(seq), 32, '0')), CONCAT('device ', seq), 'listed', "
               "'rack', 1 + seq % 4 FROM seq_1_to_" + std::to_string(count));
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

  Status Sql(const std::string& sql) {
    Result<db::Rows> done = RunSync(scratch_->pool().QueryText(sql));
    return done.ok() ? Status::OK() : done.status();
  }

  std::unique_ptr<db::testing::ScratchDatabase> scratch_;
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
  ASSERT_TRUE(InsertDevices(1000).ok());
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
  ASSERT_TRUE(InsertDevices(1000).ok());
  // One connection: the listing after the broken one needs it back.
  config::DatabaseConfig config = scratch_->config();
  config.MaxOpenConns = 1;
  std::unique_ptr<db::Pool> single = db::testing::MustOpen(config);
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
  Result<db::Rows> count = RunSync(scratch_->pool().QueryText("SELECT COUNT(*) FROM devices"));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ((*count)[0][0].Int(), 2);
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
  ASSERT_TRUE(Sql("ALTER TABLE devices MODIFY description TEXT NULL").ok());
  ASSERT_TRUE(Sql("UPDATE devices SET description = NULL").ok());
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

// Without a reachable server each operation gives its own 500 answer, while
// malformed ids and bodies are still refused first.
TEST(DevicesWithoutDatabaseTest, EachOperationAnswersItsFailure) {
  config::DatabaseConfig config;
  config.Port = 1;  // nothing listens there
  std::unique_ptr<db::Pool> pool = db::testing::MustOpen(config);
  Handler handler;
  handler.DB = pool.get();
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

}  // namespace
}  // namespace tarvix::handler
