/*
 * Runs a DNS-SD responder and browser as one state machine that appends its results to the
 * caller's Output. Queries are answered from registrations_, at once or by way of scheduled_,
 * while responses enter cache_ if a browse needs them. reconcile then compares the cache with the
 * instances of the browses and produces the found, resolved and removed events. on_timer sends
 * what has come due, and next_deadline says when to call it again, so the caller has to ask anew
 * after a call that changed state. The members are shared without locks, so calls must not
 * overlap.
 */
#include "engine.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

namespace parlaneo::mdns {

namespace {

using dns::Name;
using dns::Record;
namespace rr = dns::rr;

constexpr std::size_t max_query_size = 1400;  // keeps a query within one Ethernet frame
// Upper bound in seconds for the TTLs in replies to askers that do not use the multicast-DNS port.
constexpr std::uint32_t legacy_ttl_cap = 10;
// Used twice in cache_record: the age at which a record may be flushed, and the time it has left
// once it is.
constexpr auto flush_age = std::chrono::seconds(1);

const Name& services_name() {
  static const Name n = Name::from_text("_services._dns-sd._udp.local.");
  return n;
}

bool valid_label(std::string_view l) { return !l.empty() && l.size() <= dns::max_label_length; }

// The explicit empty check is needed because all_of is true for an empty range.
bool valid_name(const Name& n) {
  return !n.labels.empty() && std::all_of(n.labels.begin(), n.labels.end(), valid_label) &&
         n.wire_length() <= dns::max_name_length;
}

// The label goes in as one element, so a dot inside an instance name does not split it.
Name child(const std::string& label, const Name& parent) {
  Name n;
  n.labels.reserve(parent.labels.size() + 1);
  n.labels.push_back(label);
  n.labels.insert(n.labels.end(), parent.labels.begin(), parent.labels.end());
  return n;
}

Name parent_of(const Name& n) {
  Name p;
  if (!n.labels.empty()) p.labels.assign(n.labels.begin() + 1, n.labels.end());
  return p;
}

// Builds a byte string that identifies record data, for same_record and for the last part of the
// cache key. Names go in through key(), so they compare the same way as elsewhere in the engine.
std::string rdata_key(const dns::RData& d) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, dns::AData> || std::is_same_v<T, dns::AaaaData>) {
          return {v.address.begin(), v.address.end()};
        } else if constexpr (std::is_same_v<T, dns::PtrData>) {
          return v.target.key();
        } else if constexpr (std::is_same_v<T, dns::SrvData>) {
          std::string k;
          // High byte first: port 8080 is 0x1F90 and becomes the bytes 1F 90. The three numbers
          // have a fixed width, so the target that follows cannot blur into them.
          for (std::uint16_t x : {v.priority, v.weight, v.port}) {
            k.push_back(static_cast<char>(x >> 8));
            k.push_back(static_cast<char>(x));
          }
          return k + v.target.key();
        } else if constexpr (std::is_same_v<T, dns::TxtData>) {
          std::string k;
          for (const auto& s : v.strings) {
            // The length in front keeps different splits apart: "ab","c" becomes 2ab1c, while
            // "a","bc" becomes 1a2bc.
            k.push_back(static_cast<char>(s.size()));
            k += s;
          }
          return k;
        } else {
          return {v.bytes.begin(), v.bytes.end()};
        }
      },
      d);
}

// TTL and cache-flush bit are left out on purpose of the comparison: a goodbye with TTL 0 still
// matches the live record it withdraws.
bool same_record(const Record& a, const Record& b) {
  return a.type == b.type && a.name == b.name && rdata_key(a.data) == rdata_key(b.data);
}

// The unique flag ends up in cache_flush, which handle_query later reads back to tell unique
// records from shared ones.
Record make_record(Name name, std::uint16_t type, bool unique, std::uint32_t ttl, dns::RData data) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.cache_flush = unique;
  r.ttl = ttl;
  r.data = std::move(data);
  return r;
}

std::vector<std::string> txt_strings(const TxtProperties& txt) {
  std::vector<std::string> out;
  for (const auto& [k, v] : txt) out.push_back(k + "=" + v);
  return out;
}

// Splits at the first '=': "a=b=c" gives key "a" and value "b=c". A string without '=' becomes a
// key with an empty value, so "flag" and "flag=" look the same afterwards. Empty strings and
// strings that start with '=' are skipped.
TxtProperties txt_properties(const std::vector<std::string>& strings) {
  TxtProperties out;
  for (const auto& s : strings) {
    if (s.empty()) continue;
    const auto eq = s.find('=');
    if (eq == 0) continue;
    if (eq == std::string::npos) {
      out.emplace(s, "");
    } else {
      out.emplace(s.substr(0, eq), s.substr(eq + 1));
    }
  }
  return out;
}

bool is_question_for(const dns::Question& q, std::uint16_t type) {
  return (q.qclass == dns::class_in || q.qclass == dns::class_any) &&
         (q.type == type || q.type == rr::any);
}

// The record already present stays, with its own TTL; a later duplicate is dropped.
void push_unique(std::vector<Record>& v, Record r) {
  for (const auto& x : v) {
    if (same_record(x, r)) return;
  }
  v.push_back(std::move(r));
}

Error invalid(std::string detail) { return Error{ErrorCode::invalid_argument, std::move(detail)}; }

}  // namespace

Engine::Engine(Limits limits, Timing timing, std::uint16_t mdns_port, std::uint32_t seed)
    : limits_(limits), timing_(timing), mdns_port_(mdns_port), rng_(seed) {}

// Picks a random duration with both ends included. The early return covers an empty or reversed
// range, which uniform_int_distribution does not accept.
Clock::duration Engine::jitter(Clock::duration lo, Clock::duration hi) {
  if (hi <= lo) return lo;
  std::uniform_int_distribution<Clock::rep> d(lo.count(), hi.count());
  return Clock::duration(d(rng_));
}

void Engine::send(const dns::Message& msg, Output& out, std::optional<Endpoint> to) const {
  out.datagrams.push_back(Datagram{dns::encode(msg), std::move(to)});
}

void Engine::emit(const Browse& b, const BrowseEvent& ev, Output& out) const {
  for (auto sub : b.subs) out.events.emplace_back(sub, ev);
}

// ---- registrations ----

std::vector<Record> Engine::records_of(const Registration& reg, std::uint32_t ttl_cap,
                                       bool for_goodbye) const {
  // Builds the full record set of a registration. A ttl_cap of UINT32_MAX leaves the TTLs as
  // registered, and a cap of 0 turns the same records into goodbyes.
  const auto& info = reg.info;
  auto ttl = [&](std::uint32_t t) { return std::min(t, ttl_cap); };
  std::vector<Record> out;
  // The pointer is not marked unique, since other instances, also on other hosts, hold pointers
  // under the same type name. A flush bit here would make receivers drop those.
  out.push_back(make_record(reg.type, rr::ptr, false, ttl(info.other_ttl), dns::PtrData{reg.full}));
  out.push_back(make_record(reg.full, rr::srv, true, ttl(info.host_ttl),
                            dns::SrvData{0, 0, info.port, reg.host}));
  out.push_back(make_record(reg.full, rr::txt, true, ttl(info.other_ttl),
                            dns::TxtData{txt_strings(info.txt)}));
  // A goodbye leaves out what other registrations still announce.
  bool host_shared = false;
  bool type_shared = false;
  if (for_goodbye) {
    for (const auto& [key, other] : registrations_) {
      // Compares addresses, so for a goodbye reg must be the element inside registrations_. A copy
      // would find its own original and wrongly count host and type as shared.
      if (&other == &reg) continue;
      host_shared = host_shared || other.host == reg.host;
      type_shared = type_shared || other.type == reg.type;
    }
  }
  // With two services on one host, withdrawing the first leaves the address records out, so that
  // receivers can still reach the second.
  if (!host_shared) {
    for (const auto& a : info.addresses) {
      if (a.is_v4()) {
        out.push_back(make_record(reg.host, rr::a, true, ttl(info.host_ttl),
                                  dns::AData{a.to_v4().to_bytes()}));
      } else {
        out.push_back(make_record(reg.host, rr::aaaa, true, ttl(info.host_ttl),
                                  dns::AaaaData{a.to_v6().to_bytes()}));
      }
    }
  }
  if (!type_shared) {
    out.push_back(
        make_record(services_name(), rr::ptr, false, ttl(info.other_ttl), dns::PtrData{reg.type}));
  }
  return out;
}

dns::Message Engine::announcement(const Registration& reg) const {
  dns::Message m;
  m.flags = dns::flag_response | dns::flag_authoritative;
  m.answers = records_of(reg, UINT32_MAX, false);
  return m;
}

// Everything is checked before registrations_ or out is touched, so a failed call changes nothing.
// On success the service is announced before the call returns, if the timing asks for at least one
// announcement.
std::expected<void, Error> Engine::register_service(const ServiceInfo& info, TimePoint now,
                                                    Output& out) {
  Registration reg;
  reg.info = info;
  reg.type = Name::from_text(info.service_type);
  reg.host = Name::from_text(info.host_name);
  if (!valid_name(reg.type) || reg.type.labels.size() < 2) {
    return std::unexpected(invalid("bad service type \"" + info.service_type + "\""));
  }
  if (!valid_label(info.instance_name)) {
    return std::unexpected(invalid("bad instance name \"" + info.instance_name + "\""));
  }
  reg.full = child(info.instance_name, reg.type);
  // The parts can be valid one by one and still exceed the total name length once joined.
  if (!valid_name(reg.full)) return std::unexpected(invalid("full name too long"));
  if (!valid_name(reg.host)) {
    return std::unexpected(invalid("bad host name \"" + info.host_name + "\""));
  }
  if (info.addresses.empty()) return std::unexpected(invalid("no address"));
  // A TTL of 0 means a goodbye on the wire, so such a service would withdraw itself with its own
  // announcement.
  if (info.host_ttl == 0 || info.other_ttl == 0) return std::unexpected(invalid("zero TTL"));
  for (const auto& [k, v] : info.txt) {
    // A TXT string has a one-byte length, so key, '=' and value share 255 bytes: a 3-byte key
    // leaves room for 251 bytes of value. An '=' in the key would move the split that readers make
    // at the first '='.
    if (k.empty() || k.find('=') != std::string::npos || k.size() + 1 + v.size() > 255) {
      return std::unexpected(invalid("bad TXT entry \"" + k + "\""));
    }
  }
  const std::string key = reg.full.key();
  if (registrations_.contains(key)) {
    return std::unexpected(Error{ErrorCode::already_registered, reg.full.to_text()});
  }
  reg.announcements_left = timing_.announce_count;
  // Due immediately, so the on_timer call below sends the first announcement. That call also
  // handles whatever else is due at this moment.
  reg.next_announce = now;
  reg.announce_gap = timing_.announce_interval;
  registrations_.emplace(key, std::move(reg));
  on_timer(now, out);
  return {};
}

std::expected<void, Error> Engine::unregister(std::string_view full_name, TimePoint now,
                                              Output& out) {
  // The instance label may hold dots, so the name is matched against each
  // registration's text rather than split.
  const std::string wanted = Name::from_text(full_name).key();
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if (Name::from_text(it->second.full.to_text()).key() != wanted) continue;
    dns::Message m;
    m.flags = dns::flag_response | dns::flag_authoritative;
    // Has to run while the registration is still in the map, because records_of compares it with
    // the others there.
    m.answers = records_of(it->second, 0, true);
    send(m, out);
    // Delayed answers must not bring the withdrawn records back.
    for (auto& s : scheduled_) {
      for (auto* section : {&s.message.answers, &s.message.additionals}) {
        std::erase_if(*section, [&](const Record& r) {
          // Matches although the goodbyes have TTL 0. Records that other registrations still need
          // are absent from m.answers and therefore stay in the delayed reply.
          return std::any_of(m.answers.begin(), m.answers.end(),
                             [&](const Record& g) { return same_record(g, r); });
        });
      }
    }
    // A reply left with nothing but additional records answers no question and is dropped.
    std::erase_if(scheduled_, [](const Scheduled& s) { return s.message.answers.empty(); });
    registrations_.erase(it);
    reconcile(now, out);
    return {};
  }
  return std::unexpected(Error{ErrorCode::not_registered, std::string(full_name)});
}

// ---- browsing ----

std::expected<void, Error> Engine::browse(std::string_view service_type, SubscriptionId sub,
                                          TimePoint now, Output& out) {
  // The first subscriber of a type creates the browse and its query schedule; later ones join it
  // and cause no extra query.
  Name type = Name::from_text(service_type);
  if (!valid_name(type) || type.labels.size() < 2) {
    return std::unexpected(invalid("bad service type \"" + std::string(service_type) + "\""));
  }
  const std::string key = type.key();
  auto it = browses_.find(key);
  if (it == browses_.end()) {
    Browse b;
    // Key and text are both taken before type is moved into the browse.
    b.type_text = type.to_text();
    b.type = std::move(type);
    // The random delay keeps hosts that start together from sending their first query at the same
    // instant.
    b.next_query = now + jitter(timing_.query_delay_min, timing_.query_delay_max);
    b.query_gap = timing_.query_interval_first;
    it = browses_.emplace(key, std::move(b)).first;
  }
  Browse& b = it->second;
  b.subs.push_back(sub);
  // Holds one type per subscription, so an id must not be reused for a second browse while it is
  // active: unsubscribe would find just the later one.
  sub_types_[sub] = key;
  out.events.emplace_back(sub, SearchStarted{b.type_text});
  // A late subscriber learns what is known already.
  for (const auto& [k, inst] : b.instances) {
    out.events.emplace_back(sub, ServiceFound{b.type_text, inst.full_text});
    if (inst.resolved) out.events.emplace_back(sub, Resolved{*inst.resolved});
  }
  return {};
}

// Ends the browse for all its subscribers, not for one. The stop event is emitted first, because
// remove_browse destroys the subscriber list it goes to.
std::expected<void, Error> Engine::stop_browse(std::string_view service_type, TimePoint,
                                               Output& out) {
  const std::string key = Name::from_text(service_type).key();
  auto it = browses_.find(key);
  if (it == browses_.end()) {
    return std::unexpected(Error{ErrorCode::not_browsing, std::string(service_type)});
  }
  emit(it->second, SearchStopped{it->second.type_text}, out);
  for (auto sub : it->second.subs) {
    out.closed.push_back(sub);
    sub_types_.erase(sub);
  }
  remove_browse(key);
  return {};
}

void Engine::unsubscribe(SubscriptionId sub, TimePoint, Output& out) {
  auto st = sub_types_.find(sub);
  if (st == sub_types_.end()) return;
  // Copied because the erase on the next line destroys the string it comes from. An unknown id has
  // already returned, so a repeated unsubscribe does nothing.
  const std::string key = st->second;
  sub_types_.erase(st);
  out.closed.push_back(sub);
  auto it = browses_.find(key);
  if (it == browses_.end()) return;
  std::erase(it->second.subs, sub);
  if (it->second.subs.empty()) remove_browse(key);
}

void Engine::remove_browse(const std::string& type_key) {
  auto it = browses_.find(type_key);
  if (it == browses_.end()) return;
  // A copy, since the type is still needed to filter the cache after its browse is erased.
  const Name type = it->second.type;
  browses_.erase(it);
  // Drop the records only this browse needed.
  std::erase_if(cache_, [&](const auto& kv) {
    const Record& r = kv.second.record;
    if (r.type == rr::ptr) return r.name == type;
    if (r.type == rr::srv || r.type == rr::txt) return parent_of(r.name) == type;
    return false;
  });
  // Collected after the erase above, so a host stays cached exactly when a service record of a
  // remaining browse points to it.
  std::set<std::string> targets;
  for (const auto& [k, e] : cache_) {
    if (auto* srv = std::get_if<dns::SrvData>(&e.record.data)) targets.insert(srv->target.key());
  }
  std::erase_if(cache_, [&](const auto& kv) {
    const Record& r = kv.second.record;
    return (r.type == rr::a || r.type == rr::aaaa) && !targets.contains(r.name.key());
  });
}

void Engine::shutdown(TimePoint, Output& out) {
  if (!registrations_.empty()) {
    dns::Message m;
    m.flags = dns::flag_response | dns::flag_authoritative;
    for (const auto& [k, reg] : registrations_) {
      // Nothing stays announced here, so for_goodbye is false and shared host and type records are
      // withdrawn too. push_unique then removes the copies that several registrations have in
      // common.
      for (auto& r : records_of(reg, 0, false)) push_unique(m.answers, std::move(r));
    }
    send(m, out);
  }
  // Subscribers are closed without a SearchStopped event, unlike in stop_browse.
  for (const auto& [sub, type] : sub_types_) out.closed.push_back(sub);
  registrations_.clear();
  browses_.clear();
  sub_types_.clear();
  cache_.clear();
  scheduled_.clear();
}

// ---- incoming packets ----

void Engine::on_datagram(std::span<const std::uint8_t> bytes, const Endpoint& from, TimePoint now,
                         Output& out) {
  dns::Message msg;
  if (auto e = dns::decode(bytes, limits_, msg); e != dns::DecodeError::ok) {
    spdlog::debug("mdns: dropped packet from {}: {}", from.address.to_string(), dns::to_string(e));
    return;
  }
  // The opcode is in bits 11 to 14 and the response code in the low four. For flags 0x8400, an
  // authoritative response, both come out as 0 and the packet is accepted.
  const unsigned opcode = (msg.flags >> 11) & 0xF;
  const unsigned rcode = msg.flags & 0xF;
  if (opcode != 0 || rcode != 0) return;
  if (msg.is_response()) {
    // Responses come from the multicast-DNS port; anything else is not from a responder.
    if (from.port != mdns_port_) return;
    handle_response(msg, now);
  } else {
    handle_query(msg, from, now, out);
  }
  // handle_response changes just the cache; this call turns those changes into events.
  reconcile(now, out);
}

void Engine::answer_question(const dns::Question& q, std::vector<Record>& answers,
                             std::vector<Record>& additionals) const {
  // Adds what each registration can say about one question. Results pile up over registrations and
  // questions, and push_unique merges records that several of them share.
  for (const auto& [key, reg] : registrations_) {
    auto recs = records_of(reg, UINT32_MAX, false);
    auto pick = [&](std::uint16_t type, const Name& name, std::vector<Record>& into) {
      for (const auto& r : recs) {
        if (r.type == type && r.name == name) push_unique(into, r);
      }
    };
    auto addresses = [&](std::vector<Record>& into) {
      pick(rr::a, reg.host, into);
      pick(rr::aaaa, reg.host, into);
    };
    // The additionals spare the asker follow-up queries: one reply carries the pointer, the
    // service data and the host addresses.
    if (q.name == reg.type && is_question_for(q, rr::ptr)) {
      pick(rr::ptr, reg.type, answers);
      pick(rr::srv, reg.full, additionals);
      pick(rr::txt, reg.full, additionals);
      addresses(additionals);
    }
    if (q.name == services_name() && is_question_for(q, rr::ptr)) {
      // Two registrations of the same type produce the same pointer here, and it is answered once.
      pick(rr::ptr, services_name(), answers);
    }
    if (q.name == reg.full) {
      // These tests are independent, so a question for any type gets both the service and the text
      // record.
      if (is_question_for(q, rr::srv)) {
        pick(rr::srv, reg.full, answers);
        addresses(additionals);
      }
      if (is_question_for(q, rr::txt)) pick(rr::txt, reg.full, answers);
    }
    if (q.name == reg.host) {
      if (is_question_for(q, rr::a)) pick(rr::a, reg.host, answers);
      if (is_question_for(q, rr::aaaa)) pick(rr::aaaa, reg.host, answers);
    }
  }
}

void Engine::handle_query(const dns::Message& msg, const Endpoint& from, TimePoint now,
                          Output& out) {
  if (registrations_.empty()) return;
  std::vector<Record> answers;
  std::vector<Record> additionals;
  for (const auto& q : msg.questions) answer_question(q, answers, additionals);
  // Known-answer suppression: the asker holds these with at least half their lifetime left.
  std::erase_if(answers, [&](const Record& ours) {
    return std::any_of(msg.answers.begin(), msg.answers.end(), [&](const Record& known) {
      // With our TTL at 4500, a known answer with 2250 seconds left suppresses the record and one
      // with 2249 does not.
      return same_record(known, ours) && known.ttl >= ours.ttl / 2;
    });
  });
  // Additional records alone are not worth a reply, so a query whose answers are all known stays
  // silent.
  if (answers.empty()) return;
  std::erase_if(additionals, [&](const Record& r) {
    return std::any_of(answers.begin(), answers.end(),
                       [&](const Record& a) { return same_record(a, r); });
  });

  dns::Message reply;
  reply.flags = dns::flag_response | dns::flag_authoritative;
  reply.answers = std::move(answers);
  reply.additionals = std::move(additionals);
  if (from.port != mdns_port_) {
    // A plain DNS resolver asking: answer it directly, in the form it expects.
    reply.id = msg.id;
    reply.questions = msg.questions;
    for (auto* section : {&reply.answers, &reply.additionals}) {
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, legacy_ttl_cap);
        // The flush bit occupies the top bit of the class field, and a plain resolver would read
        // the result as an unknown class.
        r.cache_flush = false;
      }
    }
    send(reply, out, from);
    return;
  }
  // Unique records have this host as their one source, so no other responder is expected to answer
  // and the reply can leave without delay.
  const bool shared = std::any_of(reply.answers.begin(), reply.answers.end(),
                                  [](const Record& r) { return !r.cache_flush; });
  if (!shared) {
    send(reply, out);
    return;
  }
  // Answers holding shared records wait a little so that responders do not collide;
  // answers that come due meanwhile join the one waiting, which also bounds the queue.
  if (!scheduled_.empty()) {
    // The waiting reply keeps its due time, so a stream of queries cannot push it back. As a new
    // entry is added just when the queue is empty, it holds at most one.
    auto& waiting = scheduled_.back().message;
    for (auto& r : reply.answers) push_unique(waiting.answers, std::move(r));
    for (auto& r : reply.additionals) push_unique(waiting.additionals, std::move(r));
    // A record that was additional in the waiting reply may have arrived as an answer in the new
    // one, and must not appear twice.
    std::erase_if(waiting.additionals, [&](const Record& r) {
      return std::any_of(waiting.answers.begin(), waiting.answers.end(),
                         [&](const Record& a) { return same_record(a, r); });
    });
    return;
  }
  scheduled_.push_back(
      {now + jitter(timing_.response_delay_min, timing_.response_delay_max), std::move(reply)});
}

// Stores, renews or winds down one record. It does not check whether a browse needs the record;
// handle_response does that beforehand.
void Engine::cache_record(const Record& rec, TimePoint now) {
  // The data is part of the key, so records of the same name and type with different data, such as
  // several pointers of one type, live side by side.
  CacheKey key{rec.name.key(), rec.type, rdata_key(rec.data)};
  auto it = cache_.find(key);
  // A lifetime with the top bit set counts as zero (RFC 2181).
  if (rec.ttl == 0 || rec.ttl > 0x7FFFFFFFu) {
    // A goodbye for an unknown record is ignored, and a repeated one changes nothing. The record
    // stays for the grace period, so that a fresh copy can revive it; min keeps this from
    // lengthening a shorter life.
    if (it != cache_.end() && !it->second.goodbye) {
      it->second.goodbye = true;
      it->second.expires = std::min(it->second.expires, now + timing_.goodbye_grace);
    }
    return;
  }
  if (rec.cache_flush) {
    // A unique record replaces older data of the same name and type.
    for (auto o = cache_.lower_bound({std::get<0>(key), rec.type, std::string()});
         o != cache_.end() && std::get<0>(o->first) == std::get<0>(key) &&
         std::get<1>(o->first) == rec.type;
         ++o) {
      // Records younger than a second are spared, because a set can arrive piece by piece. Of two
      // address records in one packet, the second finds the first with an age of 0 and leaves it
      // alone.
      if (o->first != key && o->second.received + flush_age <= now) {
        o->second.goodbye = true;
        o->second.expires = std::min(o->second.expires, now + flush_age);
      }
    }
  }
  if (it == cache_.end()) {
    // The limit stops new entries only; known records are still renewed when the cache is full.
    if (cache_.size() >= limits_.max_cache_records) {
      spdlog::debug("mdns: cache full, record dropped");
      return;
    }
    it = cache_.emplace(key, CacheEntry{}).first;
  }
  CacheEntry& e = it->second;
  e.record = rec;
  e.received = now;
  e.expires = now + std::chrono::seconds(rec.ttl);
  // A renewed record starts its refresh schedule afresh, and clearing goodbye brings back one that
  // was being withdrawn or replaced.
  e.refresh_step = 0;
  e.goodbye = false;
}

void Engine::handle_response(const dns::Message& msg, TimePoint now) {
  if (browses_.empty()) return;
  std::vector<const Record*> records;
  for (const auto* section : {&msg.answers, &msg.additionals}) {
    for (const auto& r : *section) {
      if (r.rclass == dns::class_in) records.push_back(&r);
    }
  }
  // Pointers first, then service data, then the addresses of the hosts the
  // service data names, so one packet can bring an instance all the way.
  for (const Record* r : records) {
    if (r->type != rr::ptr || !browses_.contains(r->name.key())) continue;
    // reconcile reads the first label of a cached target as the instance name, so pointers to
    // names outside the type are refused here.
    if (std::get<dns::PtrData>(r->data).target.is_child_of(r->name)) cache_record(*r, now);
  }
  for (const Record* r : records) {
    if (r->type != rr::srv && r->type != rr::txt) continue;
    // The browsed type is enough; no pointer is required, so service data that arrives ahead of
    // its pointer is kept.
    if (r->name.labels.size() >= 2 && browses_.contains(parent_of(r->name).key())) {
      cache_record(*r, now);
    }
  }
  // Taken from the whole cache after the pass above, so it covers hosts named in this packet and
  // in earlier ones. Addresses that come before their service record are dropped, and send_queries
  // asks for them later.
  std::set<std::string> targets;
  for (const auto& [k, e] : cache_) {
    if (auto* srv = std::get_if<dns::SrvData>(&e.record.data)) targets.insert(srv->target.key());
  }
  for (const Record* r : records) {
    if ((r->type == rr::a || r->type == rr::aaaa) && targets.contains(r->name.key())) {
      cache_record(*r, now);
    }
  }
}

// Walks the run of keys with this name and type, which starts at the empty data key because that
// sorts first. Entries marked goodbye are included, so callers must skip them where it matters.
// The pointers hold until the entry is erased.
std::vector<const Engine::CacheEntry*> Engine::cached(const Name& name, std::uint16_t type) const {
  std::vector<const CacheEntry*> out;
  const std::string nk = name.key();
  for (auto it = cache_.lower_bound({nk, type, std::string()});
       it != cache_.end() && std::get<0>(it->first) == nk && std::get<1>(it->first) == type; ++it) {
    out.push_back(&it->second);
  }
  return out;
}

std::optional<ResolvedService> Engine::resolve(const Browse& b, const Instance& inst) const {
  // Records that were withdrawn or replaced are only waiting out their grace period.
  const CacheEntry* srv_entry = nullptr;
  for (const auto* e : cached(inst.full, rr::srv)) {
    if (e->goodbye) continue;
    const auto& d = std::get<dns::SrvData>(e->record.data);
    if (!srv_entry) {
      srv_entry = e;
      continue;
    }
    const auto& best = std::get<dns::SrvData>(srv_entry->record.data);
    // The lowest priority number wins, and between equals the record received last: priority 0
    // beats 10 even if the latter is newer. The weight plays no part.
    if (d.priority < best.priority ||
        (d.priority == best.priority && e->received > srv_entry->received)) {
      srv_entry = e;
    }
  }
  if (!srv_entry) return std::nullopt;
  const auto* srv = &std::get<dns::SrvData>(srv_entry->record.data);
  ResolvedService rs;
  for (const auto* e : cached(srv->target, rr::a)) {
    if (e->goodbye) continue;
    rs.addresses.emplace_back(
        boost::asio::ip::address_v4(std::get<dns::AData>(e->record.data).address));
  }
  for (const auto* e : cached(srv->target, rr::aaaa)) {
    if (e->goodbye) continue;
    rs.addresses.emplace_back(
        boost::asio::ip::address_v6(std::get<dns::AaaaData>(e->record.data).address));
  }
  // An instance counts as resolved with a service record and at least one address; the text record
  // is optional.
  if (rs.addresses.empty()) return std::nullopt;
  // A fixed order without duplicates keeps reconcile from reporting a change when the same
  // addresses turn up in another sequence.
  std::sort(rs.addresses.begin(), rs.addresses.end());
  rs.addresses.erase(std::unique(rs.addresses.begin(), rs.addresses.end()), rs.addresses.end());
  rs.full_name = inst.full_text;
  rs.instance_name = inst.instance_name;
  rs.service_type = b.type_text;
  rs.host_name = srv->target.to_text();
  rs.port = srv->port;
  for (const auto* e : cached(inst.full, rr::txt)) {
    if (e->goodbye) continue;
    rs.txt = txt_properties(std::get<dns::TxtData>(e->record.data).strings);
    break;
  }
  return rs;
}

// Brings the instances of every browse in line with the cache and reports the changes.
void Engine::reconcile(TimePoint now, Output& out) {
  // Expired records go first, so the steps below see current data. The cache is not changed after
  // this, which keeps the name pointers in live valid.
  std::erase_if(cache_, [&](const auto& kv) { return kv.second.expires <= now; });
  for (auto& [key, b] : browses_) {
    std::map<std::string, const Name*> live;
    // Pointers marked goodbye still count as live until they expire. If the service is announced
    // again within the grace period, subscribers see no removal.
    for (const auto* e : cached(b.type, rr::ptr)) {
      const Name& target = std::get<dns::PtrData>(e->record.data).target;
      live.emplace(target.key(), &target);
    }
    for (auto it = b.instances.begin(); it != b.instances.end();) {
      if (live.contains(it->first)) {
        ++it;
        continue;
      }
      // Removals come before additions, which also frees room under max_instances for new ones.
      emit(b, Removed{b.type_text, it->second.full_text}, out);
      it = b.instances.erase(it);
    }
    for (const auto& [ik, target] : live) {
      if (b.instances.contains(ik)) continue;
      // What does not fit is not remembered; the next reconcile rebuilds live and tries again.
      if (b.instances.size() >= limits_.max_instances) {
        spdlog::debug("mdns: too many instances of {}", b.type_text);
        break;
      }
      Instance inst;
      inst.full = *target;
      inst.instance_name = target->labels.front();
      inst.full_text = inst.instance_name + "." + b.type_text;
      // Due at once, so in on_timer the send_queries call that follows asks for the details in the
      // same tick.
      inst.resolve_next = now;
      inst.resolve_gap = timing_.query_interval_first;
      emit(b, ServiceFound{b.type_text, inst.full_text}, out);
      b.instances.emplace(ik, std::move(inst));
    }
    for (auto& [ik, inst] : b.instances) {
      auto rs = resolve(b, inst);
      // Compares with the previous result, so a renewal with equal data stays quiet.
      if (rs && rs != inst.resolved) emit(b, Resolved{*rs}, out);
      // Losing the details raises no event, but the search restarts at the shortest interval. As
      // resolved becomes empty below, the next success is reported even if it equals the old one.
      if (!rs && inst.resolved) {
        inst.resolve_next = now;
        inst.resolve_gap = timing_.query_interval_first;
      }
      inst.resolved = std::move(rs);
    }
  }
}

// ---- timers ----

void Engine::send_queries(TimePoint now, Output& out) {
  std::vector<dns::Question> questions;
  auto ask = [&](const Name& name, std::uint16_t type) {
    for (const auto& q : questions) {
      if (q.type == type && q.name == name) return;
    }
    questions.push_back(dns::Question{name, type, dns::class_in, false});
  };
  std::vector<const Browse*> asked_types;
  for (auto& [key, b] : browses_) {
    if (b.next_query <= now) {
      ask(b.type, rr::ptr);
      // The gap doubles up to its maximum: with a first interval of 1 s and a high enough maximum,
      // queries go out at 0, 1, 3 and 7 s.
      b.next_query = now + b.query_gap;
      b.query_gap = std::min<Clock::duration>(b.query_gap * 2, timing_.query_interval_max);
    }
    for (auto& [ik, inst] : b.instances) {
      if (inst.resolved || inst.resolve_next > now) continue;
      const auto srvs = cached(inst.full, rr::srv);
      // Addresses can be asked for once a service record names the host, so an instance may need
      // two rounds.
      if (srvs.empty()) {
        ask(inst.full, rr::srv);
        ask(inst.full, rr::txt);
      } else {
        for (const auto* e : srvs) {
          ask(std::get<dns::SrvData>(e->record.data).target, rr::a);
          ask(std::get<dns::SrvData>(e->record.data).target, rr::aaaa);
        }
      }
      inst.resolve_next = now + inst.resolve_gap;
      inst.resolve_gap =
          std::min<Clock::duration>(inst.resolve_gap * 2, timing_.resolve_interval_max);
    }
  }
  // Records still in use are asked for again at 80, 85, 90 and 95 % of their lifetime.
  for (auto& [key, e] : cache_) {
    if (e.goodbye || e.refresh_step >= 4) continue;
    const auto life = e.expires - e.received;
    if (e.received + life / 100 * (80 + 5 * e.refresh_step) > now) continue;
    // Steps over the marks already passed, so a late tick asks once. With a lifetime of 120 s the
    // marks are 96, 102, 108 and 114 s; a first tick at 110 s sets the step to 3. Dividing before
    // multiplying keeps the tick count from overflowing.
    while (e.refresh_step < 4 && e.received + life / 100 * (80 + 5 * e.refresh_step) <= now) {
      ++e.refresh_step;
    }
    ask(e.record.name, e.record.type);
  }
  if (questions.empty()) return;

  dns::Message m;
  m.questions = std::move(questions);
  // Known answers: pointers this daemon holds with more than half their lifetime left.
  for (const auto& q : m.questions) {
    if (q.type != rr::ptr) continue;
    for (const auto* e : cached(q.name, rr::ptr)) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(e->expires - now);
      // Strictly more than half: of a TTL of 4500, 2251 seconds left are listed and 2250 are not.
      if (e->goodbye || left.count() * 2 <= e->record.ttl) continue;
      Record r = e->record;
      // Responders compare this value with half their own TTL, so it has to be the time left and
      // not the original lifetime.
      r.ttl = static_cast<std::uint32_t>(left.count());
      r.cache_flush = false;
      m.answers.push_back(std::move(r));
    }
  }
  auto bytes = dns::encode(m);
  while (bytes.size() > max_query_size && !m.answers.empty()) {
    // Halves the known answers until the query fits, for example 40, 20, 10. Leaving some out
    // costs just a repeated answer. One entry becomes zero, so the loop ends.
    m.answers.resize(m.answers.size() / 2);
    bytes = dns::encode(m);
  }
  out.datagrams.push_back(Datagram{std::move(bytes), std::nullopt});
}

// May be called early or late: each part checks its own due time. Delayed replies and
// announcements go out first, then the cache is settled, then queries are sent.
void Engine::on_timer(TimePoint now, Output& out) {
  for (auto it = scheduled_.begin(); it != scheduled_.end();) {
    if (it->at > now) {
      ++it;
      continue;
    }
    send(it->message, out);
    it = scheduled_.erase(it);
  }
  for (auto& [key, reg] : registrations_) {
    if (reg.announcements_left == 0 || reg.next_announce > now) continue;
    send(announcement(reg), out);
    --reg.announcements_left;
    reg.next_announce = now + reg.announce_gap;
    // Doubling spreads the announcements: three of them with an interval of 1 s go out at 0, 1 and
    // 3 s.
    reg.announce_gap *= 2;
  }
  // Must precede send_queries, so that expired records are not refreshed and newly found instances
  // are asked about at once.
  reconcile(now, out);
  send_queries(now, out);
}

// Has to mirror the conditions in on_timer, reconcile and send_queries. A time left out here would
// make work late, and one that on_timer does not move on would wake the caller over and over.
// Empty means that nothing is pending.
std::optional<TimePoint> Engine::next_deadline() const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& s : scheduled_) consider(s.at);
  for (const auto& [k, reg] : registrations_) {
    if (reg.announcements_left > 0) consider(reg.next_announce);
  }
  for (const auto& [k, b] : browses_) {
    consider(b.next_query);
    for (const auto& [ik, inst] : b.instances) {
      if (!inst.resolved) consider(inst.resolve_next);
    }
  }
  for (const auto& [k, e] : cache_) {
    // Applies to goodbye entries too, since their expiry is what leads to the Removed event.
    consider(e.expires);
    if (!e.goodbye && e.refresh_step < 4) {
      // The same formula as in send_queries; the two must change together.
      consider(e.received + (e.expires - e.received) / 100 * (80 + 5 * e.refresh_step));
    }
  }
  return next;
}

}  // namespace parlaneo::mdns
