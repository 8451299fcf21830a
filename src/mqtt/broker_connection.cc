#include "mqtt/broker_connection.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "log/log.h"
#include "mqtt/codec.h"
#include "mqtt/outbox.h"
#include "mqtt/stream_base.h"
#include "mqtt/topic.h"
#include "mqtt/transport.h"

namespace tarvix::mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A one-shot outcome that one coroutine waits for with a deadline while the
// writer or the reader completes it; everything on the connection's strand.
class Completion {
 public:
  explicit Completion(const BrokerConnection::Executor& ex) : timer_(ex) {}

  // Waits until `flag` is set or `deadline` passes.
  asio::awaitable<void> Wait(Clock::time_point deadline, const bool& flag) {
    while (!flag && Clock::now() < deadline) {
      timer_.expires_at(deadline);
      co_await timer_.async_wait(kUseTuple);
    }
  }

  // The outcome of a packet handed to the writer: it must be taken within
  // `hand_off` and finished within `finish` of that; `what` names the
  // operation in the time-out errors.
  asio::awaitable<Status> Outcome(std::string_view what, Timing::Duration hand_off, Timing::Duration finish) {
    co_await Wait(Clock::now() + hand_off, taken);
    if (!taken) {
      abandoned = true;
      co_return Status::DeadlineExceeded(std::string(what) + " was broken by timeout");
    }
    co_await Wait(taken_at + finish, finished);
    if (!finished) co_return Status::DeadlineExceeded(std::string(what) + " timeout");
    co_return result;
  }

  void Take() {
    if (taken) return;
    taken = true;
    taken_at = Clock::now();
    timer_.cancel();
  }

  void Finish(Status status) {
    if (finished) return;
    Take();
    finished = true;
    result = std::move(status);
    timer_.cancel();
  }

  bool taken = false;      // the writer has taken the packet
  bool finished = false;   // written, acknowledged or failed
  bool abandoned = false;  // the caller stopped waiting before the hand-off
  Clock::time_point taken_at;
  Status result;

 private:
  asio::steady_timer timer_;
};

// Frames packets out of a stream's bytes; a packet's body stays valid until
// the next call of Next.
class PacketReader {
 public:
  explicit PacketReader(Stream* stream) : stream_(stream) {}

  asio::awaitable<Result<codec::Packet>> Next() {
    start_ += consumed_;
    consumed_ = 0;
    for (;;) {
      auto framed = codec::Frame(std::string_view(buffer_).substr(start_), kMaxInboundPacket);
      if (!framed.ok()) co_return framed.status();
      if (*framed) {
        consumed_ = (*framed)->size;
        co_return **framed;
      }
      // The framed packets are dropped only when more must be read, not one
      // by one, so that a read holding many packets is not moved again for each.
      buffer_.erase(0, start_);
      start_ = 0;
      size_t old = buffer_.size();
      buffer_.resize(old + kChunk);
      auto n = co_await stream_->ReadSome(asio::buffer(buffer_.data() + old, kChunk));
      buffer_.resize(old + (n.ok() ? *n : 0));
      if (!n.ok()) co_return n.status();
    }
  }

 private:
  static constexpr size_t kChunk = 16 * 1024;
  Stream* stream_;
  std::string buffer_;
  size_t start_ = 0;     // where the packets not yet framed begin
  size_t consumed_ = 0;  // the size of the packet last framed
};

namespace {

Status ConnectionLost() { return Status::Unavailable("connection lost"); }

// Runs the handler of a publication on its own executor.
void Complete(BrokerConnection::PublishWaiter done, Status status) {
  asio::post(done.executor,
             [handler = std::move(done.handler), status = std::move(status)]() mutable {
               std::move(handler)(std::move(status));
             });
}

// The same for many publications with one outcome: one hand-off to each
// executor for all of its handlers, which then run there rather than here.
template <class Items>
void CompleteAll(Items& items, const Status& status) {
  using Handlers = std::vector<BrokerConnection::PublishWaiter::Handler>;
  std::vector<std::pair<asio::any_io_executor, Handlers>> by_executor;
  for (auto& item : items) {
    if (!item.publish.handler) continue;
    auto group = std::find_if(by_executor.begin(), by_executor.end(),
                              [&](const auto& g) { return g.first == item.publish.executor; });
    if (group == by_executor.end()) {
      by_executor.emplace_back(item.publish.executor, Handlers());
      group = std::prev(by_executor.end());
    }
    group->second.push_back(std::move(item.publish.handler));
  }
  for (auto& [executor, handlers] : by_executor) {
    asio::post(executor, [handlers = std::move(handlers), status]() mutable {
      for (auto& handler : handlers) std::move(handler)(status);
    });
  }
}

}  // namespace

// One network connection and what its tasks share.
struct Link {
  Link(const BrokerConnection::Executor& ex, std::unique_ptr<Stream> s,
       std::unique_ptr<PacketReader> r)
      : stream(std::move(s)), reader(std::move(r)), wake(ex), keep_alive(ex), watch(ex) {}

  std::unique_ptr<Stream> stream;
  std::unique_ptr<PacketReader> reader;
  asio::steady_timer wake;  // the writer waits on it for the outbox
  asio::steady_timer keep_alive;
  // The watch over the waits for the writer: the batch being written, and
  // the publications queued behind it.
  asio::steady_timer watch;
  bool watch_idle = false;  // waiting for no time: the writer wakes it
  std::vector<Outgoing> batch;  // being written
  bool writing = false;
  bool batch_timed_out = false;  // its publications were told "publish timeout"
  Clock::time_point write_started;
  Clock::time_point last_read = Clock::now();
  Clock::time_point last_write = Clock::now();
  std::optional<Clock::time_point> ping_sent;
  std::map<uint16_t, std::shared_ptr<Completion>> subscriptions;  // by packet identifier
  bool alive = true;
};

struct BrokerConnection::Attempted {
  std::unique_ptr<Stream> stream;  // set when the broker accepted
  std::unique_ptr<PacketReader> reader;
  // The broker's refusal, or why the connection could not be opened, when
  // that is known before the attempt's time runs out.
  Status refusal;
};

namespace {

// Why a connection could not be opened, in lower case as the other reasons
// are, and where it was tried: "connection refused (127.0.0.1:1883)".
Status WithBroker(const Status& failed, const Broker& broker) {
  std::string text = failed.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (broker.scheme == "unix") return Status::WithMessage(failed, text + " (" + broker.socket_path + ")");
  bool ipv6 = broker.host.find(':') != std::string::npos;
  std::string where = ipv6 ? "[" + broker.host + "]" : broker.host;
  if (!broker.port.empty()) where += ":" + broker.port;
  return Status::WithMessage(failed, text + " (" + where + ")");
}

// Closes `stream` when `limit` passes before the guard goes out of scope.
class Deadline {
 public:
  Deadline(const BrokerConnection::Executor& ex, Stream& stream, Timing::Duration limit)
      : timer_(std::make_shared<asio::steady_timer>(ex, limit)),
        over_(std::make_shared<bool>(false)) {
    timer_->async_wait([&stream, over = over_](const boost::system::error_code&) {
      if (*over) return;
      try {
        stream.Close();
      } catch (...) {
        log::ReportException("mqtt connect deadline")(std::current_exception());
      }
    });
  }
  ~Deadline() {
    *over_ = true;
    timer_->cancel();
  }
  // Whether the limit passed and closed the stream.
  bool passed() const { return timer_->expiry() <= asio::steady_timer::clock_type::now(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> over_;
};

}  // namespace

BrokerConnection::BrokerConnection(asio::io_context& io, ConnectionOptions options)
    : strand_(asio::make_strand(io)),
      options_(std::move(options)),
      level_(codec::kLevel311),
      backoff_(options_.timing.reconnect_first),
      outbox_(std::make_unique<Outbox>()),
      sleep_(strand_),
      idle_(strand_) {
  tls_ = std::move(options_.tls);
}

BrokerConnection::~BrokerConnection() = default;

void BrokerConnection::Start(std::function<void(const Status&)> on_attempt) {
  on_attempt_ = std::move(on_attempt);
  // Nothing else runs on the strand yet; the task itself starts there.
  Spawn(ConnectLoop(), nullptr);
}

void BrokerConnection::Spawn(asio::awaitable<void> task, std::shared_ptr<Link> link) {
  ++tasks_;
  asio::co_spawn(strand_, std::move(task),
                 [self = shared_from_this(), link = std::move(link)](std::exception_ptr e) {
                   // A task that fails unexpectedly writes one line and takes
                   // its connection down with it, so that the reconnection
                   // takes over.
                   if (e) {
                     log::ReportException("mqtt session task")(e);
                     if (link) self->Drop(link, Status::Internal("session task failed"));
                   }
                   if (--self->tasks_ == 0) self->idle_.cancel();
                 });
}

asio::awaitable<void> BrokerConnection::Sleep(Timing::Duration d) {
  sleep_.expires_after(d);
  co_await sleep_.async_wait(kUseTuple);
}

asio::awaitable<void> BrokerConnection::ConnectLoop() {
  while (state_ == State::kConnecting) {
    Attempted a = co_await Attempt();
    if (state_ != State::kConnecting) co_return;
    if (a.stream) {
      Up(std::move(a.stream), std::move(a.reader));
      if (on_attempt_) on_attempt_(Status::OK());
      co_return;
    }
    if (!a.refusal.ok() && on_attempt_) on_attempt_(a.refusal);
    co_await Sleep(options_.timing.connect_retry);
  }
}

// A connection lost soon after it was made counts as a failed attempt: the
// back-off goes on growing from where it stood. Every attempt but the first
// after a stable connection therefore follows a wait of at least
// reconnect_first.
asio::awaitable<void> BrokerConnection::ReconnectLoop(bool lost_quickly) {
  for (bool wait = lost_quickly; state_ == State::kReconnecting; wait = true) {
    if (wait) {
      co_await Sleep(backoff_);
      backoff_ = std::min(backoff_ * 2, options_.timing.reconnect_max);
      if (state_ != State::kReconnecting) co_return;
    }
    Attempted a = co_await Attempt();
    if (state_ != State::kReconnecting) co_return;
    if (a.stream) {
      Up(std::move(a.stream), std::move(a.reader));
      if (loss_logged_) {
        loss_logged_ = false;
        log::Print("mqtt connection regained");
      }
      co_return;
    }
  }
}

void BrokerConnection::CountQuickLoss(const Status& why) {
  ++quick_losses_;
  Clock::time_point now = Clock::now();
  if (quick_losses_ < kQuickLossesToWarn ||
      (warned_at_ && now - *warned_at_ < options_.timing.quick_loss_warning_every)) {
    return;
  }
  warned_at_ = now;
  std::string line = "warning: mqtt connection lost right after connecting, " +
                     std::to_string(quick_losses_) + " times; last: ";
  log::AppendEscaped(&line, why.message());
  // A broker that broke the protocol needs no guess at the cause. One that
  // closes may be dropping the older of two connections with one identifier.
  if (!why.IsInvalidArgument()) {
    if (options_.client_id.empty()) {
      line += "; does the broker accept this client?";
    } else {
      line += "; is another client using client id ";
      log::AppendEscaped(&line, options_.client_id);
      line += "?";
    }
  }
  log::Print(line);
}

// Opens the connection and sends CONNECT; before the first success, a broker
// that does not accept MQTT 3.1.1 is tried once more with 3.1 on a new
// connection, reconnect_first later. A failure to open gets no second try.
// The reason reported for a refusal is that of 3.1.1, unless it was the
// protocol version.
asio::awaitable<BrokerConnection::Attempted> BrokerConnection::Attempt() {
  Attempted out;
  const int rounds = level_fixed_ ? 1 : 2;
  uint8_t first_refusal = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      // A new connection, so no sooner than any other attempt.
      co_await Sleep(options_.timing.reconnect_first);
      if (state_ == State::kDisconnected) co_return out;
    }
    uint8_t level = round == 0 ? level_ : codec::kLevel31;
    auto made = MakeStream(strand_, options_.broker, tls_.get());
    if (!made.ok()) {
      out.refusal = made.status();
      co_return out;
    }
    std::unique_ptr<Stream> stream = std::move(*made);
    auto reader = std::make_unique<PacketReader>(stream.get());
    opening_ = stream.get();
    Status opened, accepted;
    uint8_t refusal = 0;
    bool timed_out = false;
    {
      Deadline deadline(strand_, *stream, options_.timing.connect_timeout);
      opened = co_await stream->Open();
      timed_out = !opened.ok() && deadline.passed();
    }
    if (opened.ok() && state_ != State::kDisconnected) {
      Deadline deadline(strand_, *stream, options_.timing.connack_wait);
      accepted = co_await Handshake(*stream, *reader, level, &refusal);
    }
    opening_ = nullptr;
    if (state_ == State::kDisconnected) co_return out;
    if (!opened.ok()) {
      // A broker that does not answer in time is left to the caller's wait.
      if (!timed_out) out.refusal = WithBroker(opened, options_.broker);
      co_return out;
    }
    if (accepted.ok()) {
      level_ = level;
      out.stream = std::move(stream);
      out.reader = std::move(reader);
      co_return out;
    }
    if (round == 0) first_refusal = refusal;
    if (refusal != 0 &&
        (round == 0 || first_refusal == 0 || first_refusal == codec::kRefusedProtocolVersion)) {
      out.refusal = accepted;
    }
    stream->Close();
  }
  co_return out;
}

asio::awaitable<Status> BrokerConnection::Handshake(Stream& stream, PacketReader& reader,
                                                    uint8_t level, uint8_t* refusal) {
  using std::chrono::seconds;
  auto keep_alive = std::chrono::ceil<seconds>(options_.timing.keep_alive).count();
  codec::ConnectFields fields;
  fields.level = level;
  fields.keep_alive = static_cast<uint16_t>(std::clamp<int64_t>(keep_alive, 1, 65535));
  fields.client_id = options_.client_id;
  fields.username = options_.credentials.username;
  fields.password = options_.credentials.password;
  if (Status s = co_await stream.Write(codec::EncodeConnect(fields)); !s.ok()) co_return s;
  auto packet = co_await reader.Next();
  if (!packet.ok()) co_return packet.status();
  auto connack = codec::DecodeConnack(*packet);
  if (!connack.ok()) co_return connack.status();
  if (connack->return_code != 0) {
    *refusal = connack->return_code;
    co_return Status::Unavailable(codec::ConnackRefusal(connack->return_code));
  }
  co_return Status::OK();
}

// The connection is up: start its tasks and renew every subscription, since
// the clean session started without them.
void BrokerConnection::Up(std::unique_ptr<Stream> stream, std::unique_ptr<PacketReader> reader) {
  auto link = std::make_shared<Link>(strand_, std::move(stream), std::move(reader));
  link_ = link;
  up_since_ = Clock::now();
  state_ = State::kConnected;
  if (level_fixed_) reconnections_.fetch_add(1, std::memory_order_relaxed);
  level_fixed_ = true;
  connected_.store(true, std::memory_order_relaxed);
  Spawn(ReadLoop(link), link);
  Spawn(WriteLoop(link), link);
  Spawn(KeepAliveLoop(link), link);
  Spawn(WatchLoop(link), link);
  outbox_->SetDoor(Outbox::Door::kOpen);
  if (!routes_.empty()) {
    std::vector<std::string> filters;
    for (const Route& route : routes_) filters.push_back(route.filter);
    uint16_t id = NextPacketId(*link);
    link->subscriptions[id] = nullptr;
    if (outbox_->Add(codec::EncodeSubscribe(id, filters), Outgoing::Control())) WakeWriter(*link);
  }
}

// Ends a connection: its tasks stop, everything waiting on it fails, and a
// connected client starts reconnecting.
void BrokerConnection::Drop(const std::shared_ptr<Link>& link, const Status& why) {
  if (!link->alive) return;
  link->alive = false;
  link->stream->Close();
  link->wake.cancel();
  link->keep_alive.cancel();
  link->watch.cancel();
  for (auto& [id, done] : link->subscriptions) {
    if (done) done->Finish(ConnectionLost());
  }
  link->subscriptions.clear();
  if (link_ != link) return;
  link_.reset();
  // A closed client stays closed; any other goes on to reconnect.
  auto door = state_ == State::kDisconnected ? Outbox::Door::kClosed : Outbox::Door::kShut;
  std::deque<Outgoing> queued = outbox_->Shut(door);
  CompleteAll(queued, ConnectionLost());
  for (Outgoing& item : queued) {
    if (item.done) item.done->Finish(ConnectionLost());
  }
  connected_.store(false, std::memory_order_relaxed);
  if (state_ == State::kConnected) {
    bool lost_quickly = Clock::now() - up_since_ < options_.timing.stable_after;
    // Connections lost right after connecting have their warning of their
    // own, at most one a minute.
    if (lost_quickly) {
      CountQuickLoss(why);
    } else {
      quick_losses_ = 0;
      backoff_ = options_.timing.reconnect_first;
      loss_logged_ = true;
      std::string line = "warning: mqtt connection lost: ";
      log::AppendEscaped(&line, why.message());
      log::Print(line + "; reconnecting");
    }
    state_ = State::kReconnecting;
    Spawn(ReconnectLoop(lost_quickly), nullptr);
  }
}

asio::awaitable<void> BrokerConnection::ReadLoop(std::shared_ptr<Link> link) {
  while (link->alive) {
    auto packet = co_await link->reader->Next();
    if (!link->alive) co_return;
    if (!packet.ok()) {
      Drop(link, Status::WithMessage(packet.status(), "read: " + packet.status().message()));
      co_return;
    }
    link->last_read = Clock::now();
    switch (packet->type) {
      case codec::kPublish: {
        auto publish = codec::DecodePublish(*packet);
        if (!publish.ok()) {
          Drop(link, publish.status());
          co_return;
        }
        Deliver(publish->topic, publish->payload);
        break;
      }
      case codec::kSuback: {
        auto suback = codec::DecodeSuback(*packet);
        if (!suback.ok()) {
          Drop(link, suback.status());
          co_return;
        }
        OnSuback(*link, suback->packet_id, suback->return_codes);
        break;
      }
      case codec::kPingresp: link->ping_sent.reset(); break;
      case codec::kPuback:
      case codec::kPubrec:
      case codec::kPubrel:
      case codec::kPubcomp:
      case codec::kUnsuback:  // acknowledgements of nothing this client sends: harmless
        break;
      default:  // a second CONNACK, a packet only clients send, or a reserved type
        Drop(link, Status::InvalidArgument("unexpected packet type " + std::to_string(packet->type)));
        co_return;
    }
  }
}

void BrokerConnection::Deliver(std::string_view topic, std::string_view payload) {
  received_.fetch_add(1, std::memory_order_relaxed);
  // By index: a handler may register a new route through Subscribe.
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (!routes_[i].handler || !TopicMatches(routes_[i].filter, topic)) continue;
    // A failing handler loses this message alone, not the connection.
    try {
      routes_[i].handler(topic, payload);
    } catch (...) {
      log::ReportException("mqtt message handler")(std::current_exception());
    }
  }
}

void BrokerConnection::OnSuback(Link& link, uint16_t packet_id, const std::vector<uint8_t>& codes) {
  auto it = link.subscriptions.find(packet_id);
  if (it == link.subscriptions.end()) return;
  std::shared_ptr<Completion> done = std::move(it->second);
  link.subscriptions.erase(it);
  if (!done) return;
  bool refused = std::find(codes.begin(), codes.end(), codec::kSubackFailure) != codes.end();
  done->Finish(refused ? Status::Unavailable("subscription refused") : Status::OK());
}

void BrokerConnection::WakeWriter(Link& link) { link.wake.cancel(); }

// Writes what the outbox holds, as much at once as it may: the packets of
// one write succeed or fail together.
asio::awaitable<void> BrokerConnection::WriteLoop(std::shared_ptr<Link> link) {
  std::vector<Outgoing>& batch = link->batch;
  std::string bytes;
  while (link->alive) {
    batch.clear();
    outbox_->Take(&batch, &bytes);
    if (batch.empty()) {
      link->wake.expires_at(Clock::time_point::max());
      co_await link->wake.async_wait(kUseTuple);
      continue;
    }
    // A waiter on the strand that gave up before the hand-off: its packet
    // is not sent.
    size_t at = 0;
    for (auto it = batch.begin(); it != batch.end();) {
      if (it->done && it->done->abandoned) {
        bytes.erase(at, it->size);
        it = batch.erase(it);
        continue;
      }
      if (it->done) it->done->Take();
      at += it->size;
      ++it;
    }
    if (batch.empty()) continue;
    link->writing = true;
    link->batch_timed_out = false;
    link->write_started = Clock::now();
    if (std::exchange(link->watch_idle, false)) link->watch.cancel();
    Status written = co_await link->stream->Write(bytes);
    link->writing = false;
    if (written.ok()) link->last_write = Clock::now();
    CompleteAll(batch, written);
    for (Outgoing& item : batch) {
      if (item.done && (!written.ok() || !item.acknowledged)) item.done->Finish(written);
    }
    if (bytes.capacity() > 2 * kMaxWrite) bytes = std::string();  // after a large packet
    if (!written.ok()) {
      Drop(link, Status::WithMessage(written, "write: " + written.message()));
      co_return;
    }
  }
}

// Ends the waits of publications that the writer has not finished in time:
// "publish timeout" for those of a write that has gone on for publish_wait,
// "publish was broken by timeout" for those it has not taken within
// hand_off. It sleeps without a deadline while nothing is being written.
asio::awaitable<void> BrokerConnection::WatchLoop(std::shared_ptr<Link> link) {
  const Timing& t = options_.timing;
  while (link->alive) {
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    if (link->writing && !link->batch_timed_out) {
      Clock::time_point due = link->write_started + t.publish_wait;
      if (due <= now) {
        link->batch_timed_out = true;
        CompleteAll(link->batch, Status::DeadlineExceeded("publish timeout"));
      } else {
        next = due;
      }
    }
    std::vector<Outgoing> expired = outbox_->Expired(now, &next);
    CompleteAll(expired, PublishNotTaken());
    // Behind a write that has had its time-out, what is queued from now on
    // is due a hand_off from now at the earliest.
    if (next == Clock::time_point::max() && link->writing) next = now + t.hand_off;
    link->watch_idle = next == Clock::time_point::max();
    link->watch.expires_at(next);
    co_await link->watch.async_wait(kUseTuple);
  }
}

asio::awaitable<void> BrokerConnection::KeepAliveLoop(std::shared_ptr<Link> link) {
  const Timing& t = options_.timing;
  while (link->alive) {
    link->keep_alive.expires_after(t.keep_alive_check);
    co_await link->keep_alive.async_wait(kUseTuple);
    if (!link->alive) co_return;
    Clock::time_point now = Clock::now();
    if (link->ping_sent) {
      if (now - *link->ping_sent >= t.ping_timeout) {
        Drop(link, Status::DeadlineExceeded("no answer to a ping"));
        co_return;
      }
    } else if (now - link->last_write >= t.keep_alive || now - link->last_read >= t.keep_alive) {
      link->ping_sent = now;
      if (outbox_->Add(codec::EncodePingreq(), Outgoing::Control())) WakeWriter(*link);
    }
  }
}

uint16_t BrokerConnection::NextPacketId(const Link& link) {
  // Identifiers in use stay reserved until their SUBACK or the connection's end.
  for (int tries = 0; tries < 65535; ++tries) {
    uint16_t id = next_packet_id_;
    next_packet_id_ = next_packet_id_ == 65535 ? 1 : next_packet_id_ + 1;
    if (!link.subscriptions.contains(id)) return id;
  }
  return 0;
}

Counts BrokerConnection::counts() const {
  Counts counts;
  counts.connected = connected_.load(std::memory_order_relaxed);
  counts.reconnections = reconnections_.load(std::memory_order_relaxed);
  counts.messages_received = received_.load(std::memory_order_relaxed);
  counts.publish_failures = publish_failures_.load(std::memory_order_relaxed);
  return counts;
}

Status BrokerConnection::NotConnected() const {
  return mqtt::NotConnected(state_ == State::kDisconnected);
}

void BrokerConnection::Publish(std::string topic, std::string payload, PublishWaiter done) {
  Status s = ValidateTopicName(topic);
  if (s.ok() && payload.size() > codec::kMaxRemainingLength - 2 - topic.size()) {
    s = Status::InvalidArgument("payload too large");
  }
  if (!s.ok()) {
    Complete(std::move(done), std::move(s));
    return;
  }
  bool wake = false;
  Outgoing refused;
  Clock::time_point hand_off_by = Clock::now() + options_.timing.hand_off;
  s = outbox_->Offer(topic, payload, Outgoing::Publication(std::move(done), hand_off_by), &wake,
                     &refused);
  if (!s.ok()) {
    Complete(std::move(refused.publish), std::move(s));
    return;
  }
  if (wake) {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->link_) self->WakeWriter(*self->link_);
    });
  }
}

asio::awaitable<Status> BrokerConnection::Subscribe(std::string filter, MessageHandler handler) {
  if (Status s = ValidateTopicFilter(filter); !s.ok()) co_return s;
  if (state_ != State::kConnected) co_return NotConnected();
  uint16_t id = NextPacketId(*link_);
  if (id == 0) co_return Status::Unavailable("no free packet identifier");
  auto route = std::find_if(routes_.begin(), routes_.end(),
                            [&](const Route& r) { return r.filter == filter; });
  if (route != routes_.end()) {
    route->handler = std::move(handler);
  } else {
    routes_.push_back({filter, std::move(handler)});
  }
  auto done = std::make_shared<Completion>(strand_);
  link_->subscriptions[id] = done;
  if (outbox_->Add(codec::EncodeSubscribe(id, {filter}),
                   Outgoing::Control(done, /*acknowledged=*/true))) {
    WakeWriter(*link_);
  }
  co_return co_await done->Outcome("subscribe", options_.timing.hand_off, options_.timing.subscribe_wait);
}

asio::awaitable<void> BrokerConnection::Close() {
  if (state_ == State::kDisconnected) co_return;
  State was = state_;
  state_ = State::kDisconnected;
  // Publications already queued go out before the DISCONNECT, no others.
  outbox_->SetDoor(Outbox::Door::kClosed);
  sleep_.cancel();
  if (opening_) opening_->Close();
  std::shared_ptr<Link> link = link_;
  if (was == State::kConnected && link && link->alive) {
    auto done = std::make_shared<Completion>(strand_);
    if (outbox_->Add(codec::EncodeDisconnect(), Outgoing::Control(done))) WakeWriter(*link);
    (void)co_await done->Outcome("disconnect", options_.timing.quiesce, options_.timing.quiesce);
  }
  if (link) Drop(link, Status::Unavailable("closed"));
  while (tasks_ > 0) {
    idle_.expires_at(Clock::time_point::max());
    co_await idle_.async_wait(kUseTuple);
  }
}

}  // namespace tarvix::mqtt
