#include "mqtt/outbox.h"

#include <algorithm>
#include <utility>

#include "mqtt/codec.h"

namespace tarvix::mqtt {

using Clock = std::chrono::steady_clock;

Status PublishNotTaken() { return Status::DeadlineExceeded("publish was broken by timeout"); }

Status NotConnected(bool closed) {
  return Status::Unavailable(closed ? "not Connected" : "not currently connected");
}

Status Outbox::Offer(std::string_view topic, std::string_view payload, Outgoing item, bool* wake,
                     Outgoing* refused) {
  std::lock_guard lock(mu_);
  if (door_ != Door::kOpen) {
    *refused = std::move(item);
    return NotConnected(door_ == Door::kClosed);
  }
  if (bytes_.size() >= kMaxQueued && !items_.empty()) {
    *refused = std::move(item);
    return PublishNotTaken();
  }
  size_t before = bytes_.size();
  codec::AppendPublish(bytes_, topic, payload);
  item.size = bytes_.size() - before;
  items_.push_back(std::move(item));
  *wake = std::exchange(writer_asleep_, false);
  return Status::OK();
}

bool Outbox::Add(std::string_view packet, Outgoing item) {
  std::lock_guard lock(mu_);
  bytes_.append(packet);
  item.size = packet.size();
  items_.push_back(std::move(item));
  return std::exchange(writer_asleep_, false);
}

void Outbox::Take(std::vector<Outgoing>* batch, std::string* bytes) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  while (!items_.empty() && n < kMaxWrite) {
    n += items_.front().size;
    batch->push_back(std::move(items_.front()));
    items_.pop_front();
  }
  bytes->clear();
  if (items_.empty()) {
    bytes->swap(bytes_);
  } else {
    bytes->assign(bytes_, 0, n);
    bytes_.erase(0, n);
  }
  writer_asleep_ = batch->empty();
}

std::vector<Outgoing> Outbox::Expired(Clock::time_point now, Clock::time_point* next) {
  std::vector<Outgoing> expired;
  std::lock_guard lock(mu_);
  // Publications come in the order of their times; other packets time
  // themselves.
  size_t at = 0;
  for (auto it = items_.begin(); it != items_.end();) {
    if (!it->publish.handler) {
      at += it->size;
      ++it;
    } else if (it->hand_off_by <= now) {
      bytes_.erase(at, it->size);
      expired.push_back(std::move(*it));
      it = items_.erase(it);
    } else {
      *next = std::min(*next, it->hand_off_by);
      break;
    }
  }
  return expired;
}

std::deque<Outgoing> Outbox::Shut(Door door) {
  std::lock_guard lock(mu_);
  door_ = door;
  bytes_.clear();
  return std::exchange(items_, {});
}

void Outbox::SetDoor(Door door) {
  std::lock_guard lock(mu_);
  door_ = door;
}

}  // namespace tarvix::mqtt
