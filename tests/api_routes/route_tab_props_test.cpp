// POST .../badge, .../context and .../bg-color.
#include "api_routes/route_tab_props.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace quorvane::api_routes {
namespace {

using namespace testing;

// Chooses which route the helper calls and which queue it inspects.
enum class Prop { kBadge, kContext, kColor };

struct Case {
  const char* what;
  Prop prop;
  std::string body;
  int status;
  std::string answer;
  // nullopt stands for a clear on success. Refused cases ignore it.
  std::optional<std::string> queued;  // the queued value when 200
};

// Builds a fresh two-tab state in which id-b has "old" badge and context and colour #000000, then
// sends the case's body to the chosen route. The id parameter lets a case aim at a tab that does
// not exist.
void run(const Case& c, const char* id = "id-b") {
  SCOPED_TRACE(c.what);
  daemon_state::SharedState state;
  auto b = snapshot("id-b", "b");
  b.badge = text("old");
  b.context = text("old");
  b.color = text("#000000");
  publish(state, {snapshot("id-a", "a"), b});
  api::ResponseWriter w;
  const std::string base = std::string("/tabs/by-id/") + id;
  switch (c.prop) {
    case Prop::kBadge: route_post_badge(w, state, base + "/badge", c.body); break;
    case Prop::kContext: route_post_context(w, state, base + "/context", c.body); break;
    // The extra argument is the default colour the route writes into the snapshot when the colour
    // is cleared.
    case Prop::kColor: route_post_bg_color(w, state, base + "/bg-color", c.body, "#112233"); break;
  }
  const Response r = parse(w);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.answer);
  state.data().with([&](daemon_state::SharedStateData& d) {
    // Picks the queue that matches the route under test, so one set of checks serves all three.
    auto& q = c.prop == Prop::kBadge     ? d.requests.badge_requests
              : c.prop == Prop::kContext ? d.requests.context_requests
                                         : d.requests.bg_color_requests;
    // id-b is at index 1, since id-a was published first.
    const daemon_state::TabSnapshot& s = d.snapshots[1];
    if (c.status != 200) {
      EXPECT_TRUE(q.empty());
      // On refusal the badge and colour must keep their starting values and the queue must stay
      // empty. The context is not compared here.
      EXPECT_EQ(**s.badge, "old");
      EXPECT_EQ(*s.color, "#000000");
      return;
    }
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].tab_id, "id-b");
    // The queued value must equal the cleaned value, or be empty for a clear.
    EXPECT_EQ(q[0].value, c.queued);
    switch (c.prop) {
      // text_of reads the snapshot's text member in the same optional form as the queued value. So
      // the snapshot must already show what was queued.
      case Prop::kBadge: EXPECT_EQ(daemon_state::text_of(s.badge), c.queued); break;
      case Prop::kContext: EXPECT_EQ(daemon_state::text_of(s.context), c.queued); break;
      // A cleared colour shows the daemon's default at once.
      case Prop::kColor: EXPECT_EQ(*s.color, c.queued.value_or("#112233")); break;
    }
  });
}

TEST(TabPropRoutes, Badge) {
  // Built with escapes because the message holds quotes and a non-ASCII character. Three body
  // faults share it: an empty body, an object without the member, and text that is not JSON.
  const std::string missing = "{\"error\":\"missing {\\\"badge\\\": \\\"\xe2\x80\xa6\\\"} or {\\\"badge\\\": null}\"}";
  const Case cases[] = {
      {"two letters", Prop::kBadge, R"({"badge":"ab"})", 200, R"({"badge":"ab"})", "ab"},
      {"cleaned", Prop::kBadge, "{\"badge\":\" a\\u0007b \"}", 200, R"({"badge":"ab"})", "ab"},
      {"null clears", Prop::kBadge, R"({"badge":null})", 200, R"({"badge":null})", std::nullopt},
      {"seven chars", Prop::kBadge, R"({"badge":"abcdefg"})", 400, R"({"error":"badge must be at most 6 chars"})", std::nullopt},
      {"controls only", Prop::kBadge, "{\"badge\":\"\\u0001\\u0002\"}", 400,
       "{\"error\":\"badge is empty \xe2\x80\x94 pass `clear` to remove it\"}", std::nullopt},
      {"number", Prop::kBadge, R"({"badge":5})", 400, R"({"error":"badge must be a string or null"})", std::nullopt},
      {"empty body", Prop::kBadge, "", 400, missing, std::nullopt},
      {"no member", Prop::kBadge, "{}", 400, missing, std::nullopt},
      {"not json", Prop::kBadge, "ab", 400, missing, std::nullopt},
  };
  for (const Case& c : cases) run(c);
  // A valid badge aimed at an unknown id answers 404 and queues nothing.
  run({"unknown tab", Prop::kBadge, R"({"badge":"ab"})", 404, R"({"error":"tab not found"})", std::nullopt}, "nope");
}

TEST(TabPropRoutes, Context) {
  const std::string long_text(2500, 'x');
  // Context is kept untrimmed and cut, not refused, past 2000 characters: 2500 x's store as 2000.
  // Text of spaces alone, the non-ASCII one included, clears. So does any unusable body, whether
  // empty, unparsable or a number, where the badge route would refuse.
  const Case cases[] = {
      {"set, untrimmed", Prop::kContext, R"({"context":" hi "})", 200, R"({"context":" hi "})", " hi "},
      {"cut to 2000", Prop::kContext, "{\"context\":\"" + long_text + "\"}", 200,
       "{\"context\":\"" + std::string(2000, 'x') + "\"}", std::string(2000, 'x')},
      {"spaces clear", Prop::kContext, "{\"context\":\" \\u00a0 \"}", 200, R"({"context":null})", std::nullopt},
      {"empty body clears", Prop::kContext, "", 200, R"({"context":null})", std::nullopt},
      {"unparsable clears", Prop::kContext, "{", 200, R"({"context":null})", std::nullopt},
      {"number clears", Prop::kContext, R"({"context":1})", 200, R"({"context":null})", std::nullopt},
  };
  for (const Case& c : cases) run(c);
  // An empty body is a valid clear here, so this case reaches the tab lookup and answers 404.
  run({"unknown tab", Prop::kContext, "", 404, R"({"error":"tab not found"})", std::nullopt}, "nope");
}

TEST(TabPropRoutes, BgColor) {
  const std::string missing = R"({"error":"missing {\"color\": \"#RRGGBB\"} or {\"color\": null}"})";
  const std::string invalid = R"({"error":"color must be #RRGGBB"})";
  // A colour must be "#" plus six hex digits, and its letter case is kept. Five digits, no hash or
  // a non-hex digit get the "#RRGGBB" message. A number, an empty body or an array get the
  // "missing" message.
  const Case cases[] = {
      {"mixed case kept", Prop::kColor, R"({"color":"#1e1e1E"})", 200, R"({"color":"#1e1e1E"})", "#1e1e1E"},
      {"null clears", Prop::kColor, R"({"color":null})", 200, R"({"color":null})", std::nullopt},
      {"short", Prop::kColor, R"({"color":"#1e1e1"})", 400, invalid, std::nullopt},
      {"no hash", Prop::kColor, R"({"color":"1e1e1e0"})", 400, invalid, std::nullopt},
      {"bad digit", Prop::kColor, R"({"color":"#1e1e1g"})", 400, invalid, std::nullopt},
      {"number", Prop::kColor, R"({"color":1})", 400, missing, std::nullopt},
      {"empty body", Prop::kColor, "", 400, missing, std::nullopt},
      {"array", Prop::kColor, R"(["#000000"])", 400, missing, std::nullopt},
  };
  for (const Case& c : cases) run(c);
  run({"unknown tab", Prop::kColor, R"({"color":null})", 404, R"({"error":"tab not found"})", std::nullopt}, "nope");
}

}  // namespace
}  // namespace quorvane::api_routes
