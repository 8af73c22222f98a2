/*
 * Bounds the connections an accept loop holds and sums up its refusals in the log. A connection
 * enters through Strangers::admit, leaves by leave once its peer has authenticated or it ends, and
 * an authenticated one is counted per device by DeviceHolds. Each class guards its state with its
 * own mutex, and logging and posting happen after it is released.
 */
#include "connection_bounds.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <string>
#include <utility>

#include "parlaneo/common/log.h"

namespace parlaneo::lan::detail {

namespace {

constexpr std::string_view kLogTarget = "parlaneo_lan::listen";

struct CauseText {
  std::string_view text;
  std::string_view field;  // the name of what `about` holds; empty when nothing
};

CauseText text_of(Refusal cause) {
  switch (cause) {
    case Refusal::AddressBusy:
      return {"同一地址未认证的直连过多，已拒绝新连接", "address"};
    case Refusal::Displaced:
      return {"未认证的直连过多，已关闭最早的", ""};
    case Refusal::DeviceBusy:
      return {"同一设备的直连过多，已拒绝新连接", "device"};
    case Refusal::NoThread:
      return {"没有可用线程，已拒绝直连", ""};
  }
  return {"直连已拒绝", ""};
}

}  // namespace

RefusalLog::~RefusalLog() {
  for (std::size_t i = 0; i < causes_.size(); ++i)
    if (causes_[i].unlogged > 0) write(static_cast<Refusal>(i), causes_[i]);
}

// With an interval of 60 s, refusals at 0, 10, 20 and 70 s give two lines, count=1 at 0 s and
// count=3 at 70 s. No timer writes the rest: it waits for the next refusal of that cause or the
// destructor.
void RefusalLog::note(Refusal cause, std::string_view about) {
  const auto now = std::chrono::steady_clock::now();
  Cause counted;
  {
    std::lock_guard lock(mutex_);
    Cause& c = causes_[static_cast<std::size_t>(cause)];
    ++c.unlogged;
    if (!about.empty()) {
      auto known = std::find_if(c.named.begin(), c.named.end(),
                                [&](const auto& named) { return named.first == about; });
      if (known != c.named.end()) {
        ++known->second;
      } else if (c.named.size() < kMostNamed) {
        c.named.emplace_back(std::string(about), 1);
      } else {
        ++c.others;
      }
    }
    if (c.logged_at && now - *c.logged_at < interval_) return;
    c.logged_at = now;
    // Takes the counts and starts new ones, keeping the time of this line for the interval.
    counted = std::exchange(c, Cause{.logged_at = now});
  }
  write(cause, counted);
}

void RefusalLog::write(Refusal cause, const Cause& counted) {
  const auto [text, field] = text_of(cause);
  auto& log = common::logger_for(kLogTarget);
  if (field.empty() || counted.named.empty()) {
    log.warn("{} count={}", text, counted.unlogged);
    return;
  }
  // "10.0.0.1 (3), 10.0.0.2 及其他 4 次"
  std::string who;
  for (const auto& [name, times] : counted.named) {
    if (!who.empty()) who += ", ";
    who += name;
    if (times > 1) who += " (" + std::to_string(times) + ")";
  }
  if (counted.others > 0) who += " 及其他 " + std::to_string(counted.others) + " 次";
  // `count` covers named and others alike: 3 + 1 + 4 = 8 in the example above.
  log.warn("{} {}={} count={}", text, field, who, counted.unlogged);
}

Strangers::Admitted Strangers::admit(const asio::any_io_executor& strand,
                                     const asio::ip::address& address) {
  Admitted admitted;
  std::shared_ptr<Entry> oldest;
  {
    std::lock_guard lock(mutex_);
    std::size_t& from_address = per_address_[address];
    // The bound is at least 1, so an address just added with zero is never refused and leaves no
    // empty count behind.
    if (from_address >= most_per_address_) return admitted;
    ++from_address;
    auto entry = std::make_shared<Entry>(strand, address);
    entry->place = held_.insert(held_.end(), entry);
    entry->held = true;
    admitted.entry = std::move(entry);
    // The new entry is already at the back and most_ is at least 1, so the front is always an
    // older one.
    if (held_.size() > most_) {
      oldest = std::move(held_.front());
      held_.pop_front();
      oldest->held = false;
      if (--per_address_[oldest->address] == 0) per_address_.erase(oldest->address);
      admitted.displaced = true;
    }
  }
  if (oldest) {
    // The timer may only be touched on its strand. An expiry in the past ends a pending wait and
    // lets a later one finish at once; the captured pointer keeps the entry alive until then.
    asio::post(oldest->strand,
               [oldest] { oldest->told_to_go.expires_at(asio::steady_timer::time_point::min()); });
  }
  return admitted;
}

void Strangers::leave(Entry& entry) {
  std::lock_guard lock(mutex_);
  // A displaced entry is already off the list and uncounted, and its `place` is no longer valid.
  if (!entry.held) return;
  entry.held = false;
  held_.erase(entry.place);
  if (--per_address_[entry.address] == 0) per_address_.erase(entry.address);
}

std::optional<DeviceHolds::Hold> DeviceHolds::take(const common::Uuid& device) {
  std::lock_guard lock(mutex_);
  std::size_t& held = held_[device];
  if (held >= most_) return std::nullopt;
  ++held;
  return std::optional<Hold>(std::in_place, *this, device);
}

void DeviceHolds::give_back(const common::Uuid& device) {
  std::lock_guard lock(mutex_);
  auto found = held_.find(device);
  // The last connection removes the device's count, so the map does not grow with every device
  // ever seen.
  if (found != held_.end() && --found->second == 0) held_.erase(found);
}

}  // namespace parlaneo::lan::detail
