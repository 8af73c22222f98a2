/*
 * Covers device_cert_to_json and parse_device_cert_json as a pair, with no signing involved. The
 * reader judges only the form of the JSON, so short texts such as "d-1" pass as IDs and keys. One
 * test goes out and back, one feeds it malformed text, and one tries the limits of issued_at.
 */
#include <gtest/gtest.h>

#include "parlaneo/common/cert.h"

namespace parlaneo::common {
namespace {

TEST(DeviceCertJson, WriterAndReaderRoundTrip) {
  const DeviceCert cert{{"d-1", "u-1", "名字\n\"q\"", "ab", -42}, "cd"};
  const std::string json = device_cert_to_json(cert);
  EXPECT_EQ(json,
            R"({"device_id":"d-1","user_id":"u-1","name":"名字\n\"q\"","pub_key":"ab","issued_at":-42,"sig":"cd"})");
  auto back = parse_device_cert_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, cert);
}

TEST(DeviceCertJson, ReaderRejectsWrongShapes) {
  const std::string rest = R"("user_id":"u","name":"n","pub_key":"k","issued_at":1,"sig":"s")";
  struct Case {
    std::string json;
    std::string error_part;
  };
  // Where one field is at fault, the error must name it. Note that -0 is refused as issued_at
  // although it equals 0, and that a lone surrogate, a raw 0xff byte and a leading byte order mark
  // each fail the whole text.
  const Case cases[] = {
      {R"({"device_id":1,)" + rest + "}", "device_id"},
      {R"({"device_id":null,)" + rest + "}", "device_id"},
      {"{" + rest + "}", "missing field `device_id`"},
      {R"({"device_id":"d","device_id":"d",)" + rest + "}", "duplicate field `device_id`"},
      {R"({"device_id":"d","user_id":"u","name":"n","pub_key":"k","issued_at":-0,"sig":"s"})",
       "issued_at"},
      {R"({"device_id":"d","user_id":"u","name":"n","pub_key":"k","issued_at":true,"sig":"s"})",
       "issued_at"},
      {R"({"device_id":"d","user_id":"u","name":"n","pub_key":"k","issued_at":1,"sig":["s"]})",
       "sig"},
      {R"({"device_id":"d\ud800","user_id":"u","name":"n","pub_key":"k","issued_at":1,"sig":"s"})",
       ""},
      {"{\"device_id\":\"\xff\"," + rest + "}", ""},
      {"\xEF\xBB\xBF{\"device_id\":\"d\"," + rest + "}", ""},
      {R"("just a string")", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_device_cert_json(c.json);
    // Stops the test on success, since error() below may only be read on a failed result.
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

TEST(DeviceCertJson, ReaderAcceptsTheInt64Range) {
  // Ends at issued_at so that each number can be appended with the closing brace.
  const std::string head = R"({"device_id":"d","user_id":"u","name":"n","pub_key":"k","sig":"s","issued_at":)";
  EXPECT_EQ(parse_device_cert_json(head + "9223372036854775807}")->body.issued_at, INT64_MAX);
  EXPECT_EQ(parse_device_cert_json(head + "-9223372036854775808}")->body.issued_at, INT64_MIN);
  EXPECT_FALSE(parse_device_cert_json(head + "-9223372036854775809}"));
}

}  // namespace
}  // namespace parlaneo::common
