/*
 * Runs a table of texts through `parse_uuid` and, for each one accepted, prints the result with
 * `uuid_to_text` to check that the spellings all lead back to one canonical text.
 */
#include "parlaneo/common/uuid_text.h"

#include <gtest/gtest.h>

namespace parlaneo::common {
namespace {

TEST(UuidText, AcceptedAndRejectedForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Letter case is free, but braces and the `urn:uuid:` prefix go only with the hyphenated form:
  // the bare 32 digits pass alone and fail inside either.
  const std::pair<std::string, bool> cases[] = {
      {canonical, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"URN:UUID:0F8FAD5B-d9cb-469f-a165-70867728950e", true},
      {"", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"g f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false},
      {"uri:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
  };
  for (const auto& [text, ok] : cases) {
    auto id = parse_uuid(text);
    EXPECT_EQ(id.has_value(), ok) << text;
    if (id) {
      // Upper-case, unhyphenated and wrapped inputs all come back lower-case, hyphenated and bare.
      EXPECT_EQ(uuid_to_text(*id), canonical) << text;
    }
  }
}

}  // namespace
}  // namespace parlaneo::common
