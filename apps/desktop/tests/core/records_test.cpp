// The account, session, token and certificate records: UUID text forms, the
// compact writers and the strict readers with their error texts.
#include "core/records.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace parlaneo::desktop {
namespace {

// Holds the record writers to exact output text, and the UUID parser and record readers to exact
// error messages, so a change of one character fails a test. The sample user and certificate exist
// twice, as JSON text and as structs, and the two must agree: writer tests go from struct to text,
// reader tests mostly from text to struct or error. Many expected columns are computed from the
// length of the input, so the spacing and key order of the samples matter as much as their values.
// The helpers build fresh values, so the tests share no changing state and can run in any order.
constexpr const char* kId = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr const char* kUserJson =
    R"({"id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","email":"ann@example.com",)"
    R"("display_name":"Ann","verified":true,"created_at":"2024-05-01T10:00:00Z"})";
constexpr const char* kPubKey = "8f40c5adb68f25624ae5b214ea767a6ec94d829d3d7b5e1ad1ba6f3e2138285f";

// Text twin of cert(): changing a value in one without the other breaks the writer tests and the
// equality checks after reading.
std::string cert_json() {
  return std::string(R"({"device_id":"d-1","user_id":"u-1","name":"Laptop","pub_key":")") +
         kPubKey + R"(","issued_at":1700000000,"sig":"abcd"})";
}

// Joins the parts with newlines and adds none at the end, so part n becomes line n of the text.
// That mapping holds only if the first part is not empty, because the separator is skipped while
// the output is still empty.
std::string lines(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '\n';
    out += part;
  }
  return out;
}

// Dereferences without a check, which is valid only while kId parses; an expected that holds an
// error must not be dereferenced.
Uuid id() { return *Uuid::parse(kId); }

UserInfo user() { return UserInfo{id(), "ann@example.com", "Ann", true, "2024-05-01T10:00:00Z"}; }

DeviceCert cert() {
  return DeviceCert{DeviceCertBody{"d-1", "u-1", "Laptop", kPubKey, 1700000000}, "abcd"};
}

// Folds both outcomes into one string, so a table can list "ok" beside error texts and a single
// comparison covers success and failure.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "ok" : result.error();
}

// ---- UUID -----------------------------------------------------------------------

TEST(UuidText, AcceptsTheFourFormsInEitherCase) {
  // Hyphenated, plain 32-digit, braced and URN forms. Digits and the URN prefix may mix upper and
  // lower case, and all seven inputs must come out as the same lower-case hyphenated text.
  const char* forms[] = {
      "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
      "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",
      "6f1e2d3c4b5a49788695a4b3c2d1e0f9",
      "{6F1E2D3C-4b5a-4978-8695-a4b3c2d1e0f9}",
      "urn:uuid:6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
      "URN:UUID:6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",
      "Urn:Uuid:6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
  };
  for (const char* form : forms) {
    auto parsed = Uuid::parse(form);
    // The streamed error() is evaluated only when the assertion fails, which is the only time an
    // error exists to be read. ASSERT rather than EXPECT stops the test before the next line
    // dereferences a missing value.
    ASSERT_TRUE(parsed) << form << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), kId) << form;
  }
}

TEST(UuidText, RejectsOtherTextsWithTheReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Positions of bad characters count from 1 in the text as given, prefix included: the `g` is the
  // 36th character inside the braces and so is found at 37, and the `x` after the nine characters
  // of `urn:uuid:` is at 45. Groups count from 0, and the first wrong one is reported: with
  // lengths 8, 3, 4, 4, 13 the total is the usual 36 characters, yet group 1 is named. Empty text
  // is a length error, while `{}` counts as one empty group.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abcde", "invalid length: expected length 32 for simple format, found 5"},
      {"abz",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `z` at 3"},
      {"6f1e2d3c-4b5a", "invalid group count: expected 5, found 2"},
      {"6f1e2d3c-4b5a-4978-8695a4b3c2d1e0f9", "invalid group count: expected 5, found 4"},
      {"6f1e2d3c4b5a49788695a4b3c2d1e0f9-", "invalid group count: expected 5, found 2"},
      {"6f1e2d3c-4b5-4978-8695-a4b3c2d1e0f9a",
       "invalid group length in group 1: expected 4, found 3"},
      {"6f1e2d3c0-4b5a-4978-8695-a4b3c2d1e0f",
       "invalid group length in group 0: expected 8, found 9"},
      {"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f90",
       "invalid group length in group 4: expected 12, found 13"},
      {"01234567-0123-0123-0123-01234567", "invalid group length in group 4: expected 12, found 8"},
      {"urn:uuid:6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f",
       "invalid group length in group 4: expected 12, found 11"},
      {"{6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `{` at 1"},
      {"{6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fg}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 37"},
      {"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f\xC3\xA9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `\xC3\xA9` at 36"},
      {"urn:uuid:6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0fx",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `x` at 45"},
      {"urn:isbn:6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `u` at 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {" 6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found ` ` at 1"},
  };
  for (const Case& c : cases) {
    auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.reason) << c.text;
  }
}

TEST(UuidText, RandomIdsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int k = 0; k < 64; ++k) {
    const Uuid u = Uuid::random_v4();
    // The high half of byte 6 holds the version number, and the top two bits of byte 8 must be
    // binary 10, the standard variant. The other 122 bits are free.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    const std::string text = u.to_string();
    // Comparing an expected with a plain value is true only if parsing succeeded and gave the same
    // bytes, so no separate success check is needed.
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  // The set drops duplicates, so a size of 64 means no two ids were equal. With 122 random bits a
  // chance collision is not a practical concern.
  EXPECT_EQ(seen.size(), 64u);
}

// ---- writers ----------------------------------------------------------------------

TEST(RecordWriter, WritesCompactObjectsInDeclaredOrder) {
  EXPECT_EQ(serialize_user_info(user()), kUserJson);

  // An absent display name is written as null and its key is kept, so the set of keys does not
  // depend on the data.
  UserInfo nameless = user();
  nameless.display_name.reset();
  nameless.verified = false;
  EXPECT_EQ(serialize_user_info(nameless),
            R"({"id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","email":"ann@example.com",)"
            R"("display_name":null,"verified":false,"created_at":"2024-05-01T10:00:00Z"})");

  // Both optional members are written as null when absent, just like the display name, and the
  // user object is nested exactly as it is written on its own.
  const Session bare{"at", "rt", user(), std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_session(bare),
            std::string(R"({"access_token":"at","refresh_token":"rt","user":)") + kUserJson +
                R"(,"ca_pub":null,"device_cert":null})");

  const Session full{"at", "rt", user(), "cafe", cert()};
  EXPECT_EQ(serialize_session(full),
            std::string(R"({"access_token":"at","refresh_token":"rt","user":)") + kUserJson +
                R"(,"ca_pub":"cafe","device_cert":)" + cert_json() + "}");

  EXPECT_EQ(serialize_device_cert(cert()), cert_json());
  // Yields just the key and value, without braces, for use inside a larger object.
  EXPECT_EQ(serialize_id_field(id()), R"("id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9")");
}

TEST(RecordWriter, EscapesTextAndNeverFailsOnBrokenBytes) {
  DeviceCert odd = cert();
  odd.body.name = "Ann's \"PC\"\\\n\t\x01 电脑 \xFF\xFE";
  odd.body.issued_at = -5;
  const std::string text = serialize_device_cert(odd);
  EXPECT_NE(text.find(R"("name":"Ann's \"PC\"\\\n\t\u0001 电脑 )"
                      "\xEF\xBF\xBD\xEF\xBF\xBD"
                      R"(")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("issued_at":-5,)"), std::string::npos);
  // Reading back gives the replacement characters and not the original bytes, so the round trip is
  // lossy for broken text, though the result is still valid JSON.
  auto back = parse_device_cert(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->body.name, "Ann's \"PC\"\\\n\t\x01 电脑 \xEF\xBF\xBD\xEF\xBF\xBD");

  UserInfo broken = user();
  // A lead byte with nothing after it, and below it a continuation byte with no lead: two other
  // ways for UTF-8 to be broken.
  broken.email = "a\xC3";
  broken.display_name = "\x80x";
  // dump() throws on invalid UTF-8 by default, so the replacement has to happen while the value is
  // built. The ordered variant keeps insertion order; a plain json object would sort the keys and
  // no longer match the direct writer.
  const nlohmann::ordered_json value = user_info_json(broken);
  EXPECT_EQ(value.dump(), serialize_user_info(broken));
  EXPECT_EQ(user_info_json(user()).dump(), kUserJson);
}

TEST(RecordWriter, SessionsReadBackEqual) {
  // The second session carries a quote, U+2028, and a backslash followed by the letter t, which
  // must not come back as a tab. It also fills both optional members, which the first leaves
  // empty.
  const Session sessions[] = {
      {"at", "rt", user(), std::nullopt, std::nullopt},
      {"a\"t\u2028", "r\\t", user(), "cafe", cert()},
  };
  for (const Session& s : sessions) {
    auto back = deserialize_session(serialize_session(s));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
  }
}

// ---- readers: the cases the record forms single out ---------------------------

TEST(RecordReader, UserInfoWithoutDisplayNameReadsAbsentAndWritesNull) {
  // The key is left out altogether, which reads the same as null. Writing then adds it as null, so
  // this input does not come back byte for byte.
  const std::string text =
      R"({"id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","email":"e","verified":false,"created_at":"c"})";
  auto read = parse_user_info(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->display_name.has_value());
  EXPECT_NE(serialize_user_info(*read).find(R"("display_name":null)"), std::string::npos);
}

TEST(RecordReader, ArrayFormsNeedTheirValues) {
  // The fifth value, created_at, is required, so four are too few. Column 54 is the closing
  // bracket, where the reader learns that the list has ended.
  const std::string four = R"(["6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","e",null,true])";
  EXPECT_EQ(error_of(parse_user_info(four)),
            "invalid length 4, expected struct UserInfo with 5 elements at line 1 column 54");
  auto five = parse_user_info(R"(["6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","e",null,true,"c"])");
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->email, "e");
  EXPECT_FALSE(five->display_name);

  // A session array may stop after the user, because the two values that follow are optional. With
  // only two values the user itself is missing and the read fails.
  auto three = deserialize_session(std::string(R"(["a","r",)") + kUserJson + "]");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->user, user());
  EXPECT_FALSE(three->ca_pub);
  EXPECT_FALSE(three->device_cert);
  EXPECT_EQ(error_of(deserialize_session(R"(["a","r"])")),
            "invalid length 2, expected struct Session with 5 elements at line 1 column 9");
  EXPECT_EQ(error_of(parse_token_pair(R"(["a"])")),
            "invalid length 1, expected struct TokenPair with 5 elements at line 1 column 5");

  auto all =
      parse_token_pair(std::string(R"(["a","r",)") + kUserJson + R"(,"cafe",)" + cert_json() + "]");
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->ca_pub, "cafe");
  EXPECT_EQ(all->device_cert, cert());

  // A surplus element is reported as trailing characters and not as a wrong length. The text ends
  // in `7]`, so size() - 1 is the column of the 7 itself.
  const std::string six = std::string(R"(["a","r",)") + kUserJson + ",null,null,7]";
  EXPECT_EQ(error_of(deserialize_session(six)),
            "trailing characters at line 1 column " + std::to_string(six.size() - 1));
}

TEST(RecordReader, DeviceCertIsAnObjectWithExactlyItsFields) {
  std::string extra = cert_json();
  // Inserted just after the opening brace. The unknown member, nested values included, is skipped
  // and leaves no trace when the certificate is written again.
  extra.insert(1, R"("model":{"x":[1,2]},)");
  auto read = parse_device_cert(extra);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, cert());
  EXPECT_EQ(serialize_device_cert(*read), cert_json());

  // Unlike the user, session and token records, a certificate has no array form. The column counts
  // characters already consumed: an array is refused before its bracket is taken, giving 0, while
  // `null` is read whole first, giving 4.
  EXPECT_EQ(error_of(parse_device_cert(R"(["d","u","n","p",1,"s"])")),
            "invalid type: sequence, expected struct DeviceCert at line 1 column 0");
  EXPECT_EQ(error_of(parse_device_cert("null")),
            "invalid type: null, expected struct DeviceCert at line 1 column 4");

  const std::string cert_array = R"(["d","u","n","p",1,"s"])";
  const std::string session = std::string(R"({"access_token":"a","refresh_token":"r","user":)") +
                              kUserJson + R"(,"device_cert":)" + cert_array + "}";
  // The session ends with the array and one closing brace, so subtracting both leaves the number
  // of characters before the bracket, the nested equivalent of column 0 above.
  const std::string where =
      " at line 1 column " + std::to_string(session.size() - cert_array.size() - 1);
  EXPECT_EQ(error_of(deserialize_session(session)),
            "invalid type: sequence, expected struct DeviceCert" + where);
  EXPECT_EQ(error_of(parse_token_pair(session)),
            "invalid type: sequence, expected struct DeviceCert" + where);
}

TEST(RecordReader, IssuedAtIsASigned64BitInteger) {
  struct Case {
    const char* issued_at;
    const char* result;  // the value written back, or the error without position
  };
  // The limits of the signed range pass, and one above the maximum fails as an integer value. A
  // fraction, an exponent or a negative zero makes the number floating point, so `1e3` is refused
  // although it equals 1000.
  const Case cases[] = {
      {"-5", "-5"},
      {"0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "invalid type: floating point `1.5`, expected i64"},
      {"-0", "invalid type: floating point `-0.0`, expected i64"},
      {"1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"\"5\"", "invalid type: string \"5\", expected i64"},
      {"null", "invalid type: null, expected i64"},
  };
  for (const Case& c : cases) {
    const std::string text =
        std::string(R"({"device_id":"d","user_id":"u","name":"n","pub_key":"p","issued_at":)") +
        c.issued_at + R"(,"sig":"s"})";
    auto read = parse_device_cert(text);
    // The table does not say which outcome is expected: an unexpected success or failure shows up
    // as a mismatch with the result column.
    if (read) {
      EXPECT_EQ(std::to_string(read->body.issued_at), c.result);
      // The input has the writer's key order and no spaces, so it must come back unchanged.
      EXPECT_EQ(serialize_device_cert(*read), text);
    } else {
      // Body fields are checked once the whole object is read.
      EXPECT_EQ(read.error(),
                std::string(c.result) + " at line 1 column " + std::to_string(text.size()));
    }
  }
}

TEST(RecordReader, UuidIdIsWrittenBackCanonical) {
  // Braces and upper case are accepted on input but not kept, so the text of an id can change on a
  // rewrite while its value does not.
  const std::string text =
      R"({"id":"{6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}","email":"e","display_name":null,"verified":true,"created_at":"c"})";
  auto read = parse_user_info(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(
      serialize_user_info(*read),
      R"({"id":"6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","email":"e","display_name":null,"verified":true,"created_at":"c"})");
}

TEST(RecordReader, RangeTakesUnsigned64BitIntegers) {
  struct Case {
    const char* text;
    const char* result;  // "start-end" or the error
  };
  // Start may exceed end, as in 9-2; the reader checks types and not order. Number errors point at
  // the last digit: in `{"start":-1` that is column 11. A value of 2^64 no longer fits an unsigned
  // integer and is reported as floating point, while 2^63 in the certificate test still fits and
  // is reported as an integer. A duplicate is reported at the end of the second key, column 18,
  // before its value is read.
  const Case cases[] = {
      {R"({"start":1,"end":5})", "1-5"},
      {R"({"end":5,"start":1})", "1-5"},
      {"[1,5]", "1-5"},
      {R"({"start":9,"end":2})", "9-2"},
      {R"({"start":18446744073709551615,"end":0,"x":null})", "18446744073709551615-0"},
      {R"({"start":-1,"end":2})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"start":1.0,"end":2})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 12"},
      {R"({"start":1e3,"end":2})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 12"},
      {R"({"start":18446744073709551616,"end":2})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 29"},
      {R"({"start":"1","end":2})", "invalid type: string \"1\", expected u64 at line 1 column 12"},
      {R"({"start":1})", "missing field `end` at line 1 column 11"},
      {R"({"start":1,"start":2,"end":3})", "duplicate field `start` at line 1 column 18"},
      {"[1]", "invalid length 1, expected struct RangeC with 2 elements at line 1 column 3"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct RangeC at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto range = parse_range(c.text);
    const std::string got =
        range ? std::to_string(range->start) + "-" + std::to_string(range->end) : range.error();
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(RecordReader, TokenPairOptionalsAndUnknownKeys) {
  // An explicit null for ca_pub and a missing device_cert must both read as absent. The unknown
  // keys, one plain and one nested, are ignored.
  const std::string text =
      std::string(R"({"status":"ok","access_token":"a","refresh_token":"r","user":)") + kUserJson +
      R"(,"ca_pub":null,"extra":[{"deep":true}]})";
  auto pair = parse_token_pair(text);
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->access_token, "a");
  EXPECT_FALSE(pair->ca_pub);
  EXPECT_FALSE(pair->device_cert);
}

TEST(RecordReader, WholeTextOnlyWithWhiteSpaceAround) {
  const std::string stored =
      serialize_session(Session{"a", "r", user(), std::nullopt, std::nullopt});
  // JSON white space before and after the value is allowed; anything else after it is an error
  // placed at the first extra character, with a newline starting the count again at column 1.
  EXPECT_TRUE(deserialize_session(" \t\r\n" + stored + "\n"));
  EXPECT_EQ(error_of(deserialize_session(stored + "\n{}")),
            "trailing characters at line 2 column 1");
  EXPECT_EQ(error_of(deserialize_session(stored + "x")),
            "trailing characters at line 1 column " + std::to_string(stored.size() + 1));
  EXPECT_EQ(error_of(deserialize_session("")), "EOF while parsing a value at line 1 column 0");
}

// Every fault at its place in a session laid out one member per line.
TEST(RecordReader, SessionFaultsNameTheFieldAndThePlace) {
  const std::string id_line = std::string(R"("id":")") + kId + "\",";
  // Must end in the single digit of issued_at, because a case below replaces the last character to
  // make a bad time.
  const std::string body =
      R"("device_id":"d","user_id":"u","name":"n","pub_key":"p","issued_at":1)";
  const auto session = [&](std::string user_line, std::string cert_line) {
    return lines({"{", R"("access_token":"a",)", R"("refresh_token":"r",)", R"("user":{)", id_line,
                  R"("email":"e",)", user_line, R"("created_at":"c"},)", R"("ca_pub":"cafe",)",
                  cert_line, "}"});
  };
  const std::string good_user = R"("verified":true,)";
  const std::string good_cert = R"("device_cert":{)" + body + R"(,"sig":"s"})";
  // Proves the layout itself is valid, so that a failure in the tables comes from the changed line
  // alone.
  ASSERT_EQ(error_of(deserialize_session(session(good_user, good_cert))), "ok");

  const std::string no_sig = R"("device_cert":{)" + body + "}";
  const std::string twice = R"("device_cert":{"device_id":"x",)" + body + R"(,"sig":"s"})";
  const std::string bad_time =
      R"("device_cert":{"sig":"s",)" + std::string(body).replace(body.size() - 1, 1, "1.5") + "}";
  struct Case {
    std::string user_line;
    std::string cert_line;
    std::string error;
  };
  const Case cases[] = {
      {R"("verified":"yes",)", good_cert,
       R"(invalid type: string "yes", expected a boolean at line 7 column 16)"},
      {R"("verified":1,)", good_cert,
       "invalid type: integer `1`, expected a boolean at line 7 column 12"},
      {R"("display_name":1.5,)", good_cert,
       "invalid type: floating point `1.5`, expected a string at line 7 column 18"},
      {R"("display_name":[],)", good_cert,
       "invalid type: sequence, expected a string at line 7 column 15"},
      {R"("verified":true,"verified":false,)", good_cert,
       "duplicate field `verified` at line 7 column 26"},
      {R"("display_name":null,)", good_cert, "missing field `verified` at line 8 column 17"},
      {good_user, no_sig, "missing field `sig` at line 10 column " + std::to_string(no_sig.size())},
      {good_user, twice,
       "duplicate field `device_id` at line 10 column " + std::to_string(twice.size())},
      {good_user, bad_time,
       "invalid type: floating point `1.5`, expected i64 at line 10 column " +
           std::to_string(bad_time.size())},
      {good_user, R"("device_cert":{"sig":"s","sig":"t",)" + body + "}",
       "duplicate field `sig` at line 10 column 30"},
      {good_user, R"("device_cert":{"sig":5,)" + body + "}",
       "invalid type: integer `5`, expected a string at line 10 column 22"},
      // `sig` is looked for before the body's fields.
      {good_user, R"("device_cert":{"name":1})", "missing field `sig` at line 10 column 24"},
      {good_user, R"("device_cert":"x")",
       R"(invalid type: string "x", expected struct DeviceCert at line 10 column 17)"},
      {good_user, R"("device_cert":null)", "ok"},
      {good_user + "\n", good_cert, "ok"},
      {R"("verified":true)", good_cert, "expected `,` or `}` at line 8 column 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(deserialize_session(session(c.user_line, c.cert_line))), c.error)
        << c.user_line << " / " << c.cert_line;
  }

  const std::string bad_ids[][2] = {
      {R"("id":"zz",)",
       "UUID parsing failed: invalid character: expected an optional prefix of "
       "`urn:uuid:` followed by [0-9a-fA-F-], found `z` at 1 at line 5 column 9"},
      {R"("id":"6f1e2d3c-4b5a",)",
       "UUID parsing failed: invalid group count: expected 5, found 2 at line 5 column 20"},
      {R"("id":5,)", "invalid type: integer `5`, expected a UUID string at line 5 column 6"},
      {R"("id":["6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"],)",
       "invalid type: sequence, expected a UUID string at line 5 column 5"},
  };
  for (const auto& [line, error] : bad_ids) {
    std::string text = session(good_user, good_cert);
    text.replace(text.find(id_line), id_line.size(), line);
    EXPECT_EQ(error_of(deserialize_session(text)), error) << line;
  }

  std::string missing_token = session(good_user, good_cert);
  missing_token.erase(missing_token.find(R"("access_token":"a",)"), 20);
  EXPECT_EQ(error_of(deserialize_session(missing_token)),
            "missing field `access_token` at line 10 column 1");
}

TEST(RecordReader, ParsedTokenPairsCarryNoPosition) {
  const nlohmann::json user_value = nlohmann::json::parse(kUserJson);
  struct Case {
    nlohmann::json value;
    const char* error;
  };
  // Here the input is an already parsed value, so messages end without a line and column. Braced
  // lists of key and value pairs become objects, so real arrays are built with json::array. A
  // sixth element gets a length error here, where the text reader speaks of trailing characters.
  // In the case with two wrong types, access_token is the one reported.
  const Case cases[] = {
      {{{"status", "Pending"}}, "missing field `access_token`"},
      {{{"status", "ok"}, {"access_token", "a"}, {"refresh_token", "r"}, {"user", user_value}},
       "ok"},
      {{{"access_token", "a"}, {"refresh_token", "r"}}, "missing field `user`"},
      {{{"access_token", 7}, {"refresh_token", 5}, {"user", user_value}},
       "invalid type: integer `7`, expected a string"},
      {{{"access_token", "a"},
        {"refresh_token", "r"},
        {"user", user_value},
        {"device_cert", nlohmann::json::array({"d", "u", "n", "p", 1, "s"})}},
       "invalid type: sequence, expected struct DeviceCert"},
      {{{"access_token", "a"}, {"refresh_token", "r"}, {"user", {{"id", "abc"}}}},
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {nlohmann::json::array({"a", "r", user_value}), "ok"},
      {nlohmann::json::array({"a", "r", user_value, nullptr, nullptr, 5}),
       "invalid length 6, expected fewer elements in array"},
      {"text", R"(invalid type: string "text", expected struct TokenPair)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(token_pair_from_json(c.value)), c.error) << c.value.dump();
  }
  // Shows that a nested certificate is read from a parsed value just as from text.
  auto with_cert =
      token_pair_from_json(nlohmann::json{{"access_token", "a"},
                                          {"refresh_token", "r"},
                                          {"user", user_value},
                                          {"ca_pub", "cafe"},
                                          {"device_cert", nlohmann::json::parse(cert_json())}});
  ASSERT_TRUE(with_cert) << with_cert.error();
  EXPECT_EQ(with_cert->device_cert, cert());
}

// A stored session cut short anywhere is refused with a positioned error.
TEST(RecordReader, TruncatedSessionsFailCleanly) {
  const std::string stored = serialize_session(Session{"a\"\u00e9", "r", user(), "cafe", cert()});
  // Starts at 0, the empty text, and stops one short of the full size, since only the last brace
  // makes the session complete. Cuts therefore also fall inside the escaped quote, the non-ASCII
  // character, the numbers and the literals.
  for (std::size_t cut = 0; cut < stored.size(); ++cut) {
    auto read = deserialize_session(stored.substr(0, cut));
    ASSERT_FALSE(read) << cut;
    EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace parlaneo::desktop
