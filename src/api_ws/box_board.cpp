#include "api_ws/box_board.h"

#include <filesystem>
#include <iterator>

#include "api_ws/box_counts.h"
#include "boxes/box_names.h"

namespace quorvane::api_ws {

BoxTally walk_box_tally(const std::string& cwd) {
  const std::filesystem::path root(cwd);
  return BoxTally{count_box_dir(root / boxes::kOutbox), count_box_dir(root / boxes::kInbox)};
}

BoxCountBoard::BoxCountBoard(lib::FolderLooks* looks, Walk walk, std::chrono::milliseconds bound)
    : looks_(looks), walk_(walk ? std::move(walk) : Walk(&walk_box_tally)), bound_(bound) {}

BoxCountBoard::Recount::~Recount() {
  if (auto board = board_.lock()) board->release(folder_);
}

bool BoxCountBoard::Recount::settled() const { return !look_ || look_->settled(); }

bool BoxCountBoard::Recount::entered() const {
  return !look_ || (look_->settled() && look_->result().answer == lib::FolderLook::Answer::kEntered);
}

BoxTally BoxCountBoard::known(const std::string& cwd, bool read_only) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(cwd);
  BoxTally tally = it == entries_.end() ? BoxTally{} : it->second.tally;
  if (read_only) tally.inbox = 0;
  return tally;
}

std::shared_ptr<BoxCountBoard::Recount> BoxCountBoard::claim(const std::string& cwd, Clock::time_point now) {
  BoxCountBoard* board = this;
  {
    std::lock_guard<std::mutex> g(board->mu_);
    for (auto it = board->entries_.begin(); it != board->entries_.end();) {
      const bool stale = !it->second.under_way && it->second.began && now >= *it->second.began &&
                         now - *it->second.began >= kBoxBoardForget;
      it = stale ? board->entries_.erase(it) : std::next(it);
    }
    Entry& e = board->entries_[cwd];
    if (e.under_way) return nullptr;
    if (e.began && now >= *e.began && now - *e.began < kBoxRecountInterval) return nullptr;
    e.began = now;
    e.under_way = true;
  }
  auto recount = std::make_shared<Recount>();
  recount->board_ = weak_from_this();
  recount->folder_ = cwd;
  // A folder whose earlier look is stuck answers "no answer" at once: no
  // second look is made while the first is stuck.
  if (board->looks_) recount->look_ = board->looks_->start(cwd, Clock::now() + board->bound_);
  return recount;
}

BoxCountBoard::FirstCount BoxCountBoard::first_count(const std::string& cwd) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(cwd);
  if (it == entries_.end()) return FirstCount::Coming;
  if (it->second.walked) return FirstCount::Known;
  return it->second.unanswered && !it->second.under_way ? FirstCount::Missing : FirstCount::Coming;
}

void BoxCountBoard::walk(const Recount& recount) {
  if (!recount.settled()) return;
  if (!recount.entered()) {
    std::lock_guard<std::mutex> g(mu_);
    entries_[recount.folder()].unanswered = true;
    return;
  }
  const BoxTally tally = walk_(recount.folder());
  std::lock_guard<std::mutex> g(mu_);
  Entry& e = entries_[recount.folder()];
  e.tally = tally;
  e.walked = true;
  e.unanswered = false;
}

void BoxCountBoard::release(const std::string& folder) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(folder);
  if (it != entries_.end()) it->second.under_way = false;
}

}  // namespace quorvane::api_ws
