// What the daemon announces and what browsing reports.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace parlaneo::mdns {

// TXT properties: "key=value" entries; a key given without "=" reads as "".
using TxtProperties = std::map<std::string, std::string>;

// A service instance to announce.
struct ServiceInfo {
  std::string service_type;   // "_tessaro._tcp.local." (the final dot may be left out)
  std::string instance_name;  // one label, e.g. "dev-<uuid>"
  std::string host_name;      // "pl-<32 hex>.local." (the final dot may be left out)
  std::vector<boost::asio::ip::address> addresses;  // at least one
  std::uint16_t port = 0;
  TxtProperties txt;
  // Record lifetimes in seconds: host-bound records (SRV, A, AAAA) and the others (PTR, TXT).
  std::uint32_t host_ttl = 120;
  std::uint32_t other_ttl = 4500;
};

// A browsed instance whose SRV record and at least one address are known.
struct ResolvedService {
  std::string full_name;  // instance name, ".", service type
  std::string instance_name;
  std::string service_type;
  std::string host_name;                            // with the final dot
  std::vector<boost::asio::ip::address> addresses;  // IPv4 first, each once
  std::uint16_t port = 0;
  TxtProperties txt;

  bool operator==(const ResolvedService&) const = default;
};

struct SearchStarted {
  std::string service_type;
};
struct ServiceFound {
  std::string service_type;
  std::string full_name;
};
// Sent when an instance becomes resolved and again whenever its data changes.
struct Resolved {
  ResolvedService service;
};
// The instance's PTR record was withdrawn (goodbye) or expired.
struct Removed {
  std::string service_type;
  std::string full_name;
};
struct SearchStopped {
  std::string service_type;
};

using BrowseEvent = std::variant<SearchStarted, ServiceFound, Resolved, Removed, SearchStopped>;

}  // namespace parlaneo::mdns
