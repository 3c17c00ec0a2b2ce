/*
 * Collects each distinct saved tab folder and sweeps their inboxes one after another on a detached
 * thread, through the supplied callback. It logs what each sweep removed and each removal that
 * failed.
 */
#include "headless/upload_leftovers.h"

#include <exception>
#include <set>
#include <thread>
#include <utility>

#include "headless/tab_spawn.h"
#include "lib/log.h"

namespace quorvane::headless {
namespace {

void sweep_folders(const std::vector<std::string>& folders, const SweepInbox& sweep) {
  for (const std::string& cwd : folders) {
    const std::optional<boxes::UploadLeftovers> swept = sweep(cwd);
    if (!swept) {
      QV_INFO(kLogTarget, "inbox: the folder '{}' did not answer; its unfinished uploads stay until a later start",
              cwd);
      continue;
    }
    const boxes::UploadLeftovers& left = *swept;
    if (left.removed > 0) {
      QV_INFO(kLogTarget, "inbox: removed {} unfinished upload(s) an earlier run left in {}/inbox", left.removed, cwd);
    }
    for (const std::string& failure : left.failures) {
      QV_WARN(kLogTarget, "inbox: could not remove an unfinished upload in {}/inbox: {}", cwd, failure);
    }
  }
}

}  // namespace

std::vector<std::string> upload_leftover_folders(const model::SavedState& saved) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const model::TabState& tab : saved.tabs) {
    // insert's second is false for a repeat, so cwds a, b, a give [a, b]; missing or empty cwds
    // are skipped.
    if (!tab.cwd || tab.cwd->empty() || !seen.insert(*tab.cwd).second) continue;
    out.push_back(*tab.cwd);
  }
  return out;
}

void start_upload_leftover_sweep(std::vector<std::string> folders, SweepInbox sweep) {
  // No thread is started when there is nothing to sweep.
  if (folders.empty()) return;
  // Starting the thread throws std::system_error when the system cannot create one; that is caught
  // and logged.
  try {
    std::thread([folders = std::move(folders), sweep = std::move(sweep)] {
      // An exception leaving a thread's function would call std::terminate, so a std::exception
      // from the sweep is caught here.
      try {
        sweep_folders(folders, sweep);
      } catch (const std::exception& e) {
        QV_WARN(kLogTarget, "inbox: the sweep of unfinished uploads failed: {}", e.what());
      }
    }).detach();
  } catch (const std::exception& e) {
    QV_WARN(kLogTarget, "inbox: no thread sweeps unfinished uploads ({}); they stay until a later start", e.what());
  }
}

}  // namespace quorvane::headless
