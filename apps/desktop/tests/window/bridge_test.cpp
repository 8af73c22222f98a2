/*
 * Checks what passes between the native side and the page: which listeners an event reaches, how a
 * listener's target is read from JSON, and how events, drags and chosen paths are written as JSON.
 * The listener table hands out ids that later select the receivers and identify a listener for
 * removal. The writers return JSON text, which the cases parse back where only the meaning counts
 * and compare literally where the escapes themselves matter.
 */
#include <gtest/gtest.h>

#include "parlaneo/shell/shell.h"
#include "window/bridge.h"

namespace parlaneo::desktop {
namespace {

using nlohmann::json;

// The listeners share one table and differ in event and target, so each case shows which targets a
// delivery reaches. A drag-drop for main reaches the webview target main and the any target; the
// app target joins only when the event goes to every window, and the target other is left out both
// times.
TEST(ListenerTable, DeliversOnlyToListenersOfTheEventAndTarget) {
  ListenerTable table;
  const auto any = table.listen("ws-status", {EventTarget::Kind::any, {}});
  const auto main_view = table.listen("drag-drop", {EventTarget::Kind::webview, "main"});
  const auto other_view = table.listen("drag-drop", {EventTarget::Kind::webview, "other"});
  const auto any_drop = table.listen("drag-drop", {EventTarget::Kind::any, {}});
  const auto app = table.listen("drag-drop", {EventTarget::Kind::app, {}});
  EXPECT_LT(any, main_view);
  EXPECT_LT(main_view, other_view);

  struct Case {
    const char* event;
    bool to_every_window;
    // Compared as a vector, so the ids must also come in the order of registration.
    std::vector<std::uint32_t> ids;
  };
  const Case cases[] = {
      {"ws-status", true, {any}},
      {"logged-in", true, {}},
      {"drag-drop", false, {main_view, any_drop}},
      {"drag-drop", true, {main_view, any_drop, app}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.matching(c.event, "main", c.to_every_window), c.ids) << c.event;
  }

  EXPECT_FALSE(table.unlisten("drag-over", main_view));  // the event must match too
  EXPECT_TRUE(table.unlisten("drag-drop", main_view));
  EXPECT_FALSE(table.unlisten("drag-drop", main_view));
  EXPECT_EQ(table.matching("drag-drop", "main", false), std::vector<std::uint32_t>{any_drop});
  table.clear();
  EXPECT_TRUE(table.matching("ws-status", "main", true).empty());
  // Ids are never reused, not even after clearing.
  EXPECT_GT(table.listen("ws-status", {}), app);
}

TEST(ListenerTable, ReadsEventTargets) {
  struct Case {
    const char* json;
    bool ok;
    EventTarget::Kind kind;
    const char* label;
  };
  // A webview target needs its label, an unknown kind is refused, and so is a bare string in place
  // of an object. The kind in the refused rows is a filler that the loop skips.
  const Case cases[] = {
      {R"({"kind":"Any"})", true, EventTarget::Kind::any, ""},
      {R"({"kind":"Webview","label":"main"})", true, EventTarget::Kind::webview, "main"},
      {R"({"kind":"Window","label":"main"})", true, EventTarget::Kind::window, "main"},
      {R"({"kind":"Webview"})", false, {}, ""},
      {R"({"kind":"Nowhere"})", false, {}, ""},
      {R"("Any")", false, {}, ""},
  };
  for (const auto& c : cases) {
    const auto target = parse_event_target(json::parse(c.json));
    ASSERT_EQ(target.has_value(), c.ok) << c.json;
    if (!target) continue;
    EXPECT_EQ(target->kind, c.kind) << c.json;
    EXPECT_EQ(target->label, c.label) << c.json;
  }
}

TEST(EventObject, CarriesPayloadAsDataEvenWhenItLooksLikeScript) {
  // The text mixes closing tags, quotes, a backtick and a template placeholder. It has to come
  // back from the parser as the same value, so the payload must be embedded as JSON and not pasted
  // into a string. The JSON text null likewise stays null and does not become a string.
  const std::string hostile = R"({"name":"</script><script>alert(1)</script>\"'`${x}"})";
  const auto object = json::parse(event_object_json("send-failed", 7, hostile));
  EXPECT_EQ(object["event"], "send-failed");
  EXPECT_EQ(object["id"], 7);
  EXPECT_EQ(object["payload"], json::parse(hostile));
  EXPECT_TRUE(json::parse(event_object_json("logged-out", 1, "null"))["payload"].is_null());
}

TEST(DragEvents, NamesAndPayloadsFollowTheDropTable) {
  using shell::DragKind;
  struct Case {
    DragKind kind;
    const char* name;
    const char* payload;
  };
  const Case cases[] = {
      {DragKind::enter, "drag-enter", R"({"paths":["/a b","/c"],"position":{"x":10,"y":20}})"},
      {DragKind::over, "drag-over", R"({"position":{"x":10,"y":20}})"},
      {DragKind::drop, "drag-drop", R"({"paths":["/a b","/c"],"position":{"x":10,"y":20}})"},
      {DragKind::leave, "drag-leave", "null"},
  };
  for (const auto& c : cases) {
    // The event carries paths and a position for each kind, so what is absent from a payload was
    // left out because of the kind: over drops the paths, and leave drops both.
    shell::DragEvent event{c.kind, {"/a b", "/c"}, {10, 20}};
    const auto [name, payload] = drag_event_json(event);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(json::parse(payload), json::parse(c.payload)) << c.name;
  }
}

// Linux file names are bytes: a chosen or dropped path that is not UTF-8
// reaches the page with each such byte as the lone escape of that byte.
TEST(LocalPaths, KeepTheirBytesOnTheWayToThePage) {
  const std::string latin1 = "/home/u/caf\xe9-latin1.txt";
  const std::string broken = "/home/u/cut-\xe2\x82.txt";
  const std::vector<std::string> paths = {latin1, broken, "/home/u/文件.txt"};
  const std::string listed =
      R"(["/home/u/caf\udce9-latin1.txt","/home/u/cut-\udce2\udc82.txt","/home/u/文件.txt"])";

  EXPECT_EQ(dialog_answer_json(paths, true), listed);
  // With false the answer is the first path as a plain string, not an array, even when several
  // were chosen.
  EXPECT_EQ(dialog_answer_json(paths, false), R"("/home/u/caf\udce9-latin1.txt")");
  EXPECT_EQ(dialog_answer_json(std::nullopt, true), "null");
  // An empty list gives the same null as no answer, so the page never receives an empty array.
  EXPECT_EQ(dialog_answer_json(std::vector<std::string>{}, true), "null");

  const auto [name, payload] = drag_event_json({shell::DragKind::drop, paths, {1, 2}});
  EXPECT_EQ(payload, R"({"paths":)" + listed + R"(,"position":{"x":1,"y":2}})");
}

}  // namespace
}  // namespace parlaneo::desktop
