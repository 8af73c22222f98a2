/*
 * Pins down the wire format from both ends: the JSON text of messages, and the length-prefixed
 * frames that bytes are cut into. Message tests run tables through encode_msg, decode_msg and
 * render_msg and compare whole strings, so a change of field order, escaping or wording shows up.
 * Frame tests drive a FrameReader by hand, without a socket: feed() takes bytes and says how many
 * it used, and take() hands over the body once a frame is complete.
 */
#include "parlaneo/lan/proto.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lan_fixture.h"

namespace parlaneo::lan {
namespace {

using testing::bytes_of;

// Checks both directions: the message must encode to exactly this text, and the text must decode
// to an equal message. The size 18446744073709551615 is the largest 64-bit value and would lose
// digits if it passed through a double. Byte 0x01 is escaped, while 0x7f goes out raw.
TEST(LanMsgEncoding, ExactBytes) {
  const std::pair<LanMsg, std::string> cases[] = {
      {Accept{}, R"({"type":"accept"})"},
      {Done{}, R"({"type":"done"})"},
      {Reject{"对端拒绝接收"}, R"({"type":"reject","reason":"对端拒绝接收"})"},
      {Error{"协议错误: a\"b\\c\n"}, R"({"type":"error","reason":"协议错误: a\"b\\c\n"})"},
      {Cert{R"({"device_id":"d"})"}, R"({"type":"cert","cert_json":"{\"device_id\":\"d\"}"})"},
      {Offer{"报告 1.pdf", 18446744073709551615ull, "ab", "PC\t\x01\x7f"},
       "{\"type\":\"offer\",\"file_name\":\"报告 1.pdf\",\"size\":18446744073709551615,"
       "\"sha256\":\"ab\",\"from_device\":\"PC\\t\\u0001\x7f\"}"},
      {Offer{"", 0, "", ""},
       R"({"type":"offer","file_name":"","size":0,"sha256":"","from_device":""})"},
  };
  for (const auto& [msg, text] : cases) {
    EXPECT_EQ(encode_msg(msg), text);
    auto back = decode_msg(bytes_of(text));
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, msg);
  }
  EXPECT_EQ(encode_msg(Accept{}).size(), 17u);
}

// Unknown fields are skipped, and so is a known field that the message type does not use, even
// with a value of the wrong type, as "reason":5 in a done. Fields may come in any order, "type"
// included. The array form holds the type and then the field values in their fixed order.
TEST(LanMsgDecoding, AcceptedForms) {
  const std::pair<std::string, LanMsg> cases[] = {
      {"{\"type\":\"accept\"}\n", Accept{}},
      {"{\"type\":\"accept\"} \t\r\n", Accept{}},
      {R"({"reason":"r","type":"reject"})", Reject{"r"}},
      {R"({"type":"done","extra":[1,{"x":[]}],"reason":5})", Done{}},
      {R"({"x":null,"type":"accept","type2":"offer"})", Accept{}},
      {R"({"type":"offer","file_name":"a","size":3,"sha256":"s","from_device":"d","more":{}})",
       Offer{"a", 3, "s", "d"}},
      {R"({"type":"offer","reason":1,"file_name":"a","size":3,"sha256":"s","from_device":"d"})",
       Offer{"a", 3, "s", "d"}},
      {R"({"type":"reject","reason":"\u00e9\ud83d\ude00"})", Reject{"é😀"}},
      {R"(["accept"])", Accept{}},
      {R"(["offer","a",3,"s","d"])", Offer{"a", 3, "s", "d"}},
      {R"(["error","why"])", Error{"why"}},
      {R"(["cert","{}"])", Cert{"{}"}},
      // Bytes outside UTF-8 (a file name from a Linux peer): U+FFFD for each.
      {"{\"type\":\"reject\",\"reason\":\"\xff\"}", Reject{"\uFFFD"}},
      {"{\"type\":\"offer\",\"file_name\":\"caf\xe9-latin1.txt\",\"size\":3,"
       "\"sha256\":\"s\",\"from_device\":\"d\xe2\x82\"}",
       Offer{"caf\uFFFD-latin1.txt", 3, "s", "d\uFFFD\uFFFD"}},
  };
  for (const auto& [text, msg] : cases) {
    auto got = decode_msg(bytes_of(text));
    ASSERT_TRUE(got) << text << ": " << got.error();
    EXPECT_EQ(*got, msg) << text;
  }
}

// Leniency ends here: a repeated "type", or a repeated field that the message uses, is an error,
// as are a type in other letter case and an array with too few or too many values. A raw byte
// outside UTF-8 is replaced inside a string but refused after the message, and an escaped lone
// surrogate is refused even inside one.
TEST(LanMsgDecoding, RefusedForms) {
  // Starts with a comma and closes the object, so the offers built from it differ from a valid one
  // just in their size part. Even 1e3 and -0 are refused, though their values are whole numbers.
  const std::string offer_tail = R"(,"file_name":"a","sha256":"s","from_device":"d"})";
  const std::string cases[] = {
      "{\"type\":\"accept\"}x",
      "{\"type\":\"accept\"}\f",
      "{\"type\":\"accept\"}{}",
      R"({"type":"accept","type":"accept"})",
      R"({"type":"Accept"})",
      R"({"type":"ACCEPT"})",
      R"({"type":1})",
      R"({"type":null})",
      R"({"kind":"accept"})",
      R"({"type":"reject"})",
      R"({"type":"reject","reason":1})",
      R"({"type":"reject","reason":"a","reason":"b"})",
      R"({"type":"offer","size":-1)" + offer_tail,
      R"({"type":"offer","size":1.5)" + offer_tail,
      R"({"type":"offer","size":"5")" + offer_tail,
      R"({"type":"offer","size":1e3)" + offer_tail,
      R"({"type":"offer","size":-0)" + offer_tail,
      R"({"type":"offer","size":18446744073709551616)" + offer_tail,
      R"({"type":"offer","size":1,"size":1)" + offer_tail,
      R"({"type":"offer")" + offer_tail,
      "{\"type\":\"accept\"}\xff",
      R"({"type":"reject","reason":"\udc00"})",
      R"("accept")",
      "[]",
      R"(["accept",1])",
      R"(["reject"])",
      R"(["reject","a","b"])",
      R"(["offer","a","3","s","d"])",
      R"(["offer","a",3,"s"])",
      R"([{"type":"accept"}])",
      R"(["Accept"])",
      "",
  };
  for (const auto& text : cases) EXPECT_FALSE(decode_msg(bytes_of(text))) << text;
}

// Quotes, backslashes and control characters are escaped, U+0085 among them, while printable text
// such as é文 stays as it is. The explicit length 6 is needed because the literal holds a NUL,
// where a plain C string would end.
TEST(LanMsgRendering, DiagnosticForms) {
  const std::pair<LanMsg, std::string> cases[] = {
      {Accept{}, "Accept"},
      {Done{}, "Done"},
      {Reject{"no"}, R"(Reject { reason: "no" })"},
      {Error{"a\"b\\c"}, R"(Error { reason: "a\"b\\c" })"},
      {Cert{"{\"x\":1}"}, R"(Cert { cert_json: "{\"x\":1}" })"},
      {Offer{"a.txt", 5, "ab", "PC"},
       R"(Offer(Offer { file_name: "a.txt", size: 5, sha256: "ab", from_device: "PC" }))"},
      {Error{std::string("\t\n\r\0\x1b\x7f", 6) + "\xc2\x85" + "é文"},
       R"(Error { reason: "\t\n\r\0\u{1b}\u{7f}\u{85}é文" })"},
  };
  for (const auto& [msg, text] : cases) EXPECT_EQ(render_msg(msg), text);
}

// The reason in a peer error can itself be a display text, so prefixes may stack up, as in "对端错误:
// IO 错误: Not a directory".
TEST(LanError, DisplayTexts) {
  const std::pair<LanError, std::string> cases[] = {
      {LanError::io("early eof"), "IO 错误: early eof"},
      {LanError::protocol("连接超时"), "协议错误: 连接超时"},
      {LanError::crypto(noise::decrypt_error()), "加密错误: decrypt error"},
      {LanError::crypto(noise::state_error("Exhausted")), "加密错误: state error: Exhausted"},
      {LanError::rejected("对端拒绝接收"), "对端拒绝: 对端拒绝接收"},
      {LanError::peer_error("sha256 校验失败"), "对端错误: sha256 校验失败"},
      {LanError::cert("证书已过期"), "证书校验失败: 证书已过期"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// Builds one whole frame: the prefix for `len`, then `len` bytes of `fill`. The vector starts out
// full of `fill` and the prefix overwrites its front.
std::vector<std::uint8_t> framed(std::uint32_t len, std::uint8_t fill) {
  auto prefix = length_prefix(len);
  std::vector<std::uint8_t> out(prefix.size() + len, fill);
  std::ranges::copy(prefix, out.begin());
  return out;
}

// Feeds `stream` in two pieces split at `split` and collects the frames.
LanResult<std::vector<std::vector<std::uint8_t>>> read_all(FrameKind kind,
                                                           std::span<const std::uint8_t> stream,
                                                           std::size_t split) {
  FrameReader reader(kind);
  std::vector<std::vector<std::uint8_t>> frames;
  for (auto piece : {stream.first(split), stream.subspan(split)}) {
    // One piece may hold several frames, and feed() can stop at the end of one, so the unused rest
    // is fed again. A frame cut by the split stays in the reader until the second piece; one still
    // unfinished at the end is not returned.
    while (!piece.empty()) {
      bool complete = false;
      auto used = reader.feed(piece, complete);
      if (!used) return std::unexpected(used.error());
      piece = piece.subspan(*used);
      if (complete) frames.push_back(reader.take());
    }
  }
  return frames;
}

TEST(FrameReader, SameFramesWhereverTheStreamIsSplit) {
  std::vector<std::uint8_t> stream;
  const std::vector<std::vector<std::uint8_t>> expected = {
      std::vector<std::uint8_t>(5, 1), {}, std::vector<std::uint8_t>(300, 2), {7}};
  for (const auto& f : expected) {
    auto prefix = length_prefix(static_cast<std::uint32_t>(f.size()));
    stream.insert(stream.end(), prefix.begin(), prefix.end());
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (auto kind : {FrameKind::Handshake, FrameKind::Transport}) {
    // The stream is 322 bytes: four prefixes of 4 and bodies of 5, 0, 300 and 1. Splitting at 2
    // cuts the first prefix, at 7 the first body, and at 0 or 322 one piece is empty.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      auto frames = read_all(kind, stream, split);
      ASSERT_TRUE(frames) << split;
      EXPECT_EQ(*frames, expected) << "split at " << split;
    }
  }
}

TEST(FrameReader, LengthLimits) {
  struct Case {
    FrameKind kind;
    std::uint32_t len;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {FrameKind::Handshake, 0, nullptr},
      {FrameKind::Handshake, 4096, nullptr},
      {FrameKind::Handshake, 4097, "协议错误: 握手帧超长: 4097"},
      {FrameKind::Handshake, 5000, "协议错误: 握手帧超长: 5000"},
      {FrameKind::Transport, 62464, nullptr},
      {FrameKind::Transport, 62465, "协议错误: 帧超长: 62465"},
      {FrameKind::Transport, 65535, "协议错误: 帧超长: 65535"},
      {FrameKind::Transport, 0xffffffffu, "协议错误: 帧超长: 4294967295"},
  };
  for (const auto& c : cases) {
    FrameReader reader(c.kind);
    auto prefix = length_prefix(c.len);
    bool complete = false;
    // Just the prefix is fed, so a refusal must come before any body byte arrives. For 0xffffffff
    // no body is ever built, since the loop moves on first.
    auto used = reader.feed(prefix, complete);
    if (c.error != nullptr) {
      ASSERT_FALSE(used) << c.len;
      EXPECT_EQ(used.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(used) << c.len;
    EXPECT_EQ(reader.prepare().size(), c.len) << "the body is asked for exactly";
    const auto body = framed(c.len, 9);
    auto rest = std::span(body).subspan(4);
    // With length 0 the frame may already be complete after its prefix, and there is no body left
    // to feed.
    if (!complete) {
      ASSERT_TRUE(reader.feed(rest, complete));
    }
    EXPECT_TRUE(complete);
    EXPECT_EQ(reader.take().size(), c.len);
  }
}

TEST(FrameReader, NeverAsksBeyondTheCurrentFrame) {
  FrameReader reader(FrameKind::Transport);
  EXPECT_EQ(reader.prepare().size(), 4u);
  const auto stream = framed(3, 1);
  bool complete = false;
  auto used = reader.feed(std::span(stream).first(2), complete);
  EXPECT_EQ(*used, 2u);
  EXPECT_EQ(reader.prepare().size(), 2u);
  std::vector<std::uint8_t> more(stream.begin() + 2, stream.end());
  more.push_back(0xee);  // the next frame's first byte
  // Six bytes go in: the prefix's last two, three of body and one of the next frame. The reader
  // must pass from prefix to body within this call and leave the sixth byte to the caller, hence
  // 5.
  used = reader.feed(more, complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(*used, 5u);
}

}  // namespace
}  // namespace parlaneo::lan
