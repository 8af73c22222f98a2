/*
 * Feeds whole URI-list texts to uri_list_paths and compares the returned paths, order included,
 * with those each row expects.
 */
#include <gtest/gtest.h>

#include "parlaneo/shell/shell.h"

namespace parlaneo::shell {
namespace {

struct UriListCase {
  const char* name;
  const char* text;
  std::vector<std::string> paths;
};

TEST(UriListPaths, TurnsFileUrisIntoLocalPaths) {
  const UriListCase cases[] = {
      {"one file", "file:///home/u/a.txt\r\n", {"/home/u/a.txt"}},
      {"several, in order", "file:///a\r\nfile:///b/c\r\n", {"/a", "/b/c"}},
      {"percent-escaped name", "file:///home/u/%E6%96%87%20x.txt\r\n", {"/home/u/文 x.txt"}},
      {"comment and blank lines", "# dropped\r\n\r\nfile:///x\r\n", {"/x"}},
      {"no line end at the end", "file:///x", {"/x"}},
      {"remote and non-file URIs left out", "https://example.com/a\r\nfile:///y\r\n", {"/y"}},
      {"remote host in a file URI left out", "file://otherhost/z\r\n", {}},
      {"empty", "", {}},
  };
  // Rows are independent, so one mismatch does not hide later ones.
  for (const auto& c : cases) {
    EXPECT_EQ(uri_list_paths(c.text), c.paths) << c.name;
  }
}

}  // namespace
}  // namespace parlaneo::shell
