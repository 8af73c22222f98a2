/*
 * Converts multicast DNS messages between wire bytes and the Message structure. decode() checks
 * the section counts first, then moves one Reader through questions and records, with
 * read_record() passing each record's data to read_rdata(); the first error ends the decoding.
 * encode() writes the header and then the sections through one Writer, which remembers where name
 * suffixes were written so that later names can point back to them. Both directions rely on
 * offsets counted from the first byte of the message, so the header must be part of the same
 * buffer.
 */
#include "dns_message.h"

#include <algorithm>
#include <unordered_map>

namespace parlaneo::mdns::dns {

namespace {

// Folds ASCII letters only and ignores the locale, so the bytes of UTF-8 labels stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

constexpr std::size_t header_size = 12;
constexpr std::size_t min_question_size = 5;  // root name, type, class
constexpr std::size_t min_record_size = 11;   // root name, type, class, ttl, length

// A cursor over bytes it does not own; the bytes and the limits must outlive it. A read that fails
// leaves the position where it was, so `pos_` never passes the end and remaining() cannot wrap
// around.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, const Limits& limits)
      : bytes_(bytes), limits_(limits) {}

  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  DecodeError u8(std::uint8_t& v) {
    if (remaining() < 1) return DecodeError::truncated;
    v = bytes_[pos_++];
    return DecodeError::ok;
  }
  DecodeError u16(std::uint16_t& v) {
    if (remaining() < 2) return DecodeError::truncated;
    v = static_cast<std::uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return DecodeError::ok;
  }
  DecodeError u32(std::uint32_t& v) {
    if (remaining() < 4) return DecodeError::truncated;
    // The casts come before the shifts because a byte is promoted to int, where a value of 0x80 or
    // more shifted by 24 would not fit.
    v = static_cast<std::uint32_t>(bytes_[pos_]) << 24 |
        static_cast<std::uint32_t>(bytes_[pos_ + 1]) << 16 |
        static_cast<std::uint32_t>(bytes_[pos_ + 2]) << 8 | bytes_[pos_ + 3];
    pos_ += 4;
    return DecodeError::ok;
  }
  DecodeError raw(std::size_t n, std::span<const std::uint8_t>& out) {
    if (remaining() < n) return DecodeError::truncated;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return DecodeError::ok;
  }

  // Reads a possibly compressed name. Each pointer must point strictly before the
  // place the current run of labels started, so pointers cannot loop; their
  // number is bounded too.
  DecodeError name(Name& out) {
    // `at` walks through the labels and may jump backwards, while `pos_` moves only on success.
    // For a name that is just the pointer C0 0C at offset 40, the labels are read from offset 12
    // and reading then continues at 42.
    out.labels.clear();
    std::size_t at = pos_;
    std::size_t run_start = pos_;
    std::size_t end_after = 0;  // where reading continues once the name is done
    bool jumped = false;
    std::size_t jumps = 0;
    // Counts the expanded name, starting with one byte for the final zero, so pointers cannot
    // build a name over the limit. "a.local." counts 1 + 2 + 6 = 9.
    std::size_t wire = 1;
    for (;;) {
      if (at >= bytes_.size()) return DecodeError::truncated;
      const std::uint8_t len = bytes_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= bytes_.size()) return DecodeError::truncated;
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | bytes_[at + 1];
        // Comparing with the start of the run, not with the pointer's own place, also refuses a
        // pointer into the labels just read. Each jump therefore lowers `run_start`.
        if (target >= run_start) return DecodeError::bad_pointer;
        if (++jumps > limits_.max_pointer_jumps) return DecodeError::too_many_jumps;
        // Only the first pointer sets the place to continue, because later ones lie in earlier
        // parts of the message.
        if (!jumped) end_after = at + 2;
        jumped = true;
        at = run_start = target;
        continue;
      }
      // Only 00 in the top two bits marks a plain label, which also limits `len` to 63.
      if ((len & 0xC0) != 0) return DecodeError::bad_label;
      if (len == 0) {
        pos_ = jumped ? end_after : at + 1;
        return DecodeError::ok;
      }
      wire += 1 + len;
      if (wire > max_name_length) return DecodeError::name_too_long;
      if (at + 1 + len > bytes_.size()) return DecodeError::truncated;
      out.labels.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const std::uint8_t> bytes_;
  const Limits& limits_;
  std::size_t pos_ = 0;
};

DecodeError read_rdata(Reader& r, std::uint16_t type, std::size_t length, const Limits& limits,
                       RData& out) {
  const std::size_t end = r.pos() + length;
  // With the whole length known to be present, the fixed-size reads below cannot fail, so their
  // results are not looked at.
  if (r.remaining() < length) return DecodeError::truncated;
  // A name inside record data must end exactly where the data ends.
  auto name_fits = [&](DecodeError e) {
    // The name reader knows the end of the packet but not of this record, so a name that stops
    // early or runs into the next record is caught here. Running out of packet also counts as bad
    // record data; other name errors pass through unchanged.
    if (e == DecodeError::ok && r.pos() != end) return DecodeError::bad_rdata;
    if (e == DecodeError::truncated || r.pos() > end) return DecodeError::bad_rdata;
    return e;
  };
  switch (type) {
    case rr::a: {
      if (length != 4) return DecodeError::bad_rdata;
      std::span<const std::uint8_t> b;
      r.raw(4, b);
      AData d;
      std::copy(b.begin(), b.end(), d.address.begin());
      out = d;
      return DecodeError::ok;
    }
    case rr::aaaa: {
      if (length != 16) return DecodeError::bad_rdata;
      std::span<const std::uint8_t> b;
      r.raw(16, b);
      AaaaData d;
      std::copy(b.begin(), b.end(), d.address.begin());
      out = d;
      return DecodeError::ok;
    }
    case rr::ptr: {
      PtrData d;
      if (auto e = name_fits(r.name(d.target)); e != DecodeError::ok) return e;
      out = std::move(d);
      return DecodeError::ok;
    }
    case rr::srv: {
      // Three 16-bit fields take six bytes, and the shortest target, the root name, takes one
      // more.
      if (length < 7) return DecodeError::bad_rdata;
      SrvData d;
      r.u16(d.priority);
      r.u16(d.weight);
      r.u16(d.port);
      if (auto e = name_fits(r.name(d.target)); e != DecodeError::ok) return e;
      out = std::move(d);
      return DecodeError::ok;
    }
    case rr::txt: {
      TxtData d;
      while (r.pos() < end) {
        std::uint8_t len = 0;
        r.u8(len);
        // Checked against the end of the record, not of the packet. With a record length of 5, a
        // first string of 4 bytes fits exactly, while one of 5 would reach into the next record. A
        // length of 0 skips the loop and gives no strings.
        if (r.pos() + len > end) return DecodeError::bad_rdata;
        if (d.strings.size() >= limits.max_txt_strings) return DecodeError::too_many_strings;
        std::span<const std::uint8_t> b;
        r.raw(len, b);
        d.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      out = std::move(d);
      return DecodeError::ok;
    }
    default: {
      std::span<const std::uint8_t> b;
      r.raw(length, b);
      out = RawData{{b.begin(), b.end()}};
      return DecodeError::ok;
    }
  }
}

DecodeError read_record(Reader& r, const Limits& limits, Record& out) {
  if (auto e = r.name(out.name); e != DecodeError::ok) return e;
  std::uint16_t rclass = 0;
  std::uint16_t length = 0;
  if (auto e = r.u16(out.type); e != DecodeError::ok) return e;
  if (auto e = r.u16(rclass); e != DecodeError::ok) return e;
  if (auto e = r.u32(out.ttl); e != DecodeError::ok) return e;
  if (auto e = r.u16(length); e != DecodeError::ok) return e;
  // Multicast DNS uses the top bit of the class as a flag: 0x8001 becomes cache_flush with class
  // 1.
  out.cache_flush = (rclass & 0x8000) != 0;
  out.rclass = rclass & 0x7FFF;
  return read_rdata(r, out.type, length, limits, out.data);
}

// Appends fields in network byte order. `offsets_` maps each name suffix written so far to its
// place in `out_`, and take() moves the buffer out, so a Writer serves for one message.
class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::size_t size() const { return out_.size(); }
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Writes labels until the rest of the name is already in the message, then a pointer to it. If
  // "a.local." is written at offset 12, its suffix "local." is noted at 14, and a later "b.local."
  // becomes the label "b" followed by 0xC00E. The root name is just the zero byte.
  void name(const Name& n) {
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      const std::string key = suffix_key(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return;
      }
      // A pointer has 14 bits for the offset, so suffixes that start at 0x4000 or later are
      // written but not remembered.
      if (out_.size() < 0x4000) offsets_.emplace(key, static_cast<std::uint16_t>(out_.size()));
      u8(static_cast<std::uint8_t>(n.labels[i].size()));
      bytes(n.labels[i]);
    }
    u8(0);
  }

  void record(const Record& rec) {
    name(rec.name);
    u16(rec.type);
    u16(static_cast<std::uint16_t>(rec.rclass | (rec.cache_flush ? 0x8000 : 0)));
    u32(rec.ttl);
    // The data length depends on how well the target name compresses, so a zero is written first
    // and patched afterwards. A PTR target "b.local." whose suffix is already known takes 4 bytes:
    // two for the label and two for the pointer.
    const std::size_t length_at = size();
    u16(0);
    const std::size_t start = size();
    // The layout follows the type held in the variant, not `rec.type`, so the caller must keep the
    // two in agreement.
    std::visit(
        [&](const auto& d) {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, AData> || std::is_same_v<T, AaaaData>) {
            out_.insert(out_.end(), d.address.begin(), d.address.end());
          } else if constexpr (std::is_same_v<T, PtrData>) {
            name(d.target);
          } else if constexpr (std::is_same_v<T, SrvData>) {
            u16(d.priority);
            u16(d.weight);
            u16(d.port);
            name(d.target);
          } else if constexpr (std::is_same_v<T, TxtData>) {
            if (d.strings.empty()) u8(0);  // an empty TXT record holds one empty string
            for (const auto& s : d.strings) {
              u8(static_cast<std::uint8_t>(s.size()));
              bytes(s);
            }
          } else {
            out_.insert(out_.end(), d.bytes.begin(), d.bytes.end());
          }
        },
        rec.data);
    patch_u16(length_at, static_cast<std::uint16_t>(size() - start));
  }

  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  static std::string suffix_key(const Name& n, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      // The length in front of each label keeps label borders apart: one label "a.b" and the two
      // labels "a" and "b" give different keys.
      key.push_back(static_cast<char>(n.labels[i].size()));
      for (char c : n.labels[i]) key.push_back(lower(c));
    }
    return key;
  }

  std::vector<std::uint8_t> out_;
  std::unordered_map<std::string, std::uint16_t> offsets_;
};

}  // namespace

// "a.local." gives "a" and "local": after the last dot nothing is left and the loop ends. Without
// the final dot, the last label is found by the missing separator. Empty text gives the root name.
Name Name::from_text(std::string_view text) {
  Name n;
  while (!text.empty()) {
    const auto dot = text.find('.');
    n.labels.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return n;
}

// Dots inside a label are not escaped, so different names can give the same text; key() keeps them
// apart.
std::string Name::to_text() const {
  std::string s;
  for (const auto& l : labels) {
    s += l;
    s += '.';
  }
  return s.empty() ? "." : s;
}

std::string Name::key() const {
  std::string k;
  for (const auto& l : labels) {
    k.push_back(static_cast<char>(l.size()));
    for (char c : l) k.push_back(lower(c));
  }
  return k;
}

// The size without compression: a length byte per label plus the final zero.
std::size_t Name::wire_length() const {
  std::size_t n = 1;
  for (const auto& l : labels) n += 1 + l.size();
  return n;
}

// Labels are stored leftmost first, so the parent is compared with this name from its second label
// on. "x._tcp.local." is a child of "_tcp.local.", but "y.x._tcp.local." is not. The size test
// also keeps `i + 1` in range.
bool Name::is_child_of(const Name& parent) const {
  if (labels.size() != parent.labels.size() + 1) return false;
  for (std::size_t i = 0; i < parent.labels.size(); ++i) {
    if (!label_equal(labels[i + 1], parent.labels[i])) return false;
  }
  return true;
}

bool Name::operator==(const Name& other) const {
  // Both ends are passed, so names with different numbers of labels compare unequal instead of
  // reading past the shorter one.
  return std::equal(labels.begin(), labels.end(), other.labels.begin(), other.labels.end(),
                    [](const std::string& a, const std::string& b) { return label_equal(a, b); });
}

std::string_view to_string(DecodeError error) {
  switch (error) {
    case DecodeError::ok:
      return "ok";
    case DecodeError::too_large:
      return "packet too large";
    case DecodeError::truncated:
      return "truncated packet";
    case DecodeError::too_many_records:
      return "too many records";
    case DecodeError::bad_label:
      return "reserved label type";
    case DecodeError::bad_pointer:
      return "compression pointer not pointing backwards";
    case DecodeError::too_many_jumps:
      return "too many compression pointers";
    case DecodeError::name_too_long:
      return "name too long";
    case DecodeError::bad_rdata:
      return "malformed record data";
    case DecodeError::too_many_strings:
      return "too many TXT strings";
  }
  return "unknown decode error";
}

DecodeError decode(std::span<const std::uint8_t> bytes, const Limits& limits, Message& out) {
  if (bytes.size() > limits.max_packet_size) return DecodeError::too_large;
  Reader r(bytes, limits);
  std::uint16_t counts[4] = {};
  // The six header fields take exactly these 12 bytes, which is why the reads that follow ignore
  // their results.
  if (bytes.size() < header_size) return DecodeError::truncated;
  r.u16(out.id);
  r.u16(out.flags);
  for (auto& c : counts) r.u16(c);
  const std::size_t total = std::size_t{counts[0]} + counts[1] + counts[2] + counts[3];
  if (total > limits.max_records) return DecodeError::too_many_records;
  // Each entry takes some minimum of bytes, so counts the packet cannot hold are refused
  // before anything is reserved for them.
  if (counts[0] * min_question_size + (total - counts[0]) * min_record_size > r.remaining()) {
    return DecodeError::too_many_records;
  }

  out.questions.clear();
  out.questions.reserve(counts[0]);
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    if (auto e = r.name(q.name); e != DecodeError::ok) return e;
    std::uint16_t qclass = 0;
    if (auto e = r.u16(q.type); e != DecodeError::ok) return e;
    if (auto e = r.u16(qclass); e != DecodeError::ok) return e;
    q.unicast_response = (qclass & 0x8000) != 0;
    q.qclass = qclass & 0x7FFF;
    out.questions.push_back(std::move(q));
  }
  // The order matches both the counts in the header and the sections on the wire. Bytes left over
  // after the last record are not treated as an error.
  std::vector<Record>* sections[3] = {&out.answers, &out.authorities, &out.additionals};
  for (int s = 0; s < 3; ++s) {
    auto& section = *sections[s];
    section.clear();
    section.reserve(counts[s + 1]);
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record rec;
      if (auto e = read_record(r, limits, rec); e != DecodeError::ok) return e;
      section.push_back(std::move(rec));
    }
  }
  return DecodeError::ok;
}

std::vector<std::uint8_t> encode(const Message& message) {
  Writer w;
  w.u16(message.id);
  w.u16(message.flags);
  // The counts are 16-bit fields written before the entries, so the sections must follow in this
  // same order and hold at most 65535 entries each.
  w.u16(static_cast<std::uint16_t>(message.questions.size()));
  w.u16(static_cast<std::uint16_t>(message.answers.size()));
  w.u16(static_cast<std::uint16_t>(message.authorities.size()));
  w.u16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& q : message.questions) {
    w.name(q.name);
    w.u16(q.type);
    w.u16(static_cast<std::uint16_t>(q.qclass | (q.unicast_response ? 0x8000 : 0)));
  }
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& rec : *section) w.record(rec);
  }
  return w.take();
}

}  // namespace parlaneo::mdns::dns
