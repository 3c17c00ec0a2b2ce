// A refresh built from the live tabs keeps what routes published for
// requests the main loop has not applied yet.
#include "daemon_state/queued_corrections.h"

#include <gtest/gtest.h>

namespace quorvane::daemon_state {
namespace {

// Every snapshot starts with the same colour and share tokens, so only the fields a test sets
// differ.
TabSnapshot snap(std::string id) {
  TabSnapshot s;
  s.id = make_shared_text(std::move(id));
  s.color = make_shared_text("#000000");
  s.share_token_rw = make_shared_text("rw");
  s.share_token_ro = make_shared_text("ro");
  return s;
}

// Tab b's queued lock, schedule, net allow list, token rotation, colour, badge and context each
// keep the published value over the fresh one. Tab a has nothing queued, so its fresh unlocked
// state wins over the published lock.
TEST(QueuedCorrections, QueuedKindsKeepThePublishedValueOthersTakeTheFreshOne) {
  std::vector<TabSnapshot> published{snap("a"), snap("b")};
  TabSnapshot& pb = published[1];
  pb.locked = true;
  pb.schedule = model::TabSchedule{"off", "UTC"};
  pb.net_disabled = true;
  pb.net_allow_domains = {"x.example"};
  pb.share_token_rw = make_shared_text("");
  pb.share_token_ro = make_shared_text("");
  pb.color = make_shared_text("#1e1e1E");
  pb.badge = make_shared_text("B");
  pb.context = make_shared_text("ctx");
  published[0].locked = true;  // no request queued for a: the fresh value wins

  std::vector<TabSnapshot> fresh{snap("a"), snap("b")};
  PendingRequests pending;
  pending.lock_requests.push_back({"b", true});
  pending.schedule_requests.push_back({"b", model::TabSchedule{"off", "UTC"}});
  pending.net_allow_requests.push_back({"b", {}, {"x.example"}, {}});
  pending.rotate_token_requests.push_back("b");
  pending.bg_color_requests.push_back({"b", "#1e1e1E"});
  pending.badge_requests.push_back({"b", "B"});
  pending.context_requests.push_back({"b", "ctx"});
  // A queued lock for a tab that is not in either list leaves both tabs as checked below.
  pending.lock_requests.push_back({"gone", true});
  QueuedSummary queued;
  // note_queued counts the pending requests per tab before the merge reads those counts.
  note_queued(queued, pending);
  keep_queued_corrections(published, fresh, queued);

  const TabSnapshot& b = fresh[1];
  EXPECT_TRUE(b.locked);
  EXPECT_EQ(b.schedule, (model::TabSchedule{"off", "UTC"}));
  EXPECT_TRUE(b.net_disabled);
  EXPECT_EQ(b.net_allow_domains, std::vector<std::string>{"x.example"});
  EXPECT_EQ(*b.share_token_rw, "");
  EXPECT_EQ(*b.share_token_ro, "");
  EXPECT_EQ(*b.color, "#1e1e1E");
  EXPECT_EQ(**b.badge, "B");
  EXPECT_EQ(**b.context, "ctx");
  EXPECT_FALSE(fresh[0].locked);
}

}  // namespace
}  // namespace quorvane::daemon_state
