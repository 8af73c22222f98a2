// The daemon over real sockets, each test in a network namespace of its own with
// multicast on loopback; also against python3-zeroconf as an independent peer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <parlaneo/mdns/daemon.h>
#include <set>

#include "dns_message.h"
#include "netns.h"

namespace parlaneo::mdns {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr auto type_text = "_tessaro._tcp.local.";
const auto loopback = asio::ip::make_address_v4("127.0.0.1");

class DaemonTest : public ::testing::Test {
 protected:
  // Runs before a test body creates a daemon, so its sockets open inside the private namespace. A
  // value from enter_private_netns is the reason it failed; skipping here also keeps the test body
  // from running.
  void SetUp() override {
    if (auto why = test::enter_private_netns()) {
      GTEST_SKIP() << "no private network namespace, multicast tests skipped: " << *why;
    }
  }

  static Daemon make_daemon() {
    Options o;
    // Multicast is confined to loopback, the one link that daemons, hand-made sockets and the
    // Python peer share in these tests.
    o.interfaces = {loopback};
    auto d = Daemon::create(o);
    if (!d) ADD_FAILURE() << d.error().message();
    return std::move(*d);
  }
};

ServiceInfo service(std::string instance, std::string host, std::uint16_t port) {
  ServiceInfo s;
  s.service_type = type_text;
  s.instance_name = std::move(instance);
  s.host_name = std::move(host);
  s.addresses = {loopback};
  s.port = port;
  return s;
}

// Reads events until one of type T satisfies `match`; bounded by `limit`.
template <class T, class Match>
std::optional<T> wait_for(Receiver& r, Match match, std::chrono::seconds limit = 15s) {
  // The limit is checked between receives, so the last one can run about a second over: with 15 s,
  // a receive begun at 14.9 s may end at 15.9 s.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = r.recv_timeout(1s);
    if (!ev) {
      // A closed channel can bring no further events, so waiting ends early. A plain timeout only
      // means a quiet second and goes round again. Callers get nullopt both for a closed channel
      // and for a passed limit.
      if (ev.error() == RecvError::disconnected) return std::nullopt;
      continue;
    }
    // Events of another type, or that fail the match, are consumed and lost to later calls, so
    // tests must wait for events in the order they occur.
    if (auto* e = std::get_if<T>(&*ev); e && match(*e)) return *e;
  }
  return std::nullopt;
}

// One predicate serves both kinds of event: Resolved keeps its name inside service, Removed has it
// directly. The requires test picks the branch at compile time, so the member a type lacks is
// never compiled.
auto named(std::string full) {
  return [full](const auto& e) {
    if constexpr (requires { e.service; }) {
      return e.service.full_name == full;
    } else {
      return e.full_name == full;
    }
  };
}

// Reads events until every name in `names` is resolved; bounded.
std::map<std::string, ResolvedService> resolve_all(Receiver& r, std::set<std::string> names) {
  std::map<std::string, ResolvedService> out;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Counts distinct names, so a service resolved twice doesn't end the wait early. On timeout or a
  // closed channel the map is returned short, which is why callers check its size before looking
  // names up.
  while (out.size() < names.size() && std::chrono::steady_clock::now() < deadline) {
    auto ev = r.recv_timeout(1s);
    if (!ev && ev.error() == RecvError::disconnected) break;
    if (!ev) continue;
    if (auto* e = std::get_if<Resolved>(&*ev); e && names.contains(e->service.full_name)) {
      out[e->service.full_name] = e->service;
    }
  }
  return out;
}

// Reads until the channel closes; the events on the way are returned.
std::optional<std::vector<BrowseEvent>> drain_until_closed(Receiver& r) {
  // An engaged but empty vector means the channel closed without events; nullopt means it stayed
  // open for the whole 15 s. Tests that only check the result for truth are therefore checking
  // closure.
  std::vector<BrowseEvent> seen;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ev = r.recv_timeout(1s);
    if (ev) {
      seen.push_back(*ev);
    } else if (ev.error() == RecvError::disconnected) {
      return seen;
    }
  }
  return std::nullopt;
}

// Covers both orders: a registers before either browse begins, b only after both are running.
TEST_F(DaemonTest, TwoDaemonsFindEachOtherAndThemselves) {
  Daemon a = make_daemon();
  Daemon b = make_daemon();
  ServiceInfo sa = service("dev-a", "pl-aa.local.", 1111);
  sa.txt = {{"v", "1"}};
  ASSERT_TRUE(a.register_service(sa));
  auto ra = a.browse(type_text);
  auto rb = b.browse(type_text);
  ASSERT_TRUE(ra && rb);
  ASSERT_TRUE(b.register_service(service("dev-b", "pl-bb.local.", 2222)));

  const std::string full_a = "dev-a._tessaro._tcp.local.";
  const std::string full_b = "dev-b._tessaro._tcp.local.";
  // A daemon reports its own announcement like any other.
  auto seen_by_b = resolve_all(*rb, {full_a, full_b});
  auto seen_by_a = resolve_all(*ra, {full_a, full_b});
  ASSERT_EQ(seen_by_b.size(), 2u);
  ASSERT_EQ(seen_by_a.size(), 2u);
  const ResolvedService& s = seen_by_b[full_a];
  EXPECT_EQ(s.instance_name, "dev-a");
  EXPECT_EQ(s.service_type, type_text);
  EXPECT_EQ(s.host_name, "pl-aa.local.");
  EXPECT_EQ(s.addresses, std::vector<asio::ip::address>{loopback});
  EXPECT_EQ(s.port, 1111);
  EXPECT_EQ(s.txt, (TxtProperties{{"v", "1"}}));
  EXPECT_EQ(seen_by_a[full_b].port, 2222);
  EXPECT_EQ(seen_by_a[full_a], s);
}

TEST_F(DaemonTest, WithdrawnServicesAreReportedRemoved) {
  struct Case {
    const char* what;
    bool shutdown;  // else unregister
  };
  for (const Case c : {Case{"unregister", false}, Case{"shutdown", true}}) {
    Daemon watcher = make_daemon();
    Daemon owner = make_daemon();
    auto r = watcher.browse(type_text);
    ASSERT_TRUE(r);
    // The owner browses too, only to have a receiver whose closing can be checked after shutdown.
    auto own = owner.browse(type_text);
    ASSERT_TRUE(own);
    // The instance name differs per round, dev-unregister then dev-shutdown, so an event left from
    // the first cannot satisfy the second.
    const std::string full = std::string("dev-") + c.what + "._tessaro._tcp.local.";
    ASSERT_TRUE(owner.register_service(service(std::string("dev-") + c.what, "pl-1.local.", 80)));
    // The watcher has to know the service first; withdrawn earlier, there would be nothing to
    // report as removed.
    ASSERT_TRUE(wait_for<Resolved>(*r, named(full))) << c.what;
    if (c.shutdown) {
      ASSERT_TRUE(owner.shutdown());
      EXPECT_TRUE(drain_until_closed(*own)) << "the owner's receiver closes";
      EXPECT_EQ(owner.register_service(service("x", "h.local.", 1)).error().code,
                ErrorCode::shut_down);
    } else {
      ASSERT_TRUE(owner.unregister(full));
    }
    EXPECT_TRUE(wait_for<Removed>(*r, named(full))) << c.what;
  }
}

TEST_F(DaemonTest, SilentServiceExpires) {
  Daemon d = make_daemon();
  auto r = d.browse(type_text);
  ASSERT_TRUE(r);
  // A responder that announces once with short lifetimes and is never heard again.
  dns::Message m;
  m.flags = dns::flag_response | dns::flag_authoritative;
  const auto full = dns::Name::from_text("dev-gone._tessaro._tcp.local.");
  const auto host = dns::Name::from_text("pl-gone.local.");
  auto add = [&](dns::Name name, std::uint16_t type, dns::RData data) {
    dns::Record rec;
    rec.name = std::move(name);
    rec.type = type;
    // Two seconds puts the expiry well inside wait_for's 15 s. No goodbye follows, so the removal
    // at the end comes from the lifetime running out.
    rec.ttl = 2;
    rec.data = std::move(data);
    m.answers.push_back(std::move(rec));
  };
  // Pointer, SRV and address are enough to resolve; TXT is left out and the test still expects
  // Resolved.
  add(dns::Name::from_text(type_text), dns::rr::ptr, dns::PtrData{full});
  add(full, dns::rr::srv, dns::SrvData{0, 0, 9, host});
  add(host, dns::rr::a, dns::AData{{127, 0, 0, 1}});
  const auto bytes = dns::encode(m);
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.set_option(asio::ip::udp::socket::reuse_address(true));
  const int one = 1;
  // Asio's reuse_address sets SO_REUSEADDR only. Both options have to be set before bind, because
  // the daemon already holds port 5353 and the bind would otherwise fail with the address in use.
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
  s.bind({loopback, 5353});  // responses count only from the multicast-DNS port
  // Sends the multicast out through loopback, where the daemon listens, instead of the interface
  // the routing table would choose.
  s.set_option(asio::ip::multicast::outbound_interface(loopback));
  s.send_to(asio::buffer(bytes), {asio::ip::make_address("224.0.0.251"), 5353});

  ASSERT_TRUE(wait_for<Resolved>(*r, named("dev-gone._tessaro._tcp.local.")));
  EXPECT_TRUE(wait_for<Removed>(*r, named("dev-gone._tessaro._tcp.local.")));
}

TEST_F(DaemonTest, ReceiversCloseOnStopBrowseAndShutdown) {
  Daemon d = make_daemon();
  auto r1 = d.browse(type_text);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(d.stop_browse(type_text));
  auto events = drain_until_closed(*r1);
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  // The stop event must arrive before the channel closes, so draining has to end with it. Other
  // events between the two are allowed.
  EXPECT_TRUE(std::holds_alternative<SearchStarted>(events->front()));
  EXPECT_TRUE(std::holds_alternative<SearchStopped>(events->back()));
  EXPECT_EQ(d.stop_browse(type_text).error().code, ErrorCode::not_browsing);

  auto r2 = d.browse(type_text);
  ASSERT_TRUE(r2);
  Daemon copy = d;  // handles share one daemon
  ASSERT_TRUE(copy.shutdown());
  EXPECT_TRUE(drain_until_closed(*r2));
  // Shutting down through the copy counts for d as well: a second shutdown and a new browse both
  // report shut_down.
  EXPECT_EQ(d.shutdown().error().code, ErrorCode::shut_down);
  EXPECT_EQ(d.browse(type_text).error().code, ErrorCode::shut_down);
}

TEST_F(DaemonTest, AnswersAPlainResolverByUnicast) {
  Daemon d = make_daemon();
  ASSERT_TRUE(d.register_service(service("dev-u", "pl-u.local.", 7)));
  dns::Message q;
  q.id = 0x4242;
  // The final false leaves the unicast-response bit unset; the direct reply has to follow from the
  // sender's port alone.
  q.questions.push_back({dns::Name::from_text("pl-u.local."), dns::rr::a, dns::class_in, false});
  const auto bytes = dns::encode(q);
  asio::io_context io;
  // Port 0 lets the system pick a free port. A source port other than 5353 marks the sender as a
  // plain resolver, which doesn't listen on the multicast group.
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(loopback, 0));
  s.send_to(asio::buffer(bytes), {loopback, 5353});
  // The datagram is awaited with a bounded poll of the socket.
  s.non_blocking(false);
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::uint8_t> buf(9000);
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  dns::Message reply;
  ASSERT_EQ(dns::decode(std::span(buf).first(n), Limits{}, reply), dns::DecodeError::ok);
  EXPECT_EQ(reply.id, 0x4242);
  ASSERT_EQ(reply.answers.size(), 1u);
  EXPECT_EQ(std::get<dns::AData>(reply.answers[0].data).address,
            (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
}

TEST_F(DaemonTest, InteroperatesWithPythonZeroconf) {
  // A zero status means the import worked. Any other status, including a missing interpreter,
  // skips the test.
  if (std::system("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-zeroconf is not installed";
  }
  const char* root = std::getenv("PARLANEO_TEST_DATA");
  ASSERT_NE(root, nullptr);
  const auto script = std::filesystem::path(root) / "libs/mdns/tests/zeroconf_peer.py";

  Daemon d = make_daemon();
  auto r = d.browse(type_text);
  ASSERT_TRUE(r);
  ServiceInfo ours = service("dev-cpp", "pl-cpp.local.", 4321);
  ours.txt = {{"side", "cpp"}};
  ASSERT_TRUE(d.register_service(ours));

  // The child inherits the network namespace, which puts it on the same loopback link. Our service
  // is registered first, so the peer has something to find.
  auto peer = test::Child::spawn({"/usr/bin/python3", script.string(), "--find",
                                  "dev-cpp._tessaro._tcp.local.", "--register", "dev-py", "--port",
                                  "5678"});
  ASSERT_TRUE(peer);
  // The peer reports what it resolved of our announcement.
  auto line = peer->read_line(30s);
  ASSERT_TRUE(line) << "no report from the zeroconf peer";
  const auto report = nlohmann::json::parse(*line);
  ASSERT_TRUE(report.value("found", false)) << *line;
  EXPECT_EQ(report["server"], "pl-cpp.local.");
  EXPECT_EQ(report["port"], 4321);
  EXPECT_EQ(report["addresses"], nlohmann::json::array({"127.0.0.1"}));
  EXPECT_EQ(report["properties"], (nlohmann::json{{"side", "cpp"}}));

  // And we resolve the peer's own registration.
  auto theirs = wait_for<Resolved>(*r, named("dev-py._tessaro._tcp.local."));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->service.port, 5678);
  EXPECT_EQ(theirs->service.host_name, "py-peer.local.");
  EXPECT_EQ(theirs->service.addresses, std::vector<asio::ip::address>{loopback});
  EXPECT_EQ(theirs->service.txt, (TxtProperties{{"side", "python"}}));

  // Told to leave, the peer unregisters; its goodbye reaches us.
  ASSERT_TRUE(peer->write_line("leave"));
  EXPECT_TRUE(wait_for<Removed>(*r, named("dev-py._tessaro._tcp.local.")));
  EXPECT_EQ(peer->wait(30s), 0);
}

}  // namespace
}  // namespace parlaneo::mdns
