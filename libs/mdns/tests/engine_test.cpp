// The protocol engine on a simulated link and clock: announcements, answers,
// browsing, resolution, goodbyes and expiry, without sockets.
#include "engine.h"

#include <gtest/gtest.h>

#include <deque>

namespace parlaneo::mdns {
namespace {

using namespace std::chrono_literals;
using dns::Name;
using dns::Record;
namespace rr = dns::rr;

// Port 5353 as source is what makes the engine take the sender for a multicast peer; tests of
// plain resolvers use another port.
const Endpoint mdns_peer{boost::asio::ip::make_address("192.0.2.1"), 5353};
constexpr auto type_text = "_tessaro._tcp.local.";

// Services made without a host argument share one host name and address, which the tests about
// shared records depend on.
ServiceInfo service(std::string instance, std::uint16_t port, std::string host = "pl-0a.local.") {
  ServiceInfo s;
  s.service_type = type_text;
  s.instance_name = std::move(instance);
  s.host_name = std::move(host);
  s.addresses = {boost::asio::ip::make_address("10.0.0.5")};
  s.port = port;
  s.txt = {{"k", "v"}};
  return s;
}

// An engine with one registration whose announcements are over by `t`.
std::unique_ptr<Engine> quiet_engine(TimePoint t, const ServiceInfo& info) {
  // Fires the deadlines that fall before t and throws the output away, so a test sees only what
  // its own input causes. Deadlines at or after t stay pending.
  auto e = std::make_unique<Engine>(Limits{}, Timing{}, 5353, 1);
  Output o;
  EXPECT_TRUE(e->register_service(info, TimePoint{}, o));
  while (e->next_deadline() && *e->next_deadline() < t) e->on_timer(*e->next_deadline(), o);
  return e;
}

dns::Message decoded(const Datagram& d) {
  dns::Message m;
  EXPECT_EQ(dns::decode(d.bytes, Limits{}, m), dns::DecodeError::ok);
  return m;
}

// Known answers travel in the answer section of the query, where the asker lists what it already
// holds.
std::vector<std::uint8_t> query(std::vector<dns::Question> qs, std::vector<Record> known = {},
                                std::uint16_t id = 0) {
  dns::Message m;
  m.id = id;
  m.questions = std::move(qs);
  m.answers = std::move(known);
  return dns::encode(m);
}

dns::Question question(std::string name, std::uint16_t type) {
  return {Name::from_text(name), type, dns::class_in, false};
}

// Engines sharing one multicast link, driven by a simulated clock. Every
// multicast datagram reaches every attached engine, its sender included.
class Link {
 public:
  struct Node {
    Engine engine;
    // A detached node neither delivers nor receives datagrams, but its timers still run and its
    // output is still recorded.
    bool attached = true;
    std::vector<std::pair<SubscriptionId, BrowseEvent>> events;
    std::vector<SubscriptionId> closed;
    std::vector<dns::Message> sent;
  };

  Node& add(Timing timing = {}, Limits limits = {}) {
    // Nodes live behind pointers so that references handed out earlier stay valid when the vector
    // grows; tests keep them across later calls. The last engine argument differs per node.
    nodes_.push_back(std::make_unique<Node>(Node{Engine(limits, timing, 5353, 7 + nodes_.size())}));
    return *nodes_.back();
  }

  TimePoint now = TimePoint{} + 1000h;

  // Carries out an engine's output, then everything it causes.
  void carry(Node& from, Output out) {
    // A queue instead of recursion: outputs are handled in the order they arise, all at the same
    // simulated instant. The loop ends once no engine answers any more.
    std::deque<std::pair<Node*, Output>> work;
    work.emplace_back(&from, std::move(out));
    while (!work.empty()) {
      auto [node, o] = std::move(work.front());
      work.pop_front();
      node->events.insert(node->events.end(), o.events.begin(), o.events.end());
      node->closed.insert(node->closed.end(), o.closed.begin(), o.closed.end());
      for (const auto& d : o.datagrams) {
        // Recorded before the delivery checks, so sent also holds unicast datagrams and those of a
        // detached node.
        node->sent.push_back(decoded(d));
        if (!node->attached || d.unicast_to) continue;
        for (auto& n : nodes_) {
          if (!n->attached) continue;
          Output r;
          // Delivery includes the sender and uses one fixed address for all, so an engine can't
          // tell its own packets by their source.
          n->engine.on_datagram(d.bytes, mdns_peer, now, r);
          work.emplace_back(n.get(), std::move(r));
        }
      }
    }
  }

  // Fires one deadline per round and then looks at the nodes again, because the packets it causes
  // may set or move deadlines elsewhere. On a tie the node added first goes, since only a strictly
  // earlier time replaces the choice.
  void run_until(TimePoint end) {
    for (;;) {
      Node* next = nullptr;
      std::optional<TimePoint> at;
      for (auto& n : nodes_) {
        auto d = n->engine.next_deadline();
        if (d && *d <= end && (!at || *d < *at)) {
          at = d;
          next = n.get();
        }
      }
      if (!next) break;
      // A deadline may already lie in the past; the clock must not go back to it.
      now = std::max(now, *at);
      Output o;
      next->engine.on_timer(now, o);
      carry(*next, std::move(o));
    }
    // The clock reaches end even when the last deadline came sooner, so successive runs add up
    // exactly.
    now = end;
  }
  void run_for(Clock::duration d) { run_until(now + d); }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

template <class T>
std::vector<T> events_of(const Link::Node& n) {
  std::vector<T> out;
  for (const auto& [sub, ev] : n.events) {
    if (auto* e = std::get_if<T>(&ev)) out.push_back(*e);
  }
  return out;
}

std::vector<std::uint16_t> types_of(const std::vector<Record>& rs) {
  std::vector<std::uint16_t> out;
  for (const auto& r : rs) out.push_back(r.type);
  return out;
}

TEST(Engine, AnnouncesTwiceThenFallsSilent) {
  Link link;
  auto& a = link.add();
  Output o;
  ASSERT_TRUE(a.engine.register_service(service("dev-1", 4242), link.now, o));
  link.carry(a, std::move(o));
  // An hour is far beyond the announcements, so a third one or a periodic repeat would be counted.
  link.run_for(1h);
  ASSERT_EQ(a.sent.size(), 2u);
  for (const auto& m : a.sent) {
    EXPECT_TRUE(m.is_response());
    EXPECT_EQ(types_of(m.answers),
              (std::vector<std::uint16_t>{rr::ptr, rr::srv, rr::txt, rr::a, rr::ptr}));
    // The cache-flush bit tells receivers to replace what they hold for a name. Pointers are
    // shared between responders and must go without it, or one host would erase the others'
    // instances.
    for (const auto& r : m.answers) EXPECT_EQ(r.cache_flush, r.type != rr::ptr) << r.type;
  }
  const auto& srv = std::get<dns::SrvData>(a.sent[0].answers[1].data);
  EXPECT_EQ(srv.port, 4242);
  EXPECT_EQ(srv.target.to_text(), "pl-0a.local.");
  EXPECT_EQ(std::get<dns::TxtData>(a.sent[0].answers[2].data).strings,
            std::vector<std::string>{"k=v"});
}

TEST(Engine, RefusesBadRegistrations) {
  struct Case {
    const char* what;
    ServiceInfo info;
    ErrorCode expected;
  };
  // Starts from a valid description and spoils one field, so a case has one reason to fail.
  auto with = [](auto change) {
    ServiceInfo s = service("dev-1", 1);
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"empty instance", with([](auto& s) { s.instance_name = ""; }), ErrorCode::invalid_argument},
      {"instance over 63 bytes", with([](auto& s) { s.instance_name = std::string(64, 'x'); }),
       ErrorCode::invalid_argument},
      {"one-label type", with([](auto& s) { s.service_type = "local."; }),
       ErrorCode::invalid_argument},
      {"empty label in type", with([](auto& s) { s.service_type = "_t.._tcp.local."; }),
       ErrorCode::invalid_argument},
      {"empty host", with([](auto& s) { s.host_name = ""; }), ErrorCode::invalid_argument},
      {"no address", with([](auto& s) { s.addresses.clear(); }), ErrorCode::invalid_argument},
      {"zero TTL", with([](auto& s) { s.host_ttl = 0; }), ErrorCode::invalid_argument},
      {"TXT key with =", with([](auto& s) {
         // The first = in a TXT entry ends the key, so a key containing one could not be read
         // back.
         s.txt = {{"a=b", "c"}};
       }),
       ErrorCode::invalid_argument},
      {"TXT entry over 255", with([](auto& s) {
         // Key, = and value make 1 + 1 + 254 = 256 bytes, one more than a TXT string's length byte
         // can express.
         s.txt = {{"a", std::string(254, 'v')}};
       }),
       ErrorCode::invalid_argument},
      {"same name again, other case", with([](auto& s) { s.instance_name = "DEV-1"; }),
       ErrorCode::already_registered},
  };
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  // Registered first for the duplicate case. Several other cases carry the same name yet must give
  // invalid_argument, so the description is checked before the name is looked up.
  ASSERT_TRUE(e.register_service(service("dev-1", 1), TimePoint{}, o));
  for (const auto& c : cases) {
    auto r = e.register_service(c.info, TimePoint{}, o);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.expected) << c.what;
  }
  EXPECT_EQ(e.unregister("dev-2._tessaro._tcp.local.", TimePoint{}, o).error().code,
            ErrorCode::not_registered);
  EXPECT_EQ(e.stop_browse(type_text, TimePoint{}, o).error().code, ErrorCode::not_browsing);
  EXPECT_EQ(e.browse("local", 1, TimePoint{}, o).error().code, ErrorCode::invalid_argument);
}

TEST(Engine, AnswersQuestionsAboutWhatItRegistered) {
  struct Case {
    const char* what;
    dns::Question q;
    std::vector<std::uint16_t> answers;
    std::vector<std::uint16_t> additionals;
  };
  const std::vector<Case> cases = {
      {"browse", question(type_text, rr::ptr), {rr::ptr}, {rr::srv, rr::txt, rr::a}},
      {"browse in capitals",
       question("_TESSARO._tcp.LOCAL.", rr::ptr),
       {rr::ptr},
       {rr::srv, rr::txt, rr::a}},
      {"service", question("dev-1._tessaro._tcp.local.", rr::srv), {rr::srv}, {rr::a}},
      {"text", question("dev-1._tessaro._tcp.local.", rr::txt), {rr::txt}, {}},
      {"any on the instance",
       question("dev-1._tessaro._tcp.local.", rr::any),
       {rr::srv, rr::txt},
       {rr::a}},
      {"address", question("pl-0a.local.", rr::a), {rr::a}, {}},
      {"service types", question("_services._dns-sd._udp.local.", rr::ptr), {rr::ptr}, {}},
      {"IPv6 address it lacks", question("pl-0a.local.", rr::aaaa), {}, {}},
      {"other instance", question("dev-2._tessaro._tcp.local.", rr::srv), {}, {}},
      {"other type", question("_http._tcp.local.", rr::ptr), {}, {}},
  };
  for (const auto& c : cases) {
    auto e = quiet_engine(TimePoint{} + 10s, service("dev-1", 4242));
    Output r;
    // Immediate and delayed answers both land in r, so the count below covers either kind.
    e->on_datagram(query({c.q}), mdns_peer, TimePoint{} + 10s, r);
    e->on_timer(TimePoint{} + 10s + 200ms, r);  // delayed answers are due by now
    // With nothing to answer, the engine must stay silent rather than send an empty response.
    if (c.answers.empty()) {
      EXPECT_TRUE(r.datagrams.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.datagrams.size(), 1u) << c.what;
    const auto m = decoded(r.datagrams[0]);
    EXPECT_TRUE(m.is_response()) << c.what;
    EXPECT_FALSE(r.datagrams[0].unicast_to) << c.what;
    EXPECT_EQ(types_of(m.answers), c.answers) << c.what;
    // Additionals spare the asker further queries: a browse answer brings SRV, TXT and address
    // along, while an address answer needs none.
    EXPECT_EQ(types_of(m.additionals), c.additionals) << c.what;
  }
}

TEST(Engine, DelaysSharedAnswersButNotUniqueOnes) {
  const TimePoint t = TimePoint{} + 10s;
  auto e = quiet_engine(t, service("dev-1", 4242));
  Output unique;
  // Only this host owns the address, so no other responder can collide and the answer goes out at
  // once.
  e->on_datagram(query({question("pl-0a.local.", rr::a)}), mdns_peer, t, unique);
  EXPECT_EQ(unique.datagrams.size(), 1u);
  Output shared;
  e->on_datagram(query({question(type_text, rr::ptr)}), mdns_peer, t, shared);
  EXPECT_TRUE(shared.datagrams.empty());
  ASSERT_TRUE(e->next_deadline());
  // Several hosts may answer a pointer question at the same moment, so the reply waits between 20
  // and 120 ms to spread them out.
  EXPECT_GE(*e->next_deadline(), t + 20ms);
  EXPECT_LE(*e->next_deadline(), t + 120ms);
  e->on_timer(*e->next_deadline(), shared);
  EXPECT_EQ(shared.datagrams.size(), 1u);
}

TEST(Engine, MergesSharedAnswersWhileOneWaits) {
  const TimePoint t = TimePoint{} + 10s;
  auto e = quiet_engine(t, service("dev-1", 4242));
  Output o;
  ASSERT_TRUE(e->register_service(service("dev-2", 4243), TimePoint{}, o));
  while (e->next_deadline() && *e->next_deadline() < t) e->on_timer(*e->next_deadline(), o);
  Output r;
  // Two hundred queries at one instant, all for shared records, so nothing may be sent until the
  // delay is over.
  for (int i = 0; i < 100; ++i) {
    e->on_datagram(query({question(type_text, rr::ptr)}), mdns_peer, t, r);
    e->on_datagram(query({question("_services._dns-sd._udp.local.", rr::ptr)}), mdns_peer, t, r);
  }
  EXPECT_TRUE(r.datagrams.empty());
  e->on_timer(t + 200ms, r);
  ASSERT_EQ(r.datagrams.size(), 1u);
  const auto m = decoded(r.datagrams[0]);
  // Three records despite the repeats: a pointer for each of the two instances and one for the
  // service type.
  EXPECT_EQ(types_of(m.answers), (std::vector<std::uint16_t>{rr::ptr, rr::ptr, rr::ptr}));
  // The waiting answer is gone after sending; a leftover deadline would mean more work is still
  // pending.
  EXPECT_FALSE(e->next_deadline());
}

TEST(Engine, SuppressesAnswersTheAskerKnows) {
  struct Case {
    const char* what;
    // Half of the record's 4500 s lifetime is the boundary: 2250 still suppresses the answer, 2249
    // does not, because the asker will soon need a fresh copy. The target has to match too, or
    // knowing dev-9 would hide dev-1.
    std::uint32_t known_ttl;
    std::string known_target;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"known with full lifetime", 4500, "dev-1._tessaro._tcp.local.", false},
      {"known with half lifetime", 2250, "dev-1._tessaro._tcp.local.", false},
      {"known but nearly expired", 2249, "dev-1._tessaro._tcp.local.", true},
      {"another instance known", 4500, "dev-9._tessaro._tcp.local.", true},
  };
  for (const auto& c : cases) {
    auto e = quiet_engine(TimePoint{} + 10s, service("dev-1", 4242));
    Record known;
    known.name = Name::from_text(type_text);
    known.type = rr::ptr;
    known.ttl = c.known_ttl;
    known.data = dns::PtrData{Name::from_text(c.known_target)};
    Output r;
    e->on_datagram(query({question(type_text, rr::ptr)}, {known}), mdns_peer, TimePoint{} + 10s, r);
    e->on_timer(TimePoint{} + 10s + 200ms, r);
    EXPECT_EQ(r.datagrams.size(), c.answered ? 1u : 0u) << c.what;
  }
}

TEST(Engine, AnswersPlainResolversDirectly) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.register_service(service("dev-1", 4242), TimePoint{}, o));
  // A source port other than 5353 marks an ordinary DNS client, which gets its reply straight back
  // at that address and port.
  const Endpoint resolver{boost::asio::ip::make_address("192.0.2.9"), 40000};
  Output r;
  e.on_datagram(query({question("pl-0a.local.", rr::a)}, {}, 0xBEEF), resolver, TimePoint{} + 10s,
                r);
  ASSERT_EQ(r.datagrams.size(), 1u);
  ASSERT_TRUE(r.datagrams[0].unicast_to);
  EXPECT_EQ(r.datagrams[0].unicast_to->port, 40000);
  const auto m = decoded(r.datagrams[0]);
  // An ordinary client matches replies by id and question, so both have to be repeated.
  EXPECT_EQ(m.id, 0xBEEF);
  ASSERT_EQ(m.questions.size(), 1u);
  ASSERT_EQ(m.answers.size(), 1u);
  // Such a client hears no goodbyes or updates, so it may keep the record for 10 s at most.
  EXPECT_LE(m.answers[0].ttl, 10u);
  // The flush bit shares the class field and would look like an unknown class to ordinary DNS.
  EXPECT_FALSE(m.answers[0].cache_flush);
}

TEST(Engine, TwoEnginesFindEachOther) {
  Link link;
  auto& a = link.add();
  auto& b = link.add();
  Output o;
  ASSERT_TRUE(a.engine.browse(type_text, 1, link.now, o));
  link.carry(a, std::move(o));
  o = {};
  ASSERT_TRUE(b.engine.register_service(service("dev-b", 5000), link.now, o));
  link.carry(b, std::move(o));
  link.run_for(5s);

  const auto found = events_of<ServiceFound>(a);
  // Announcements are repeated, yet one instance gives one find and one resolution.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].full_name, "dev-b._tessaro._tcp.local.");
  const auto resolved = events_of<Resolved>(a);
  ASSERT_EQ(resolved.size(), 1u);
  const ResolvedService& s = resolved[0].service;
  EXPECT_EQ(s.full_name, "dev-b._tessaro._tcp.local.");
  EXPECT_EQ(s.instance_name, "dev-b");
  EXPECT_EQ(s.service_type, type_text);
  EXPECT_EQ(s.host_name, "pl-0a.local.");
  EXPECT_EQ(s.addresses, std::vector{boost::asio::ip::make_address("10.0.0.5")});
  EXPECT_EQ(s.port, 5000);
  EXPECT_EQ(s.txt, (TxtProperties{{"k", "v"}}));
  ASSERT_FALSE(events_of<SearchStarted>(a).empty());
  EXPECT_TRUE(std::holds_alternative<SearchStarted>(a.events.front().second));
}

TEST(Engine, BrowseStartedLaterAsksAndIsAnswered) {
  Link link;
  auto& a = link.add();
  auto& b = link.add();
  Output o;
  ASSERT_TRUE(b.engine.register_service(service("dev-b", 5000), link.now, o));
  link.carry(b, std::move(o));
  link.run_for(1h);  // announcements are long over
  o = {};
  ASSERT_TRUE(a.engine.browse(type_text, 1, link.now, o));
  link.carry(a, std::move(o));
  // b has nothing left to announce, so the result can only come from a's question and b's answer.
  link.run_for(2s);
  EXPECT_EQ(events_of<Resolved>(a).size(), 1u);
}

TEST(Engine, ReportsRemovalOnGoodbyeAndOnExpiry) {
  struct Case {
    const char* what;
    bool goodbye;  // else the peer just goes silent
  };
  for (const Case c : {Case{"goodbye", true}, Case{"expiry", false}}) {
    Link link;
    auto& a = link.add();
    auto& b = link.add();
    Output o;
    ASSERT_TRUE(a.engine.browse(type_text, 1, link.now, o));
    link.carry(a, std::move(o));
    ServiceInfo info = service("dev-b", 5000);
    // Lifetimes of 10 and 20 s let the records of a silent peer run out within the minute
    // simulated below.
    info.host_ttl = 10;
    info.other_ttl = 20;
    o = {};
    ASSERT_TRUE(b.engine.register_service(info, link.now, o));
    link.carry(b, std::move(o));
    link.run_for(3s);
    ASSERT_EQ(events_of<Resolved>(a).size(), 1u) << c.what;
    if (c.goodbye) {
      o = {};
      ASSERT_TRUE(b.engine.unregister("dev-b._tessaro._tcp.local.", link.now, o));
      link.carry(b, std::move(o));
    } else {
      // Detaching cuts both directions: a's refresh questions get no answer, and no goodbye is
      // heard.
      b.attached = false;
    }
    link.run_for(1min);
    const auto removed = events_of<Removed>(a);
    // In the expiry case the records of the instance run out at different times, but the removal
    // is reported once.
    ASSERT_EQ(removed.size(), 1u) << c.what;
    EXPECT_EQ(removed[0].full_name, "dev-b._tessaro._tcp.local.");
    EXPECT_EQ(removed[0].service_type, type_text);
  }
}

TEST(Engine, RefreshesRecordsOfALivePeerBeforeTheyExpire) {
  Link link;
  auto& a = link.add();
  auto& b = link.add();
  Output o;
  ASSERT_TRUE(a.engine.browse(type_text, 1, link.now, o));
  link.carry(a, std::move(o));
  ServiceInfo info = service("dev-b", 5000);
  info.host_ttl = 10;
  info.other_ttl = 20;
  o = {};
  ASSERT_TRUE(b.engine.register_service(info, link.now, o));
  link.carry(b, std::move(o));
  // Ten minutes are 60 lifetimes of the 10 s records and 30 of the 20 s ones, so a must ask again
  // before they run out. Refreshed records with the same content must not be reported as a new
  // resolution.
  link.run_for(10min);  // many lifetimes
  EXPECT_TRUE(events_of<Removed>(a).empty());
  EXPECT_EQ(events_of<Resolved>(a).size(), 1u);
}

TEST(Engine, ReportsAgainWhenThePortChanges) {
  Link link;
  auto& a = link.add();
  auto& b = link.add();
  Output o;
  ASSERT_TRUE(a.engine.browse(type_text, 1, link.now, o));
  link.carry(a, std::move(o));
  o = {};
  ASSERT_TRUE(b.engine.register_service(service("dev-b", 5000), link.now, o));
  link.carry(b, std::move(o));
  link.run_for(5s);
  // The peer restarts on another port without a goodbye.
  auto& b2 = link.add();
  // The old engine is cut off first, or it would hear the new records and could still answer with
  // port 5000.
  b.attached = false;
  o = {};
  ASSERT_TRUE(b2.engine.register_service(service("dev-b", 6000), link.now, o));
  link.carry(b2, std::move(o));
  link.run_for(5s);
  const auto resolved = events_of<Resolved>(a);
  // The new SRV replaces the old one through its cache-flush bit, so the change appears as a
  // second Resolved with no removal between.
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[1].service.port, 6000);
  EXPECT_TRUE(events_of<Removed>(a).empty());
}

TEST(Engine, AsksForWhatIsMissing) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  TimePoint t = TimePoint{} + 1h;
  Output o;
  ASSERT_TRUE(e.browse(type_text, 1, t, o));
  auto respond = [&](Record r) {
    dns::Message m;
    m.flags = dns::flag_response | dns::flag_authoritative;
    m.answers.push_back(std::move(r));
    Output out;
    e.on_datagram(dns::encode(m), mdns_peer, t, out);
    return out;
  };
  // Jumps to the engine's next deadline and collects what it asks there. t is captured by
  // reference, so later responses arrive at the advanced time.
  auto next_questions = [&] {
    Output out;
    t = *e.next_deadline();
    e.on_timer(t, out);
    std::vector<std::pair<std::string, std::uint16_t>> qs;
    for (const auto& d : out.datagrams) {
      for (const auto& q : decoded(d).questions) qs.emplace_back(q.name.to_text(), q.type);
    }
    return qs;
  };
  using Qs = std::vector<std::pair<std::string, std::uint16_t>>;
  EXPECT_EQ(next_questions(), (Qs{{type_text, rr::ptr}}));

  Record ptr;
  ptr.name = Name::from_text(type_text);
  ptr.type = rr::ptr;
  ptr.ttl = 4500;
  ptr.data = dns::PtrData{Name::from_text("dev-x._tessaro._tcp.local.")};
  auto out = respond(ptr);
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ServiceFound>(out.events[0].second));
  // Knowing the instance name only, the engine asks for its SRV and TXT.
  EXPECT_EQ(next_questions(),
            (Qs{{"dev-x._tessaro._tcp.local.", rr::srv}, {"dev-x._tessaro._tcp.local.", rr::txt}}));

  Record srv;
  srv.name = Name::from_text("dev-x._tessaro._tcp.local.");
  srv.type = rr::srv;
  srv.ttl = 120;
  srv.cache_flush = true;
  srv.data = dns::SrvData{0, 0, 7000, Name::from_text("pl-x.local.")};
  // SRV gives port and host but no address yet, so nothing is reported.
  EXPECT_TRUE(respond(srv).events.empty());
  // The SRV target is now known, so both address types are asked for. The browse question is due
  // again in the same round.
  EXPECT_EQ(next_questions(),
            (Qs{{type_text, rr::ptr}, {"pl-x.local.", rr::a}, {"pl-x.local.", rr::aaaa}}));

  Record a;
  a.name = Name::from_text("pl-x.local.");
  a.type = rr::a;
  a.ttl = 120;
  a.data = dns::AData{{10, 1, 2, 3}};
  // One IPv4 address completes the service: neither TXT nor AAAA ever came, and the properties are
  // simply empty.
  out = respond(a);
  ASSERT_EQ(out.events.size(), 1u);
  const auto& rs = std::get<Resolved>(out.events[0].second).service;
  EXPECT_EQ(rs.port, 7000);
  EXPECT_TRUE(rs.txt.empty());
}

TEST(Engine, IgnoresRecordsNobodyBrowses) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.browse(type_text, 1, TimePoint{}, o));
  dns::Message m;
  m.flags = dns::flag_response;
  Record ptr;
  ptr.name = Name::from_text("_http._tcp.local.");
  ptr.type = rr::ptr;
  ptr.ttl = 4500;
  ptr.data = dns::PtrData{Name::from_text("web._http._tcp.local.")};
  m.answers.push_back(ptr);
  // A pointer under our type whose target lies elsewhere.
  ptr.name = Name::from_text(type_text);
  ptr.data = dns::PtrData{Name::from_text("dev-x.elsewhere.local.")};
  m.answers.push_back(ptr);
  Output out;
  e.on_datagram(dns::encode(m), mdns_peer, TimePoint{}, out);
  EXPECT_TRUE(out.events.empty());
}

TEST(Engine, IgnoresResponsesFromOtherPorts) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.browse(type_text, 1, TimePoint{}, o));
  dns::Message m;
  m.flags = dns::flag_response;
  Record ptr;
  ptr.name = Name::from_text(type_text);
  ptr.type = rr::ptr;
  ptr.ttl = 4500;
  ptr.data = dns::PtrData{Name::from_text("dev-x._tessaro._tcp.local.")};
  m.answers.push_back(ptr);
  Output out;
  // The same bytes are delivered twice with only the source port changed, so the port alone
  // decides whether the response counts.
  e.on_datagram(dns::encode(m), {mdns_peer.address, 40000}, TimePoint{}, out);
  EXPECT_TRUE(out.events.empty());
  e.on_datagram(dns::encode(m), mdns_peer, TimePoint{}, out);
  EXPECT_EQ(out.events.size(), 1u);
}

TEST(Engine, KeepsInstancesWithinTheLimit) {
  Limits limits;
  limits.max_instances = 3;
  Engine e(limits, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.browse(type_text, 1, TimePoint{}, o));
  dns::Message m;
  m.flags = dns::flag_response;
  for (int i = 0; i < 10; ++i) {
    Record ptr;
    ptr.name = Name::from_text(type_text);
    ptr.type = rr::ptr;
    ptr.ttl = 4500;
    ptr.data = dns::PtrData{Name::from_text("dev-" + std::to_string(i) + "._tessaro._tcp.local.")};
    m.answers.push_back(ptr);
  }
  Output out;
  e.on_datagram(dns::encode(m), mdns_peer, TimePoint{}, out);
  // Ten instances are offered and three reported. The other seven cause no event, so they do not
  // push out known ones with a removal.
  EXPECT_EQ(out.events.size(), 3u);
}

TEST(Engine, LateSubscriberLearnsKnownInstances) {
  Link link;
  auto& a = link.add();
  auto& b = link.add();
  Output o;
  ASSERT_TRUE(a.engine.browse(type_text, 1, link.now, o));
  link.carry(a, std::move(o));
  o = {};
  ASSERT_TRUE(b.engine.register_service(service("dev-b", 5000), link.now, o));
  link.carry(b, std::move(o));
  link.run_for(5s);
  Output late;
  ASSERT_TRUE(a.engine.browse(type_text, 2, link.now, late));
  // Everything here comes from what the engine already holds: the events are in the output of
  // browse itself, with no packet exchanged. The first subscriber gets nothing again.
  ASSERT_EQ(late.events.size(), 3u);
  for (const auto& [sub, ev] : late.events) EXPECT_EQ(sub, 2u);
  EXPECT_TRUE(std::holds_alternative<SearchStarted>(late.events[0].second));
  EXPECT_TRUE(std::holds_alternative<ServiceFound>(late.events[1].second));
  EXPECT_TRUE(std::holds_alternative<Resolved>(late.events[2].second));
}

TEST(Engine, StopBrowseEndsEverySubscriptionOfTheType) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.browse(type_text, 1, TimePoint{}, o));
  // Written without the final dot, and stopped below in capitals: the spellings name one type.
  ASSERT_TRUE(e.browse("_tessaro._tcp.local", 2, TimePoint{}, o));
  Output out;
  ASSERT_TRUE(e.stop_browse("_TESSARO._tcp.local.", TimePoint{}, out));
  ASSERT_EQ(out.events.size(), 2u);
  for (const auto& [sub, ev] : out.events) EXPECT_TRUE(std::holds_alternative<SearchStopped>(ev));
  EXPECT_EQ(out.closed, (std::vector<SubscriptionId>{1, 2}));
  EXPECT_FALSE(e.next_deadline()) << "no more queries";
}

TEST(Engine, LastUnsubscribeEndsTheBrowse) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.browse(type_text, 1, TimePoint{}, o));
  ASSERT_TRUE(e.browse(type_text, 2, TimePoint{}, o));
  Output out;
  e.unsubscribe(1, TimePoint{}, out);
  EXPECT_TRUE(e.next_deadline()) << "one subscriber is left";
  e.unsubscribe(2, TimePoint{}, out);
  EXPECT_FALSE(e.next_deadline());
  // Leaving by unsubscribe closes the subscription without SearchStopped, unlike stop_browse.
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(out.closed, (std::vector<SubscriptionId>{1, 2}));
  // The type is forgotten with its last subscriber, so there is nothing to stop.
  EXPECT_EQ(e.stop_browse(type_text, TimePoint{}, out).error().code, ErrorCode::not_browsing);
}

TEST(Engine, ShutdownSaysGoodbyeForEveryRegistration) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.register_service(service("dev-1", 1), TimePoint{}, o));
  ASSERT_TRUE(e.register_service(service("dev-2", 2), TimePoint{}, o));
  ASSERT_TRUE(e.browse(type_text, 9, TimePoint{}, o));
  Output out;
  e.shutdown(TimePoint{}, out);
  // The goodbyes of both registrations go into one packet, which lets shared records appear once.
  ASSERT_EQ(out.datagrams.size(), 1u);
  const auto m = decoded(out.datagrams[0]);
  // Two pointers, two SRV, two TXT, the shared address and the service-type pointer, once each.
  EXPECT_EQ(m.answers.size(), 8u);
  // A lifetime of zero is the goodbye: it tells caches to drop the record.
  for (const auto& r : m.answers) EXPECT_EQ(r.ttl, 0u);
  EXPECT_EQ(out.closed, std::vector<SubscriptionId>{9});
  EXPECT_FALSE(e.next_deadline());
}

TEST(Engine, UnregisterKeepsWhatOtherRegistrationsShare) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.register_service(service("dev-1", 1), TimePoint{}, o));
  ASSERT_TRUE(e.register_service(service("dev-2", 2), TimePoint{}, o));
  Output out;
  ASSERT_TRUE(e.unregister("dev-1._tessaro._tcp.local.", TimePoint{}, out));
  ASSERT_EQ(out.datagrams.size(), 1u);
  // The address and the service-type pointer are left out because dev-2 still needs them; a
  // goodbye for them would make peers drop them.
  EXPECT_EQ(types_of(decoded(out.datagrams[0]).answers),
            (std::vector<std::uint16_t>{rr::ptr, rr::srv, rr::txt}));
  // The host still answers for the other registration.
  Output r;
  e.on_datagram(query({question("pl-0a.local.", rr::a)}), mdns_peer, TimePoint{} + 10s, r);
  EXPECT_EQ(r.datagrams.size(), 1u);
}

TEST(Engine, DropsUnreadablePackets) {
  Engine e(Limits{}, Timing{}, 5353, 1);
  Output o;
  ASSERT_TRUE(e.register_service(service("dev-1", 1), TimePoint{}, o));
  // Intact, this question is answered at once, as DelaysSharedAnswersButNotUniqueOnes shows, so
  // the silence is due to the missing byte.
  auto bytes = query({question("pl-0a.local.", rr::a)});
  bytes.pop_back();
  Output r;
  e.on_datagram(bytes, mdns_peer, TimePoint{} + 10s, r);
  EXPECT_TRUE(r.datagrams.empty());
}

}  // namespace
}  // namespace parlaneo::mdns
