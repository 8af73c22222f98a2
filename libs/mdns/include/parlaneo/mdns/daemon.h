// The in-process multicast-DNS service-discovery daemon (RFC 6762/6763).
//
// The daemon runs on a thread of its own with its own io_context. A Daemon is a
// cheap handle: copies share one daemon and may be used from any thread. The
// daemon stops when shutdown() is called or when the last handle goes away.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <parlaneo/mdns/error.h>
#include <parlaneo/mdns/limits.h>
#include <parlaneo/mdns/service.h>
#include <string_view>
#include <vector>

namespace parlaneo::mdns {

// Protocol timing; the defaults follow RFC 6762.
struct Timing {
  unsigned announce_count = 2;                        // unsolicited announcements after registering
  std::chrono::milliseconds announce_interval{1000};  // doubled after each announcement
  std::chrono::milliseconds query_delay_min{20};      // before a browse's first query
  std::chrono::milliseconds query_delay_max{120};
  std::chrono::milliseconds query_interval_first{1000};  // doubled after each query
  std::chrono::milliseconds query_interval_max{3600 * 1000};
  std::chrono::milliseconds resolve_interval_max{60 * 1000};  // between queries for missing records
  std::chrono::milliseconds response_delay_min{20};  // before answers holding shared records
  std::chrono::milliseconds response_delay_max{120};
  std::chrono::milliseconds goodbye_grace{1000};  // a record with TTL 0 is dropped this much later
};

struct Options {
  // Interfaces to use, by their IPv4 address; empty means every interface that is
  // up and multicast-capable.
  std::vector<boost::asio::ip::address_v4> interfaces;
  std::uint16_t port = 5353;
  Limits limits;
  Timing timing;
};

enum class RecvError {
  timeout,       // no event within the time given
  disconnected,  // the browse was stopped or the daemon shut down, and every event was read
};

namespace detail {
class Channel;
}

// The receiving end of one browse. Events arrive in order; a receiver that is
// dropped ends its browse.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Channel> channel);
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver();

  // Blocks until an event arrives, the time passes or the channel is closed.
  std::expected<BrowseEvent, RecvError> recv_timeout(std::chrono::milliseconds timeout);
  std::expected<BrowseEvent, RecvError> try_recv();

 private:
  std::shared_ptr<detail::Channel> channel_;
};

class Daemon {
 public:
  // Binds the UDP port (shared with other responders), joins 224.0.0.251 on the
  // chosen interfaces and starts the daemon's thread.
  static std::expected<Daemon, Error> create(Options options = {});

  // Announces a service and answers queries for it until it is unregistered.
  std::expected<void, Error> register_service(const ServiceInfo& info);
  // Withdraws a registration by its full name ("instance.type"), sending goodbyes.
  std::expected<void, Error> unregister(std::string_view full_name);

  // Starts looking for instances of a service type.
  std::expected<Receiver, Error> browse(std::string_view service_type);
  // Ends every browse of the type: their receivers get SearchStopped, then close.
  std::expected<void, Error> stop_browse(std::string_view service_type);

  // Starts the shutdown: goodbyes for every registration, then every receiver is
  // closed and the thread ends. Returns at once.
  std::expected<void, Error> shutdown();

 private:
  struct Impl;
  explicit Daemon(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlaneo::mdns
