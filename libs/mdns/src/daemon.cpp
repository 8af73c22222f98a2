/*
 * Runs a multicast DNS engine on one background thread and hands its events to receivers through
 * bounded queues. Calls that change services or browses, received datagrams and timer expiries
 * take the shared mutex, run the engine, and let apply() sort its output into channel events,
 * channel closings and an outbox. Once started, the socket is used on the daemon's thread alone:
 * flush() empties the outbox there and arms the timer for the engine's next deadline. The daemon's
 * mutex is taken before a channel's. Shutdown marks the daemon as stopping, and the last flush()
 * sends what is queued before it closes the socket.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <mutex>
#include <parlaneo/mdns/daemon.h>
#include <random>

#include "channel.h"
#include "engine.h"
#include "parlaneo/common/threads.h"
#include "parlaneo/platform/platform.h"

namespace parlaneo::mdns {

namespace asio = boost::asio;
using asio::ip::udp;

// ---- channel and receiver ----

namespace detail {

bool Channel::push(BrowseEvent ev) {
  {
    std::lock_guard lock(mu_);
    // The newest event is refused rather than an old one evicted, so queued events keep their
    // order. With a capacity of 4096, a push that finds 4096 waiting returns false.
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(ev));
  }
  cv_.notify_one();
  return true;
}

void Channel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Queued events are handed out before the closed flag counts, so a receiver still gets what was
// pushed before close() and sees disconnected only once the queue is empty. The predicate also
// covers spurious wakeups and events that arrived before the wait began.
std::expected<BrowseEvent, RecvError> Channel::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
  if (!queue_.empty()) {
    BrowseEvent ev = std::move(queue_.front());
    queue_.pop_front();
    return ev;
  }
  return std::unexpected(closed_ ? RecvError::disconnected : RecvError::timeout);
}

std::expected<BrowseEvent, RecvError> Channel::try_pop() {
  // A zero wait still evaluates the predicate, so an event already queued is returned; an open,
  // empty queue gives RecvError::timeout.
  return pop(std::chrono::milliseconds(0));
}

void Channel::set_on_release(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_release_ = std::move(f);
}

// The callback is taken out under the lock but run after it is released. It locks the daemon's
// mutex, and apply() locks a channel while holding that mutex, so calling it under `mu_` could
// deadlock. Clearing the member makes a second release() do nothing.
void Channel::release() {
  std::function<void()> f;
  {
    std::lock_guard lock(mu_);
    f = std::move(on_release_);
    on_release_ = nullptr;
  }
  if (f) f();
}

}  // namespace detail

Receiver::Receiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}

Receiver::~Receiver() {
  if (channel_) channel_->release();
}

std::expected<BrowseEvent, RecvError> Receiver::recv_timeout(std::chrono::milliseconds timeout) {
  if (!channel_) return std::unexpected(RecvError::disconnected);
  return channel_->pop(timeout);
}

std::expected<BrowseEvent, RecvError> Receiver::try_recv() {
  if (!channel_) return std::unexpected(RecvError::disconnected);
  return channel_->try_pop();
}

// ---- daemon ----

namespace {

const asio::ip::address_v4 mdns_group = asio::ip::make_address_v4("224.0.0.251");

// IPv4 addresses of the interfaces that are up and can multicast.
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which open() then reports as ErrorCode::no_interface.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // The list has one entry per address, and an entry may carry no address at all, so the null
    // test must come before the family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

struct Daemon::Impl {
  // The buffer is one byte larger than the largest accepted packet so that oversized datagrams can
  // be told apart. With a limit of 9000, a datagram of 9500 bytes is cut to 9001, which receive()
  // sees as over the limit and drops.
  Impl(const Options& o, std::uint32_t seed)
      : options(o),
        buffer(o.limits.max_packet_size + 1),
        engine(o.limits, o.timing, o.port, seed) {}

  // Shutting down a second time is a no-op, so this also works after an explicit shutdown(). The
  // join returns once the last flush() has closed the socket and io.run() has no work left.
  ~Impl() {
    start_shutdown();
    thread.join();
  }

  std::expected<void, Error> open() {
    auto fail = [](std::string what, const boost::system::error_code& ec) {
      return std::unexpected(Error{ErrorCode::socket, what + ": " + ec.message()});
    };
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) return fail("open", ec);
    socket.set_option(udp::socket::reuse_address(true), ec);
    if (ec) return fail("SO_REUSEADDR", ec);
#ifdef SO_REUSEPORT
    // Lets a system responder and other daemons on this host share the port.
    const int one = 1;
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return fail("SO_REUSEPORT", {errno, boost::system::system_category()});
    }
#endif
    // The port reuse options have to be set before this call, because the system looks at them
    // when the port is claimed.
    socket.bind(udp::endpoint(asio::ip::address_v4::any(), options.port), ec);
    if (ec) return fail("bind", ec);
#ifdef IP_MULTICAST_ALL
    // Only the groups this socket joined, on the interfaces it joined them on.
    const int zero = 0;
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) !=
        0) {
      return fail("IP_MULTICAST_ALL", {errno, boost::system::system_category()});
    }
#endif
    socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) return fail("IP_MULTICAST_LOOP", ec);
    socket.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return fail("IP_MULTICAST_TTL", ec);

    const auto candidates =
        options.interfaces.empty() ? multicast_interfaces() : options.interfaces;
    // An interface that refuses the join is only logged and left out, and send() later uses just
    // the ones kept here. With three candidates and one refusal the daemon runs on two; it fails
    // only when none could be joined.
    for (const auto& iface : candidates) {
      socket.set_option(asio::ip::multicast::join_group(mdns_group, iface), ec);
      if (ec) {
        spdlog::debug("mdns: cannot join group on {}: {}", iface.to_string(), ec.message());
        continue;
      }
      interfaces.push_back(iface);
    }
    if (interfaces.empty()) return std::unexpected(Error{ErrorCode::no_interface, {}});
    return {};
  }

  void start() {
    // A receive must be pending before the thread starts, since io.run() returns as soon as it has
    // no work.
    receive();
    thread = common::Threads::process().start("mdns", [this] { io.run(); });
  }

  void receive() {
    // One receive is outstanding at a time, because `buffer` and `sender` are reused. The next
    // starts only after the engine has finished with the bytes.
    socket.async_receive_from(
        asio::buffer(buffer), sender, [this](const boost::system::error_code& ec, std::size_t n) {
          if (ec == asio::error::operation_aborted || !socket.is_open()) return;
          if (!ec && n <= options.limits.max_packet_size) {
            std::lock_guard lock(mu);
            // No new receive is started here; the flush() posted by start_shutdown() closes the
            // socket.
            if (stopping) return;
            Output out;
            engine.on_datagram({buffer.data(), n}, {sender.address(), sender.port()}, Clock::now(),
                               out);
            apply(out);
          }
          flush();
          receive();
        });
  }

  // Carries out what the engine asked for; called with `mu` held. Datagrams are
  // sent by flush() on the daemon's thread.
  void apply(Output& out) {
    // Events go out before the closings below, so the last events of a subscription that ends in
    // the same output still reach its receiver.
    for (auto& [sub, ev] : out.events) {
      auto it = channels.find(sub);
      if (it != channels.end() && !it->second->push(std::move(ev))) {
        spdlog::debug("mdns: receiver full or closed, event dropped");
      }
    }
    for (auto sub : out.closed) {
      auto it = channels.find(sub);
      if (it == channels.end()) continue;
      it->second->close();
      channels.erase(it);
    }
    for (auto& d : out.datagrams) outbox.push_back(std::move(d));
  }

  // Wakes the daemon's thread to send what is queued and re-arm its timer. The
  // destructor joins that thread, so `this` outlives every handler.
  void poke() {
    asio::post(io, [this] { flush(); });
  }

  void flush() {
    std::vector<Datagram> sending;
    std::optional<TimePoint> deadline;
    bool closing = false;
    {
      std::lock_guard lock(mu);
      // The outbox is swapped out under the lock and sent after it is released, so callers on
      // other threads do not wait for socket writes.
      sending.swap(outbox);
      deadline = engine.next_deadline();
      closing = stopping;
    }
    for (const auto& d : sending) send(d);
    // Closing comes after the sends, so datagrams queued by the engine's shutdown still leave. It
    // also aborts the pending receive and timer wait, which lets io.run() return.
    if (closing) {
      boost::system::error_code ec;
      timer.cancel();
      socket.close(ec);
      return;
    }
    // An unchanged deadline keeps the wait already running. If the timer is set for 20 seconds
    // ahead and the engine now wants 1 second, expires_at() cancels the old wait, whose handler
    // returns on its error code, and a new wait begins.
    if (deadline != armed) {
      armed = deadline;
      timer.expires_at(deadline ? *deadline : TimePoint::max());
      timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        // The wait is used up, so `armed` is cleared; otherwise flush() would not arm the timer
        // again if the engine gave the same deadline.
        armed.reset();
        {
          std::lock_guard lock(mu);
          if (stopping) return;
          Output out;
          engine.on_timer(Clock::now(), out);
          apply(out);
        }
        flush();
      });
    }
  }

  void send(const Datagram& d) {
    boost::system::error_code ec;
    if (d.unicast_to) {
      socket.send_to(asio::buffer(d.bytes),
                     udp::endpoint(d.unicast_to->address, d.unicast_to->port), 0, ec);
      if (ec) spdlog::debug("mdns: unicast send failed: {}", ec.message());
      return;
    }
    const udp::endpoint group(mdns_group, options.port);
    for (const auto& iface : interfaces) {
      // The outgoing interface is a setting of the socket, not of one send, so it is switched
      // before each copy. A failure on one interface does not stop the others.
      socket.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      if (!ec) socket.send_to(asio::buffer(d.bytes), group, 0, ec);
      if (ec) spdlog::debug("mdns: send on {} failed: {}", iface.to_string(), ec.message());
    }
  }

  void start_shutdown() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      Output out;
      engine.shutdown(Clock::now(), out);
      apply(out);
      // Channels close after apply() has delivered the engine's last events, and `stopping` is set
      // under the same lock, so later calls find the daemon shut down.
      for (auto& [sub, ch] : channels) ch->close();
      channels.clear();
      stopping = true;
    }
    asio::post(io, [this] { flush(); });
  }

  Options options;
  asio::io_context io{1};
  udp::socket socket{io};
  asio::steady_timer timer{io};
  std::vector<asio::ip::address_v4> interfaces;
  std::vector<std::uint8_t> buffer;
  udp::endpoint sender;
  std::optional<TimePoint> armed;  // touched on the daemon's thread only
  common::JoinHandle thread;

  std::mutex mu;  // guards everything below
  Engine engine;
  std::map<SubscriptionId, std::shared_ptr<detail::Channel>> channels;
  SubscriptionId next_sub = 1;
  std::vector<Datagram> outbox;
  bool stopping = false;
};

Daemon::Daemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<Daemon, Error> Daemon::create(Options options) {
  auto impl = std::make_shared<Impl>(options, std::random_device{}());
  if (auto r = impl->open(); !r) return std::unexpected(r.error());
  impl->start();
  spdlog::debug("mdns: daemon started on {} interface(s)", impl->interfaces.size());
  return Daemon(std::move(impl));
}

std::expected<void, Error> Daemon::register_service(const ServiceInfo& info) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return std::unexpected(Error{ErrorCode::shut_down, {}});
  Output out;
  auto r = impl_->engine.register_service(info, Clock::now(), out);
  impl_->apply(out);
  impl_->poke();
  return r;
}

std::expected<void, Error> Daemon::unregister(std::string_view full_name) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return std::unexpected(Error{ErrorCode::shut_down, {}});
  Output out;
  auto r = impl_->engine.unregister(full_name, Clock::now(), out);
  impl_->apply(out);
  impl_->poke();
  return r;
}

std::expected<Receiver, Error> Daemon::browse(std::string_view service_type) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return std::unexpected(Error{ErrorCode::shut_down, {}});
  const SubscriptionId sub = impl_->next_sub++;
  auto channel = std::make_shared<detail::Channel>(impl_->options.limits.max_queued_events);
  // The channel has to be in the map before apply() runs, or the first events of this browse would
  // find no receiver.
  impl_->channels.emplace(sub, channel);
  Output out;
  if (auto r = impl_->engine.browse(service_type, sub, Clock::now(), out); !r) {
    impl_->channels.erase(sub);
    return std::unexpected(r.error());
  }
  impl_->apply(out);
  impl_->poke();
  // The browse ends with its receiver.
  channel->set_on_release([weak = std::weak_ptr<Impl>(impl_), sub] {
    // Declared before the lock so that it is destroyed after it: if this is the last reference,
    // ~Impl() locks the same mutex and needs it free.
    auto impl = weak.lock();
    if (!impl) return;
    std::lock_guard lock(impl->mu);
    if (impl->stopping) return;
    Output out;
    impl->engine.unsubscribe(sub, Clock::now(), out);
    impl->apply(out);
    impl->poke();
  });
  return Receiver(std::move(channel));
}

std::expected<void, Error> Daemon::stop_browse(std::string_view service_type) {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return std::unexpected(Error{ErrorCode::shut_down, {}});
  Output out;
  auto r = impl_->engine.stop_browse(service_type, Clock::now(), out);
  impl_->apply(out);
  impl_->poke();
  return r;
}

std::expected<void, Error> Daemon::shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return std::unexpected(Error{ErrorCode::shut_down, {}});
  }
  // Called outside the block above because it locks the same mutex, which is not recursive.
  impl_->start_shutdown();
  return {};
}

}  // namespace parlaneo::mdns
