#include "headless/folder_check.h"

#include <filesystem>
#include <utility>

#include "lib/paths.h"

namespace quorvane::headless {

namespace {

// Asks are numbered across every tab: a verdict answers one ask only.
std::uint64_t last_seq = 0;  // the main loop's alone
std::uint64_t next_seq() { return ++last_seq; }

}  // namespace

void FolderCheck::renew(AskWhy why) {
  stale_ = true;
  why_ = why;
  changed_after_seq_ = last_seq;
  retry_later_ = false;
  asked_.reset();
  stuck_.reset();
}

bool FolderCheck::leads_there(pid_t program, const std::string& text, const Ask& ask, Clock::time_point now) {
  const Key key{program, text};
  seen_ = key;
  if (refused_due_ && now >= *refused_due_) {
    refused_due_.reset();
    refused(now);
  }
  if (std::exchange(retry_later_, false)) return confirmed(program, text);
  const bool wanted = stale_ || judged_ != key;
  if (wanted && asked_ != key && stuck_ != key && ask) {
    const std::uint64_t seq = next_seq();
    // A reason given for the path judged says nothing of a new one.
    const AskWhy why = judged_ == key ? why_ : AskWhy::kOther;
    if (ask(program, text, seq, why)) {
      asked_ = key;
      asked_seq_ = seq;
      stale_ = false;
      why_ = AskWhy::kOther;
      last_ask_at_ = now;
    }
  }
  return confirmed(program, text);
}

void FolderCheck::take(const FolderVerdict& verdict) {
  if (verdict.late) {
    const Key key{verdict.program, verdict.text};
    if (stuck_ != key) return;
    stuck_.reset();
    // For a folder the shell has left, it says nothing of where the shell
    // is now; asked before something changed under the path, it says
    // nothing of the path now, which is asked about anew.
    if (seen_ != key) return;
    if (verdict.seq <= changed_after_seq_) {
      stale_ = true;
      return;
    }
    return judge(key, verdict.seq, verdict.found);
  }
  if (!asked_ || verdict.seq != asked_seq_) return;
  const Key key = *asked_;
  asked_.reset();
  const lib::FolderLook& found = verdict.found;
  if (found.answer == lib::FolderLook::Answer::kNoAnswer) {
    if (verdict.held) {
      stuck_ = key;
    } else {
      // Nothing holds the path, and nobody will say when it may be asked
      // about: asked again, though not in the pass that learnt this, so a
      // failure that lasts costs a try per save tick, not one per wake.
      stale_ = true;
      retry_later_ = true;
    }
    return;
  }
  judge(key, verdict.seq, found);
}

void FolderCheck::judge(const Key& key, std::uint64_t seq, const lib::FolderLook& found) {
  // A look that reached the shell after it moved on says nothing of the
  // path read: the next pass reads the new one and asks about it.
  if (found.answer == lib::FolderLook::Answer::kNoAnswer) return;
  if (found.path && *found.path != key.text) return;
  judged_ = key;
  judged_seq_ = seq;
  leads_ = found.is_directory();
  identity_ = leads_ ? found.identity : std::nullopt;
}

void FolderCheck::followed(std::vector<std::string>& into) const {
  for (const std::optional<Key>* k : {&judged_, &asked_, &stuck_}) {
    if (*k) into.push_back((*k)->text);
  }
}

void FolderCheck::mounts_changed(const std::vector<std::string>& points) {
  for (const std::string& point : points) {
    const bool under = (judged_ && lib::at_or_below(judged_->text, point)) ||
                       (asked_ && lib::at_or_below(asked_->text, point)) ||
                       (stuck_ && lib::at_or_below(stuck_->text, point));
    if (under) return renew(AskWhy::kMountChange);
  }
}

void FolderCheck::identity_differs(const lib::FolderIdentity& held) {
  if (identity_ == held) renew(AskWhy::kOther);
}

void FolderCheck::recheck(pid_t program, const std::string& text, std::uint64_t seq) {
  if (judged_ != Key{program, text} || judged_seq_ != seq || leads_) return;
  // A look under way, or one asked for anew, answers it already.
  if (asked_ || stuck_ || stale_) return;
  stale_ = true;
  why_ = AskWhy::kRecheck;
}

void FolderCheck::refused(Clock::time_point now) {
  if (!judged_ || leads_) return;
  if (asked_ || stuck_ || stale_) return;  // one look at a time
  if (last_ask_at_ && now < *last_ask_at_ + kRefusedLookGap) {
    refused_due_ = *last_ask_at_ + kRefusedLookGap;
    return;
  }
  stale_ = true;
  why_ = AskWhy::kOther;
}

void FolderCheck::released(pid_t program, const std::string& text) {
  if (stuck_ == Key{program, text}) stuck_.reset();
}

void FolderCheck::seed(pid_t program, const std::string& text, const lib::FolderIdentity& identity) {
  judged_ = Key{program, text};
  judged_seq_ = 0;
  leads_ = true;
  identity_ = identity;
  asked_.reset();
  stuck_.reset();
  stale_ = false;
  retry_later_ = false;
}

bool FolderCheck::confirmed(pid_t program, const std::string& text) const {
  return leads_ && judged_ == Key{program, text};
}

lib::FolderReach FolderCheck::reach_of(pid_t program, const std::optional<std::string>& recorded) const {
  if (!judged_ || judged_->program != program) return {};
  if (!leads_) return lib::FolderReach{lib::FolderReach::Kind::kUnreachable, {}};
  if (identity_ && recorded && lib::same_path_components(std::filesystem::path(judged_->text), *recorded)) {
    return lib::FolderReach{lib::FolderReach::Kind::kLeadsTo, *identity_};
  }
  return {};
}

std::function<bool(const std::filesystem::path&)> confirmed_by(const FolderCheck& check, pid_t program, bool looks) {
  if (!looks) return {};
  return [&check, program](const std::filesystem::path& read) { return check.confirmed(program, read.string()); };
}

}  // namespace quorvane::headless
