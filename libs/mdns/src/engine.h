// The protocol side of the discovery daemon: registrations and the responses
// they give, browses with their queries, cache, resolution and events. It does
// no I/O: the daemon feeds it datagrams and clock ticks, and carries out the
// datagrams and events it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <parlaneo/mdns/daemon.h>
#include <parlaneo/mdns/error.h>
#include <parlaneo/mdns/limits.h>
#include <parlaneo/mdns/service.h>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dns_message.h"

namespace parlaneo::mdns {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using SubscriptionId = std::uint64_t;

struct Endpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

struct Datagram {
  std::vector<std::uint8_t> bytes;
  std::optional<Endpoint> unicast_to;  // empty: to the multicast group on every interface
};

struct Output {
  std::vector<Datagram> datagrams;
  std::vector<std::pair<SubscriptionId, BrowseEvent>> events;
  std::vector<SubscriptionId> closed;  // subscriptions that get no further events
};

class Engine {
 public:
  Engine(Limits limits, Timing timing, std::uint16_t mdns_port, std::uint32_t seed);

  std::expected<void, Error> register_service(const ServiceInfo& info, TimePoint now, Output& out);
  std::expected<void, Error> unregister(std::string_view full_name, TimePoint now, Output& out);
  std::expected<void, Error> browse(std::string_view service_type, SubscriptionId sub,
                                    TimePoint now, Output& out);
  std::expected<void, Error> stop_browse(std::string_view service_type, TimePoint now, Output& out);
  // Ends one subscription without events (its receiver is gone).
  void unsubscribe(SubscriptionId sub, TimePoint now, Output& out);
  // Goodbyes for every registration; every subscription is closed.
  void shutdown(TimePoint now, Output& out);

  void on_datagram(std::span<const std::uint8_t> bytes, const Endpoint& from, TimePoint now,
                   Output& out);
  void on_timer(TimePoint now, Output& out);
  // When on_timer has work next.
  std::optional<TimePoint> next_deadline() const;

 private:
  struct Registration {
    ServiceInfo info;
    dns::Name type;
    dns::Name full;
    dns::Name host;
    unsigned announcements_left = 0;
    TimePoint next_announce;
    Clock::duration announce_gap{};
  };
  // (name key, type, record data key)
  using CacheKey = std::tuple<std::string, std::uint16_t, std::string>;
  struct CacheEntry {
    dns::Record record;
    TimePoint received;
    TimePoint expires;
    unsigned refresh_step = 0;
    bool goodbye = false;
  };
  struct Instance {
    dns::Name full;
    std::string full_text;
    std::string instance_name;
    std::optional<ResolvedService> resolved;
    TimePoint resolve_next;
    Clock::duration resolve_gap{};
  };
  struct Browse {
    dns::Name type;
    std::string type_text;
    std::vector<SubscriptionId> subs;
    TimePoint next_query;
    Clock::duration query_gap{};
    std::map<std::string, Instance> instances;
  };
  struct Scheduled {
    TimePoint at;
    dns::Message message;
  };

  std::vector<dns::Record> records_of(const Registration& reg, std::uint32_t ttl_cap,
                                      bool for_goodbye) const;
  dns::Message announcement(const Registration& reg) const;
  void handle_query(const dns::Message& msg, const Endpoint& from, TimePoint now, Output& out);
  void answer_question(const dns::Question& q, std::vector<dns::Record>& answers,
                       std::vector<dns::Record>& additionals) const;
  void handle_response(const dns::Message& msg, TimePoint now);
  void cache_record(const dns::Record& rec, TimePoint now);
  std::vector<const CacheEntry*> cached(const dns::Name& name, std::uint16_t type) const;
  void reconcile(TimePoint now, Output& out);
  std::optional<ResolvedService> resolve(const Browse& b, const Instance& inst) const;
  void send_queries(TimePoint now, Output& out);
  void remove_browse(const std::string& type_key);
  void emit(const Browse& b, const BrowseEvent& ev, Output& out) const;
  Clock::duration jitter(Clock::duration lo, Clock::duration hi);
  void send(const dns::Message& msg, Output& out, std::optional<Endpoint> to = std::nullopt) const;

  Limits limits_;
  Timing timing_;
  std::uint16_t mdns_port_;
  std::mt19937 rng_;
  std::map<std::string, Registration> registrations_;  // by full-name key
  std::map<std::string, Browse> browses_;              // by type key
  std::map<SubscriptionId, std::string> sub_types_;
  std::map<CacheKey, CacheEntry> cache_;
  std::vector<Scheduled> scheduled_;
};

}  // namespace parlaneo::mdns
