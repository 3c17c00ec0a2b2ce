#include "headless/upload_leftovers.h"

#include <set>
#include <string>

#include "boxes/inbox.h"
#include "lib/log.h"

namespace quorvane::headless {
namespace {

constexpr std::string_view kLogTarget = "quorvane::headless";

}  // namespace

void remove_earlier_upload_leftovers(const model::SavedState& saved) {
  std::set<std::string> seen;
  for (const model::TabState& tab : saved.tabs) {
    if (!tab.cwd || tab.cwd->empty() || !seen.insert(*tab.cwd).second) continue;
    const boxes::UploadLeftovers left = boxes::remove_upload_leftovers(*tab.cwd);
    if (left.removed > 0) {
      QV_INFO(kLogTarget, "inbox: removed {} unfinished upload(s) an earlier run left in {}/inbox", left.removed, *tab.cwd);
    }
    for (const std::string& failure : left.failures) {
      QV_WARN(kLogTarget, "inbox: could not remove an unfinished upload in {}/inbox: {}", *tab.cwd, failure);
    }
  }
}

}  // namespace quorvane::headless
