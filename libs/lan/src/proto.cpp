/*
 * Converts LAN messages to and from JSON text, renders them for diagnostics, and cuts a byte
 * stream into length-prefixed frames. Encoding writes an object with the type tag first. Decoding
 * accepts an object or an array, looks the tag up in one table of message kinds, collects the
 * field values in table order and builds the message from them by position. FrameReader knows
 * nothing of JSON: it gathers a four-byte length and then that many bytes, and its owner takes the
 * finished body before the next frame can start.
 */
#include "parlaneo/lan/proto.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "parlaneo/common/escaped_json.h"
#include "parlaneo/common/wire_json.h"

namespace parlaneo::lan {

namespace wj = common::wire_json;

// ---- encoding ----

namespace {

// Starts with a comma, so it may only follow an earlier member; the type tag fills that place. The
// value goes through append_string, but the name is written as it is and must be a plain constant.
void member(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  wj::append_string(out, value);
}

// Joins several lambdas into one callable for std::visit. None of the visitors here has a
// catch-all, so a new message kind fails to compile until each of them handles it.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// An offer of "a.txt" with 5 bytes gives {"type":"offer","file_name":"a.txt","size":5,...}. The
// names and kinds written here must agree with the table in variants(), which the decoder goes by.
std::string encode_msg(const LanMsg& msg) {
  std::string out = "{\"type\":";
  std::visit(Overloaded{
                 [&](const Offer& m) {
                   out += "\"offer\"";
                   member(out, "file_name", m.file_name);
                   out += ",\"size\":" + std::to_string(m.size);
                   member(out, "sha256", m.sha256);
                   member(out, "from_device", m.from_device);
                 },
                 [&](const Accept&) { out += "\"accept\""; },
                 [&](const Reject& m) {
                   out += "\"reject\"";
                   member(out, "reason", m.reason);
                 },
                 [&](const Done&) { out += "\"done\""; },
                 [&](const Error& m) {
                   out += "\"error\"";
                   member(out, "reason", m.reason);
                 },
                 [&](const Cert& m) {
                   out += "\"cert\"";
                   member(out, "cert_json", m.cert_json);
                 },
             },
             msg);
  out += '}';
  return out;
}

// ---- decoding ----

namespace {

enum class Field : std::uint8_t { Str, U64 };
// One message kind as the decoder sees it: its tag and its fields in order.
struct Variant {
  std::string_view wire;
  std::vector<std::pair<std::string_view, Field>> fields;
};

// The order of the fields is part of the format: decode_array matches elements to it and build()
// picks values by index. Moving an entry changes the meaning of array messages and breaks build().
// The table is made once and lives on, so pointers into it stay valid.
const std::vector<Variant>& variants() {
  static const std::vector<Variant> kVariants = {
      {"offer",
       {{"file_name", Field::Str}, {"size", Field::U64}, {"sha256", Field::Str},
        {"from_device", Field::Str}}},
      {"accept", {}},
      {"reject", {{"reason", Field::Str}}},
      {"done", {}},
      {"error", {{"reason", Field::Str}}},
      {"cert", {{"cert_json", Field::Str}}},
  };
  return kVariants;
}

using FieldValue = std::variant<std::string, std::uint64_t>;

// Expects `v` to hold exactly the values the table lists for `wire`, in that order; a wrong type
// at an index would make std::get throw. Strings are moved out, so `v` is spent afterwards.
LanMsg build(std::string_view wire, std::vector<FieldValue>& v) {
  auto s = [&](std::size_t i) { return std::move(std::get<std::string>(v[i])); };
  if (wire == "offer") return Offer{s(0), std::get<std::uint64_t>(v[1]), s(2), s(3)};
  if (wire == "accept") return Accept{};
  if (wire == "reject") return Reject{s(0)};
  if (wire == "done") return Done{};
  if (wire == "error") return Error{s(0)};
  // What is left is "cert", because `wire` comes from a table entry. A kind added to the table but
  // not here would end up as a Cert.
  return Cert{s(0)};
}

// The match is exact and case-sensitive; null means the tag is unknown.
const Variant* find_variant(std::string_view wire) {
  for (const auto& v : variants())
    if (v.wire == wire) return &v;
  return nullptr;
}

// The list of names is fixed text, not drawn from variants(), so a new kind has to be added in
// both places.
std::string unknown_variant(std::string_view name) {
  return "unknown variant `" + std::string(name) + "`, expected one of `offer`, `accept`, "
         "`reject`, `done`, `error`, `cert`";
}

std::expected<LanMsg, std::string> decode_object(const wj::Document& doc) {
  auto tag = wj::take_string(doc, "type");
  if (!tag) return std::unexpected(tag.error());
  const Variant* variant = find_variant(*tag);
  if (variant == nullptr) return std::unexpected(unknown_variant(*tag));
  std::vector<FieldValue> values;
  // Fields are asked for by name but stored in table order, which build() needs. The first one
  // that fails ends the decoding with its error. Members the table does not list are not looked at
  // here.
  for (const auto& [name, type] : variant->fields) {
    if (type == Field::Str) {
      auto v = wj::take_string(doc, name);
      if (!v) return std::unexpected(v.error());
      values.emplace_back(std::move(*v));
    } else {
      auto v = wj::take_u64(doc, name);
      if (!v) return std::unexpected(v.error());
      values.emplace_back(*v);
    }
  }
  return build(variant->wire, values);
}

// The positional form: the tag, then the fields without names, as in
// ["offer","a.txt",5,"ab","d1"].
std::expected<LanMsg, std::string> decode_array(const wj::Document& doc) {
  if (doc.elements.empty()) return std::unexpected("invalid length 0, expected a message tag");
  const auto* tag = std::get_if<std::string>(&doc.elements[0]);
  if (tag == nullptr) return std::unexpected("invalid type for the message tag");
  const Variant* variant = find_variant(*tag);
  if (variant == nullptr) return std::unexpected(unknown_variant(*tag));
  // The tag takes one element, so an offer with four fields needs exactly 5 and an accept exactly
  // 1. Checking this first keeps the index i + 1 below within the array, and unlike the object
  // form it refuses extra values.
  if (doc.elements.size() != variant->fields.size() + 1)
    return std::unexpected("invalid length " + std::to_string(doc.elements.size()) +
                           " for `" + std::string(variant->wire) + "`");
  std::vector<FieldValue> values;
  for (std::size_t i = 0; i < variant->fields.size(); ++i) {
    const auto& [name, type] = variant->fields[i];
    const wj::Value& value = doc.elements[i + 1];
    if (type == Field::Str) {
      const auto* s = std::get_if<std::string>(&value);
      if (s == nullptr) return std::unexpected("invalid type for field `" + std::string(name) + "`");
      values.emplace_back(*s);
    } else {
      // Types are not converted: a size sent as the string "5" is refused.
      const auto* u = std::get_if<std::uint64_t>(&value);
      if (u == nullptr) return std::unexpected("invalid type for field `" + std::string(name) + "`");
      values.emplace_back(*u);
    }
  }
  return build(variant->wire, values);
}

}  // namespace

std::expected<LanMsg, std::string> decode_msg(std::span<const std::uint8_t> plaintext) {
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  // A peer may send a file name that is not UTF-8 (Linux file names are
  // bytes): it is read with U+FFFD for each byte outside UTF-8, the form in
  // which such a name is shown and saved here.
  const bool utf8 = common::is_utf8(text);
  // Stays empty when the input is valid, so the usual message is parsed without a copy. It is
  // declared before `doc` and so outlives it.
  const std::string repaired = utf8 ? std::string() : common::bytes_as_utf8(text);
  auto doc = wj::parse(utf8 ? text : std::string_view(repaired));
  if (!doc) return std::unexpected(doc.error());
  return doc->is_array ? decode_array(*doc) : decode_object(*doc);
}

// ---- diagnostic rendering ----

namespace {

// Appends the text in quotes with control characters escaped, so that a name chosen by the peer
// cannot break a log line or send control codes to a terminal. Printable text, including non-ASCII
// UTF-8, is copied byte by byte.
void debug_string(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto code_point = [&](unsigned cp) {
    out += "\\u{";
    std::string hex;
    do {
      hex.insert(hex.begin(), kDigits[cp & 15]);
      cp >>= 4;
    } while (cp != 0);
    out += hex;
    out += '}';
  };
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each named case uses `continue` to go on to the next byte of the outer loop; only the
    // default reaches the range checks below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      // Takes the remaining ASCII control characters, those without a short escape.
      code_point(c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      code_point(static_cast<unsigned char>(s[i + 1]));  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Gives the form Reject { reason: "full" } for the kinds with a single text field.
std::string one_field(std::string_view variant, std::string_view field, std::string_view value) {
  std::string out(variant);
  out += " { ";
  out += field;
  out += ": ";
  debug_string(out, value);
  out += " }";
  return out;
}

}  // namespace

// For people only; decode_msg does not read this form. The field values are included in full,
// however long. The plain names are wrapped in std::string because std::visit needs the same
// return type from each lambda.
std::string render_msg(const LanMsg& msg) {
  return std::visit(Overloaded{
                        [](const Offer& m) {
                          std::string out = "Offer(Offer { file_name: ";
                          debug_string(out, m.file_name);
                          out += ", size: " + std::to_string(m.size) + ", sha256: ";
                          debug_string(out, m.sha256);
                          out += ", from_device: ";
                          debug_string(out, m.from_device);
                          out += " })";
                          return out;
                        },
                        [](const Accept&) { return std::string("Accept"); },
                        [](const Reject& m) { return one_field("Reject", "reason", m.reason); },
                        [](const Done&) { return std::string("Done"); },
                        [](const Error& m) { return one_field("Error", "reason", m.reason); },
                        [](const Cert& m) { return one_field("Cert", "cert_json", m.cert_json); },
                    },
                    msg);
}

// ---- frames ----

std::array<std::uint8_t, 4> length_prefix(std::uint32_t length) {
  // Highest byte first, the order commit() reads back: 300 becomes 00 00 01 2c.
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The space still to be filled, first in the header and then in the body. The caller writes up to
// that many bytes and reports the number to commit(). It is empty once a frame is complete, until
// take() is called.
std::span<std::uint8_t> FrameReader::prepare() {
  if (complete_) return {};
  if (!in_body_) return std::span(header_).subspan(have_);
  return std::span(body_).subspan(have_);
}

// `n` must not exceed the size of the span prepare() gave. Returns true when the whole frame is
// there, false when more bytes are needed.
LanResult<bool> FrameReader::commit(std::size_t n) {
  have_ += n;
  if (!in_body_) {
    if (have_ < header_.size()) return false;
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a first byte of
    // 0x80 or more would land in the sign bit.
    const std::uint32_t len = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                              (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
    const bool handshake = kind_ == FrameKind::Handshake;
    const std::uint32_t max =
        handshake ? LanLimits::kMaxHandshakeFrame : LanLimits::kMaxTransportFrame;
    // Checked before the body is allocated, so the length a peer announces cannot claim more
    // memory than the limit for this kind of frame. The reader keeps its full header after the
    // error and does not go on to a body.
    if (len > max) {
      return std::unexpected(LanError::protocol((handshake ? "握手帧超长: " : "帧超长: ") +
                                                std::to_string(len)));
    }
    in_body_ = true;
    // From here on `have_` counts body bytes, no longer header bytes.
    have_ = 0;
    body_.assign(len, 0);
  }
  // Reached right after the header too, so a length of 0 completes the frame at once with an empty
  // body; otherwise 0 differs from the size and the reader waits for data.
  complete_ = have_ == body_.size();
  return complete_;
}

// Meant for a complete frame: called earlier, it would return a body whose unread part is still
// zeros. The header needs no clearing, since `have_` at 0 makes the next frame overwrite it.
std::vector<std::uint8_t> FrameReader::take() {
  std::vector<std::uint8_t> out = std::move(body_);
  body_ = {};
  have_ = 0;
  in_body_ = false;
  complete_ = false;
  return out;
}

// Pushes bytes already in memory through prepare() and commit(), and stops at the end of one
// frame. For 00 00 00 01 aa bb it copies 4 bytes, then 1, and returns 5 with `complete` set; bb
// belongs to the next frame, to be fed again after take(). While a finished frame has not been
// taken it uses nothing and returns 0.
LanResult<std::size_t> FrameReader::feed(std::span<const std::uint8_t> input, bool& complete) {
  std::size_t used = 0;
  complete = complete_;
  while (!complete && used < input.size()) {
    auto dst = prepare();
    const std::size_t n = std::min(dst.size(), input.size() - used);
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(used), n, dst.begin());
    used += n;
    auto done = commit(n);
    if (!done) return std::unexpected(done.error());
    complete = *done;
  }
  return used;
}

}  // namespace parlaneo::lan
