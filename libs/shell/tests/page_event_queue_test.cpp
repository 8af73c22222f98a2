/*
 * Checks that PageEventQueue joins the waiting objects into one bracketed batch and drops an
 * object once a later one with the same key is pushed. Taking a batch empties the queue, so
 * superseding reaches only objects that are still waiting.
 */
#include "page_event_queue.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace parlaneo::shell {
namespace {

// Objects as (text, key); the expected batch text.
struct QueueCase {
  const char* name;
  // An empty key marks an object that neither supersedes nor is superseded.
  std::vector<std::pair<std::string, std::string>> pushed;
  std::string batch;
};

TEST(PageEventQueue, LeavesOutWhatALaterObjectOfTheSameKeySupersedes) {
  // With keys a, b, a, b the third push removes 1 and the fourth removes 2, which leaves [3,4].
  const QueueCase cases[] = {
      {"nothing waiting", {}, "[]"},
      {"objects without keys all kept, in order", {{"1", ""}, {"2", ""}, {"3", ""}}, "[1,2,3]"},
      {"the last of one key kept", {{"1", "a"}, {"2", "a"}, {"3", "a"}}, "[3]"},
      {"keys apart from each other",
       {{"1", "a"}, {"2", "b"}, {"3", "a"}, {"4", "b"}},
       "[3,4]"},
      // The survivor stands where it was given, after what came before it.
      {"order of what remains", {{"1", "a"}, {"2", "b"}, {"3", "a"}}, "[2,3]"},
      {"an object without a key between two keeps both",
       {{"1", "a"}, {"done", ""}, {"2", "a"}},
       "[1,done,2]"},
      {"superseding goes on after an object without a key",
       {{"1", "a"}, {"done", ""}, {"2", "a"}, {"3", "a"}},
       "[1,done,3]"},
  };
  for (const auto& c : cases) {
    PageEventQueue queue;
    for (const auto& [object, key] : c.pushed) queue.push(object, key);
    // Asked before take_batch, which empties the queue and would make the answer true in every
    // case.
    EXPECT_EQ(queue.empty(), c.batch == "[]") << c.name;
    EXPECT_EQ(queue.take_batch(), c.batch) << c.name;
    EXPECT_TRUE(queue.empty()) << c.name;
  }
}

TEST(PageEventQueue, StartsAfreshAfterEachBatch) {
  PageEventQueue queue;
  queue.push("1", "a");
  EXPECT_EQ(queue.take_batch(), "[1]");
  // An object already handed over is never superseded.
  queue.push("2", "a");
  queue.push("3", "b");
  EXPECT_EQ(queue.take_batch(), "[2,3]");
  EXPECT_EQ(queue.take_batch(), "[]");
}

}  // namespace
}  // namespace parlaneo::shell
