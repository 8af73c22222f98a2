/*
 * Drives DragTracker with scripted toolkit signals and compares the events it emits, written as
 * short strings. A drag's motion makes the tracker ask for the paths, and enter is emitted once
 * the data brings them. A leave stays pending until it settles, because a drop may follow it. The
 * last test looks at the return values of motion and data, which tell whether paths are wanted and
 * whether the data was the tracker's own.
 */
#include <gtest/gtest.h>

#include "drag_tracker.h"

namespace parlaneo::shell {
namespace {

// One step of the toolkit's signals, and what the page must see after it.
struct Step {
  // Motion and drop use x, data uses paths; the other kinds use neither.
  enum Kind { motion, leave, settle, drop, data } kind;
  int x = 0;
  std::vector<std::string> paths = {};
};

// The names are indexed by the numeric value of DragKind, so their order must follow that enum.
// Only x is written, since the tests keep y at 0, and a leave gets no position.
std::string describe(const DragEvent& e) {
  static const char* kNames[] = {"enter", "over", "drop", "leave"};
  std::string out = kNames[static_cast<int>(e.kind)];
  for (const auto& p : e.paths) out += " " + p;
  if (e.kind != DragKind::leave) out += " @" + std::to_string(e.position.x);
  return out;
}

TEST(DragTracker, TurnsToolkitSignalsIntoTheFourEvents) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;
  };
  // In the first case enter carries x 2, the latest motion before the data, not the 1 that began
  // the drag. The two drop cases swap settle and the second data, and neither order may let a
  // leave through.
  const Case cases[] = {
      {"enter waits for the paths, then moves",
       {{Step::motion, 1}, {Step::motion, 2}, {Step::data, 0, {"/a"}}, {Step::motion, 3}},
       {"enter /a @2", "over @3"}},
      {"leave after enter",
       {{Step::motion, 1}, {Step::data, 0, {"/a"}}, {Step::leave}, {Step::settle}},
       {"enter /a @1", "leave"}},
      {"the leave that precedes a drop is no leave",
       {{Step::motion, 1},
        {Step::data, 0, {"/a", "/b"}},
        {Step::leave},
        {Step::drop, 5},
        {Step::settle},
        {Step::data, 0, {"/a", "/b"}}},
       {"enter /a /b @1", "drop /a /b @5"}},
      {"drop data arriving before the leave settles",
       {{Step::motion, 1},
        {Step::data, 0, {"/a"}},
        {Step::leave},
        {Step::drop, 4},
        {Step::data, 0, {"/a"}},
        {Step::settle}},
       {"enter /a @1", "drop /a @4"}},
      {"left before the paths came: nothing at all",
       {{Step::motion, 1}, {Step::leave}, {Step::settle}, {Step::data, 0, {"/a"}}},
       {}},
      {"a second drag starts afresh",
       {{Step::motion, 1},
        {Step::data, 0, {"/a"}},
        {Step::leave},
        {Step::settle},
        {Step::motion, 7},
        {Step::data, 0, {"/b"}}},
       {"enter /a @1", "leave", "enter /b @7"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    // A new tracker for each case, so no pending leave or request carries over from the one
    // before.
    DragTracker tracker([&](const DragEvent& e) { seen.push_back(describe(e)); });
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::motion:
          tracker.motion({step.x, 0});
          break;
        case Step::leave:
          tracker.leave();
          break;
        case Step::settle:
          tracker.leave_settled();
          break;
        case Step::drop:
          tracker.drop({step.x, 0});
          break;
        case Step::data:
          tracker.data(step.paths);
          break;
      }
    }
    EXPECT_EQ(seen, c.events) << c.name;
  }
}

TEST(DragTracker, AsksForThePathsOnceAndIgnoresDataItDidNotAskFor) {
  std::vector<std::string> seen;
  DragTracker tracker([&](const DragEvent& e) { seen.push_back(describe(e)); });
  EXPECT_FALSE(tracker.data({"/x"}));  // someone else's drag data
  // True asks the caller to fetch the paths; the next motion gets false because that request is
  // still open.
  EXPECT_TRUE(tracker.motion({1, 0}));
  EXPECT_FALSE(tracker.motion({2, 0}));
  EXPECT_TRUE(tracker.data({"/a"}));
  // The request was answered by the data before, so a repeat is refused and emits no second enter.
  EXPECT_FALSE(tracker.data({"/a"}));
  EXPECT_EQ(seen, std::vector<std::string>{"enter /a @2"});
}

}  // namespace
}  // namespace parlaneo::shell
