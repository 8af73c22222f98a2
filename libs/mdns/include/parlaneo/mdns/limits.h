// Bounds on everything the discovery daemon accepts from the network. Every
// count and size read from a packet is checked against these before memory is
// reserved for it.
#pragma once

#include <cstddef>

namespace parlaneo::mdns {

struct Limits {
  // Datagrams longer than this are dropped unread (the multicast-DNS maximum).
  std::size_t max_packet_size = 9000;
  // Questions plus resource records in one message.
  std::size_t max_records = 256;
  // Compression pointers followed while reading one name.
  std::size_t max_pointer_jumps = 16;
  // Character strings in one TXT record.
  std::size_t max_txt_strings = 64;
  // Records kept in the cache of browsed services.
  std::size_t max_cache_records = 4096;
  // Service instances tracked for one browsed service type.
  std::size_t max_instances = 1024;
  // Events waiting in one receiver; later events are dropped while it is full.
  std::size_t max_queued_events = 4096;
};

}  // namespace parlaneo::mdns
