// The packet codec: round trips, compression, and hostile or cut-off input.
#include "dns_message.h"

#include <gtest/gtest.h>

namespace parlaneo::mdns::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Record rec(std::string name, std::uint16_t type, RData data, std::uint32_t ttl = 120,
           bool flush = false) {
  Record r;
  r.name = Name::from_text(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = flush;
  r.data = std::move(data);
  return r;
}

// Seven entries in all: one question, three answers, one authority and two additionals.
// AppliesConfiguredLimits depends on this count and on the two TXT strings, so change both
// together.
Message sample() {
  Message m;
  m.id = 0x1234;
  m.flags = flag_response | flag_authoritative;
  m.questions.push_back({Name::from_text("_tessaro._tcp.local."), rr::ptr, class_in, true});
  m.answers.push_back(rec("_tessaro._tcp.local.", rr::ptr,
                          PtrData{Name::from_text("dev-1._tessaro._tcp.local.")}, 4500));
  m.answers.push_back(rec("dev-1._tessaro._tcp.local.", rr::srv,
                          SrvData{1, 2, 4242, Name::from_text("pl-ab.local.")}, 120, true));
  m.answers.push_back(
      rec("dev-1._tessaro._tcp.local.", rr::txt, TxtData{{"a=1", "flag"}}, 4500, true));
  // Type 47 is given as RawData, so the round trip covers record data carried as plain bytes.
  m.authorities.push_back(rec("other.local.", 47, RawData{{1, 2, 3}}));
  m.additionals.push_back(rec("pl-ab.local.", rr::a, AData{{10, 0, 0, 7}}, 120, true));
  m.additionals.push_back(rec("pl-ab.local.", rr::aaaa, AaaaData{{0xfe, 0x80, 15, 1}}, 120, true));
  return m;
}

void expect_same(const Message& a, const Message& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.flags, b.flags);
  // Sizes are asserted before indexing. A failed ASSERT only leaves this helper; the calling test
  // goes on.
  ASSERT_EQ(a.questions.size(), b.questions.size());
  for (std::size_t i = 0; i < a.questions.size(); ++i) {
    EXPECT_EQ(a.questions[i].name, b.questions[i].name);
    EXPECT_EQ(a.questions[i].type, b.questions[i].type);
    EXPECT_EQ(a.questions[i].qclass, b.questions[i].qclass);
    EXPECT_EQ(a.questions[i].unicast_response, b.questions[i].unicast_response);
  }
  for (auto [x, y] : {std::pair{&a.answers, &b.answers}, std::pair{&a.authorities, &b.authorities},
                      std::pair{&a.additionals, &b.additionals}}) {
    ASSERT_EQ(x->size(), y->size());
    for (std::size_t i = 0; i < x->size(); ++i) {
      const Record& r = (*x)[i];
      const Record& s = (*y)[i];
      EXPECT_EQ(r.name, s.name);
      EXPECT_EQ(r.type, s.type);
      EXPECT_EQ(r.rclass, s.rclass);
      EXPECT_EQ(r.cache_flush, s.cache_flush);
      EXPECT_EQ(r.ttl, s.ttl);
      EXPECT_EQ(r.data, s.data) << "record " << r.name.to_text() << " type " << r.type;
    }
  }
}

TEST(DnsMessage, RoundTripsEveryRecordKind) {
  const Message m = sample();
  Message back;
  ASSERT_EQ(decode(encode(m), Limits{}, back), DecodeError::ok);
  expect_same(m, back);
}

TEST(DnsMessage, EmptyTxtIsWrittenAsOneEmptyString) {
  Message m;
  m.answers.push_back(rec("x.local.", rr::txt, TxtData{}));
  const Bytes bytes = encode(m);
  // An empty list still takes one length byte of zero, since TXT data may not be empty. The packet
  // thus ends 0, 1, 0: record data length 1, then that byte. Decoding gives back a list of one
  // empty string, not an empty list.
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ(bytes[bytes.size() - 3], 0);  // rdlength 1
  EXPECT_EQ(bytes[bytes.size() - 2], 1);
  Message back;
  ASSERT_EQ(decode(bytes, Limits{}, back), DecodeError::ok);
  EXPECT_EQ(std::get<TxtData>(back.answers[0].data).strings, std::vector<std::string>{""});
}

TEST(DnsMessage, CompressesRepeatedSuffixesAndIgnoresCaseDoingSo) {
  Message m;
  m.answers.push_back(
      rec("A._tessaro._tcp.local.", rr::ptr, PtrData{Name::from_text("b._TESSARO._tcp.LOCAL.")}));
  // Comes to 49 bytes. The target's suffix is replaced by a pointer to offset 14, just past the
  // owner's first label, so it takes 4 bytes rather than 23.
  const Bytes bytes = encode(m);
  // Header, the owner name (1+1 + 1+8 + 1+4 + 1+5 + 1), the fixed record fields,
  // then the target as one label and a pointer.
  EXPECT_EQ(bytes.size(), 12u + 23u + 10u + 2u + 2u);
  Message back;
  ASSERT_EQ(decode(bytes, Limits{}, back), DecodeError::ok);
  // The suffix is read through the pointer, so the target comes back in the owner's spelling.
  EXPECT_EQ(std::get<PtrData>(back.answers[0].data).target.to_text(), "b._tessaro._tcp.local.");
}

TEST(DnsMessage, DecodesHandWrittenCompressedAnswer) {
  // One answer: "svc.local." PTR "x" + pointer to offset 12 ("svc.local.").
  const Bytes bytes = {0x00, 0x00, 0x84, 0x00, 0,   0,   0,    1,    0,    0,    0, 0,   3,    's',
                       'v',  'c',  5,    'l',  'o', 'c', 'a',  'l',  0,  // offset 12
                       0x00, 0x0c, 0x80, 0x01, 0,   0,   0x11, 0x94, 0x00, 0x04, 1, 'x', 0xc0, 12};
  // Class bytes 0x80 0x01 hold the cache-flush bit above class 1, so the decoder must split them.
  // The lifetime 0x1194 is 4500, and the data length 4 covers one label and the pointer.
  Message m;
  ASSERT_EQ(decode(bytes, Limits{}, m), DecodeError::ok);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_TRUE(m.is_response());
  EXPECT_TRUE(m.answers[0].cache_flush);
  EXPECT_EQ(m.answers[0].rclass, class_in);
  EXPECT_EQ(m.answers[0].ttl, 4500u);
  EXPECT_EQ(std::get<PtrData>(m.answers[0].data).target.to_text(), "x.svc.local.");
}

// Header with one question (or one answer when `answer`), then `body`.
Bytes packet(Bytes body, bool answer = false) {
  // The header is 12 bytes, so the body starts at offset 12; the pointer cases rely on that when
  // they name offsets. Counts are big-endian pairs, of which only the low byte is set.
  Bytes b = {0, 0,
             0, 0,
             0, answer ? std::uint8_t{0} : std::uint8_t{1},
             0, answer ? std::uint8_t{1} : std::uint8_t{0},
             0, 0,
             0, 0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// An answer "a." of `type` with the given record data.
Bytes answer_with(std::uint16_t type, Bytes rdata) {
  // The data length is written in the low byte only, so rdata must stay under 256 bytes.
  Bytes b = {1,
             'a',
             0,
             static_cast<std::uint8_t>(type >> 8),
             static_cast<std::uint8_t>(type),
             0,
             1,
             0,
             0,
             0,
             10,
             0,
             static_cast<std::uint8_t>(rdata.size())};
  b.insert(b.end(), rdata.begin(), rdata.end());
  return packet(b, true);
}

struct BadCase {
  const char* what;
  Bytes bytes;
  DecodeError expected;
};

TEST(DnsMessage, RefusesHostilePackets) {
  // Five labels of 63 bytes, each the longest a label may be, so only the total is wrong: 5 * 64 +
  // 1 = 321 bytes against 255.
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.push_back(0);
  long_name.insert(long_name.end(), {0, 1, 0, 1});
  // 20 names, each one label and a pointer to the one before: a long but legal chain.
  Bytes chain = {0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0};
  // Start of the previous name, the target of the next pointer. The first question takes 7 bytes
  // and the later ones 8, so names begin at 12, 19, 27 and so on, up to 163. Name i follows i
  // pointers: the last needs 19 jumps for its 20 labels.
  std::size_t prev = 0;
  for (int i = 0; i < 20; ++i) {
    const std::size_t at = chain.size();
    chain.insert(chain.end(), {1, 'a'});
    if (i == 0) {
      chain.push_back(0);
    } else {
      chain.insert(chain.end(), {static_cast<std::uint8_t>(0xC0 | (prev >> 8)),
                                 static_cast<std::uint8_t>(prev)});
    }
    chain.insert(chain.end(), {0, 1, 0, 1});
    prev = at;
  }
  // A pointer must lead to before the name that holds it: the own-labels case points back from 14
  // to 12 and would still loop. Record data is judged by its stated length, so a PTR name without
  // its closing zero is bad_rdata, not truncated, even though the packet ends there too. The count
  // case claims 65535 questions over five bytes.
  const std::vector<BadCase> cases = {
      {"short header", {0, 0, 0, 0, 0, 0}, DecodeError::truncated},
      {"pointer to itself", packet({0xC0, 12, 0, 1, 0, 1}), DecodeError::bad_pointer},
      {"pointer forwards", packet({0xC0, 14, 0, 0, 1, 0, 1}), DecodeError::bad_pointer},
      {"pointer into own labels", packet({1, 'a', 0xC0, 12, 0, 1, 0, 1}), DecodeError::bad_pointer},
      {"pointer cut off",
       {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1, 1, 'b', 0xC0},
       DecodeError::truncated},
      {"reserved label type", packet({0x40, 'a', 0, 0, 1, 0, 1}), DecodeError::bad_label},
      {"label past the end", packet({9, 'a', 'b', 0, 0, 1}), DecodeError::truncated},
      {"name over 255 bytes", packet(long_name), DecodeError::name_too_long},
      {"too many pointer jumps", chain, DecodeError::too_many_jumps},
      {"counts the bytes cannot hold",
       {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},
       DecodeError::too_many_records},
      {"record data past the end", packet({1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2}, true),
       DecodeError::truncated},
      {"A of 5 bytes", answer_with(rr::a, {1, 2, 3, 4, 5}), DecodeError::bad_rdata},
      {"AAAA of 4 bytes", answer_with(rr::aaaa, {1, 2, 3, 4}), DecodeError::bad_rdata},
      {"SRV too short", answer_with(rr::srv, {0, 0, 0, 0, 0, 80}), DecodeError::bad_rdata},
      {"PTR name longer than its data", answer_with(rr::ptr, {1, 'b'}), DecodeError::bad_rdata},
      {"PTR data longer than its name", answer_with(rr::ptr, {1, 'b', 0, 7}),
       DecodeError::bad_rdata},
      {"TXT string past its data", answer_with(rr::txt, {5, 'a', 'b'}), DecodeError::bad_rdata},
  };
  for (const auto& c : cases) {
    Message m;
    EXPECT_EQ(decode(c.bytes, Limits{}, m), c.expected) << c.what;
  }
  // The legal chain decodes once the limit allows it.
  Limits roomy;
  // Nothing else changes, so the earlier refusal came from the jump limit: 19 jumps fit in 32.
  roomy.max_pointer_jumps = 32;
  Message m;
  ASSERT_EQ(decode(chain, roomy, m), DecodeError::ok);
  EXPECT_EQ(m.questions.back().name.labels.size(), 20u);
}

TEST(DnsMessage, AppliesConfiguredLimits) {
  const Bytes bytes = encode(sample());
  struct Case {
    const char* what;
    Limits limits;
    DecodeError expected;
  };
  Limits small_packet;
  // One byte below the packet's real size, the largest limit that must refuse it.
  small_packet.max_packet_size = bytes.size() - 1;
  Limits few_records;
  // The sample holds six records and one question; refusing it at six shows that questions count
  // too.
  few_records.max_records = 6;
  Limits few_strings;
  few_strings.max_txt_strings = 1;
  const std::vector<Case> cases = {
      {"packet size", small_packet, DecodeError::too_large},
      {"record count", few_records, DecodeError::too_many_records},
      {"TXT strings", few_strings, DecodeError::too_many_strings},
  };
  for (const auto& c : cases) {
    Message m;
    EXPECT_EQ(decode(bytes, c.limits, m), c.expected) << c.what;
  }
}

TEST(DnsMessage, EveryCutOffPrefixIsRefused) {
  const Bytes bytes = encode(sample());
  // Begins with the empty packet and stops one byte short of the full one. The header promises
  // seven entries, so a prefix that cuts into them is never a complete message.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    Message m;
    EXPECT_NE(decode(std::span(bytes).first(n), Limits{}, m), DecodeError::ok) << "prefix " << n;
  }
}

TEST(DnsMessage, SurvivesEveryByteChanged) {
  // Not a proof of anything but the absence of crashes and runaway loops; the
  // fuzz target goes further.
  const Bytes bytes = encode(sample());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Picked around the label-length byte: 0 ends a name, 0x3F is the longest label, 0x40 starts
    // the reserved kinds, and 0xC0 and 0xFF start pointers.
    for (std::uint8_t v : {0x00, 0x01, 0x3F, 0x40, 0xC0, 0xFF}) {
      // A fresh copy keeps it to one altered byte per decode.
      Bytes changed = bytes;
      changed[i] = v;
      Message m;
      (void)decode(changed, Limits{}, m);
    }
  }
}

}  // namespace
}  // namespace parlaneo::mdns::dns
