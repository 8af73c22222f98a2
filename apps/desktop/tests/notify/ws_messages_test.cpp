// The notification channel's messages: which texts the client accepts from the
// server and what it reads from them, and the exact bytes it sends.
#include "notify/ws_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace parlaneo::desktop {
namespace {

// One row of the table in the test below. The text is decoded once and the outcome is either
// compared as a whole message or required to be a failure, so a row checks the chosen kind and its
// contents together.
struct DecodeCase {
  // Printed through SCOPED_TRACE when a check fails, which is the only way to tell the rows apart,
  // as they share the same assertion lines.
  const char* name;
  std::string text;
  // An empty optional is a firm demand that decoding fails. It does not mean that the result is
  // left unchecked.
  std::optional<ServerMsg> expected;  // nothing: rejected
};

// Builds the message that kTransferBody has to decode to. The two must be changed together: ids,
// file name, size 5 and digest are written out in both. The creation time 1700000000 is only here,
// so a row that expects this value has to add the same number to its text.
NewTransfer transfer(std::optional<std::string> sender = std::nullopt, std::uint64_t size = 5) {
  return NewTransfer{"t-1", "f-1", "a.txt", size, "ABCdef", std::move(sender), 1700000000};
}

// Holds the required fields except created_at, and leaves out the optional sender. Rows can then
// add, vary or omit these two without repeating the rest.
const std::string kTransferBody =
    R"("transfer_id":"t-1","file_id":"f-1","file_name":"a.txt","size":5,"sha256":"ABCdef")";

// Puts the extra members straight after the sha256 value, so a non-empty argument must bring its
// own leading comma, as in `,"created_at":1`. An empty argument still gives well-formed JSON,
// which is how the row without created_at fails for the missing field and not for its syntax.
std::string new_transfer_with(const std::string& extra) {
  return R"({"type":"new_transfer",)" + kTransferBody + extra + "}";
}

// The rows fix where the decoder is lenient and where it is strict. Unknown members are skipped,
// even nested ones, and an optional field may be absent or null with the same result. A required
// field that is null, a known member given twice, a number of the wrong form and anything but
// white space after the message are all refused.
TEST(DecodeServerMsg, AcceptsAndRejectsTexts) {
  // Number rows sit at the edges of their types: size 18446744073709551615 is the largest unsigned
  // 64-bit value and passes, while one more is refused; created_at goes down to the smallest
  // signed 64-bit value. In array form a field is known by its position, so a missing sender must
  // be written as null to keep the creation time in its place.
  const DecodeCase cases[] = {
      // Every kind in object form.
      {"pong", R"({"type":"pong"})", Pong{}},
      {"pong ignores other members", R"({"type":"pong","file_id":3})", Pong{}},
      {"device online",
       R"({"type":"device_online","device_id":"d","name":"PC","platform":"linux"})",
       DeviceOnline{"d", "PC", "linux"}},
      {"tag after the field", R"({"device_id":"d1","type":"device_offline"})", DeviceOffline{"d1"}},
      {"new transfer",
       new_transfer_with(R"(,"sender_device_name":"Laptop","created_at":1700000000)"),
       transfer("Laptop")},
      {"new transfer without sender", new_transfer_with(R"(,"created_at":1700000000)"), transfer()},
      {"new transfer with null sender",
       new_transfer_with(R"(,"sender_device_name":null,"created_at":1700000000)"), transfer()},
      {"new transfer with nested extras",
       new_transfer_with(R"(,"x":{"a":[1,{"b":null}]},"y":[[]],"created_at":1700000000)"),
       transfer()},
      {"largest size",
       R"({"type":"new_transfer","transfer_id":"t-1","file_id":"f-1","file_name":"a.txt","size":18446744073709551615,"sha256":"ABCdef","created_at":1700000000})",
       transfer(std::nullopt, 18446744073709551615ull)},
      {"negative created_at",
       R"({"type":"new_transfer","transfer_id":"t","file_id":"f","file_name":"n","size":0,"sha256":"","created_at":-9223372036854775808})",
       NewTransfer{"t", "f", "n", 0, "", std::nullopt, INT64_MIN}},
      {"transfer updated",
       R"({"type":"transfer_updated","transfer_id":"t","device_id":"d","state":"delivered"})",
       TransferUpdated{"t", "d", TransferState::delivered}},
      {"transfer updated without device",
       R"({"type":"transfer_updated","transfer_id":"t","state":"pending"})",
       TransferUpdated{"t", std::nullopt, TransferState::pending}},
      {"transfer updated with null device",
       R"({"type":"transfer_updated","transfer_id":"t","device_id":null,"state":"notified"})",
       TransferUpdated{"t", std::nullopt, TransferState::notified}},
      {"escaped strings", R"({"type":"device_offline","device_id":"a\"b\\c\u00e9"})",
       DeviceOffline{"a\"b\\c\xc3\xa9"}},
      {"white space around", " \t\r\n{\"type\":\"pong\"}  \n", Pong{}},
      // The array form: the tag first, then the fields in declared order.
      {"array pong", R"(["pong"])", Pong{}},
      {"array device offline", R"(["device_offline","d"])", DeviceOffline{"d"}},
      {"array new transfer", R"(["new_transfer","t-1","f-1","a.txt",5,"ABCdef",null,1700000000])",
       transfer()},
      {"array transfer updated", R"(["transfer_updated","t",null,"downloading"])",
       TransferUpdated{"t", std::nullopt, TransferState::downloading}},
      {"array too short", R"(["device_online","d","PC"])", std::nullopt},
      {"array too long", R"(["device_offline","d","x"])", std::nullopt},
      {"array without tag", R"([])", std::nullopt},
      {"array with a number tag", R"([1,"d"])", std::nullopt},
      // The tag.
      {"no type", R"({"device_id":"d"})", std::nullopt},
      {"capital tag", R"({"type":"Pong"})", std::nullopt},
      {"client tag", R"({"type":"ping"})", std::nullopt},
      {"unknown tag", R"({"type":"device_renamed","device_id":"d"})", std::nullopt},
      {"number tag", R"({"type":1})", std::nullopt},
      {"null tag", R"({"type":null})", std::nullopt},
      {"type twice", R"({"type":"pong","type":"pong"})", std::nullopt},
      // Fields.
      {"missing device id", R"({"type":"device_offline"})", std::nullopt},
      {"null device id", R"({"type":"device_offline","device_id":null})", std::nullopt},
      {"device id twice", R"({"type":"device_offline","device_id":"a","device_id":"b"})",
       std::nullopt},
      {"device id a number", R"({"type":"device_offline","device_id":7})", std::nullopt},
      {"missing created_at", new_transfer_with(""), std::nullopt},
      {"missing sha256",
       R"({"type":"new_transfer","transfer_id":"t","file_id":"f","file_name":"n","size":1,"created_at":1})",
       std::nullopt},
      {"sender a number", new_transfer_with(R"(,"sender_device_name":1,"created_at":1)"),
       std::nullopt},
      {"created_at as a date", new_transfer_with(R"(,"created_at":"2024-01-01T00:00:00Z")"),
       std::nullopt},
      {"created_at fraction", new_transfer_with(R"(,"created_at":1.0)"), std::nullopt},
      {"size -1",
       R"({"type":"new_transfer","transfer_id":"t","file_id":"f","file_name":"n","size":-1,"sha256":"","created_at":1})",
       std::nullopt},
      {"size 1.5",
       R"({"type":"new_transfer","transfer_id":"t","file_id":"f","file_name":"n","size":1.5,"sha256":"","created_at":1})",
       std::nullopt},
      {"size 1e3",
       R"({"type":"new_transfer","transfer_id":"t","file_id":"f","file_name":"n","size":1e3,"sha256":"","created_at":1})",
       std::nullopt},
      {"size as a string",
       R"({"type":"new_transfer","transfer_id":"t","file_id":"f","file_name":"n","size":"5","sha256":"","created_at":1})",
       std::nullopt},
      {"size beyond 64 bits",
       R"({"type":"new_transfer","transfer_id":"t","file_id":"f","file_name":"n","size":18446744073709551616,"sha256":"","created_at":1})",
       std::nullopt},
      {"unknown state", R"({"type":"transfer_updated","transfer_id":"t","state":"lost"})",
       std::nullopt},
      {"capital state", R"({"type":"transfer_updated","transfer_id":"t","state":"Delivered"})",
       std::nullopt},
      {"state a number", R"({"type":"transfer_updated","transfer_id":"t","state":1})",
       std::nullopt},
      {"state as an object",
       R"({"type":"transfer_updated","transfer_id":"t","state":{"pending":null}})", std::nullopt},
      {"device id of update a number",
       R"({"type":"transfer_updated","transfer_id":"t","device_id":5,"state":"pending"})",
       std::nullopt},
      // The text as a whole.
      {"trailing character", R"({"type":"pong"}x)", std::nullopt},
      {"two objects", R"({"type":"pong"}{"type":"pong"})", std::nullopt},
      {"plain text", "hello", std::nullopt},
      {"a string", R"("pong")", std::nullopt},
      {"empty", "", std::nullopt},
      {"cut short", R"({"type":"pong")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_server_msg(c.text);
    // Tests whether the row expects a message at all; the message itself is compared further down.
    if (c.expected) {
      // A failed ASSERT leaves the whole test, so later rows do not run. It has to stop here
      // because the next line dereferences the result.
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      EXPECT_FALSE(decoded.has_value());
    }
  }
}

// Checks the state names in both directions: from the wire text to the enum through the decoder,
// and back through transfer_state_name.
TEST(DecodeServerMsg, EveryStateName) {
  // A state added to the protocol needs a row here, since nothing in the loop notices an
  // enumerator that the list lacks.
  const std::pair<const char*, TransferState> states[] = {
      {"pending", TransferState::pending},
      {"notified", TransferState::notified},
      {"downloading", TransferState::downloading},
      {"delivered", TransferState::delivered}};
  for (auto [name, state] : states) {
    // The raw string ends just inside the opening quote of the state value, so the appended piece
    // has to close both the string and the object.
    auto decoded = decode_server_msg(
        std::string(R"({"type":"transfer_updated","transfer_id":"t","state":")") + name + "\"}");
    ASSERT_TRUE(decoded.has_value()) << name;
    // std::get throws if the decoder chose another kind of message, which also fails the test.
    EXPECT_EQ(std::get<TransferUpdated>(*decoded).state, state);
    EXPECT_EQ(transfer_state_name(state), name);
  }
}

// Compares text and not parsed JSON, so member order, the absence of spaces and the choice of
// escapes are all part of what is fixed.
TEST(EncodeClientMsg, ExactBytes) {
  const std::pair<ClientMsg, std::string> cases[] = {
      {Ping{}, R"({"type":"ping"})"},
      {Ack{"t-1"}, R"({"type":"ack","transfer_id":"t-1"})"},
      {Ack{"a\"b\\c"}, R"({"type":"ack","transfer_id":"a\"b\\c"})"},
      {Ack{"a\nb\tc\b\f\r"}, R"({"type":"ack","transfer_id":"a\nb\tc\b\f\r"})"},
      {Ack{std::string("\x01\x1f", 2)}, R"({"type":"ack","transfer_id":"\u0001\u001f"})"},
      {Ack{"a/b\x7f\xc3\xa9"}, "{\"type\":\"ack\",\"transfer_id\":\"a/b\x7f\xc3\xa9\"}"},
  };
  for (const auto& [msg, bytes] : cases) {
    EXPECT_EQ(encode_ws_client_msg(msg), bytes);
  }
  // The lengths are counted independently of the strings above: 15 for the ping, and 34 for the
  // acknowledgement, of which the quoted id takes 5.
  EXPECT_EQ(encode_ws_client_msg(Ping{}).size(), 15u);
  EXPECT_EQ(encode_ws_client_msg(Ack{"t-1"}).size(), 34u);
}

}  // namespace
}  // namespace parlaneo::desktop
