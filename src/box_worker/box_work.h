// What the daemon asks of a tab's folder, answered by the worker's children
// (protocol.h) and waited for only with bounds. The daemon's own process
// never opens, walks or resolves a path in the folder: it only reads the
// children's words, and the bytes of a download or writes those of an
// upload through pipes, each wait bounded.
//
// A folder's bound starts once a child of the worker took the request:
// the wait for a free child (children busy, a fork on a loaded machine) is
// no work of the folder's, has a bound of its own, and past it the request
// is answered as busy, never as the folder's verdict.
//
// A request that passed its bound unanswered is the verdict on its folder
// (the tab's working directory as the tab names it, and the box): while it
// lasts, the next request there is answered at once as not answered, without
// a child of its own. The verdict ends once that child says anything or
// ends. It never reaches another folder: two spellings of one folder are two
// folders here, and neither box answers for the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "box_worker/exchange.h"
#include "box_worker/protocol.h"
#include "box_worker/worker_link.h"
#include "boxes/box_path.h"
#include "boxes/box_walk.h"
#include "boxes/inbox.h"
#include "lib/folder_look.h"
#include "lib/unique_fd.h"

namespace quorvane::box_worker {

// The folder did not answer within the bound, its earlier request there is
// still stuck, or no worker could take the request: the route answers as
// for a folder that cannot be opened.
struct NoAnswer {};

// No child of the worker took the request within the wait for one: the
// route answers busy; nothing is said of the folder.
struct Busy {};

// A download that the child has read and tagged.
struct Download {
  std::uint64_t length = 0;
  std::uint32_t crc = 0;        // of those `length` bytes
  std::string canonical;        // the file's path, every link resolved
  std::optional<std::string> whole;  // a body of at most kWholeBodyMax, read whole
  lib::UniqueFd body;           // otherwise: the pipe its bytes come on (non-blocking)
};

struct Listing {
  bool box = false;  // the box could be reached; false: the empty listing
  std::vector<boxes::BoxEntry> entries;  // sorted by path
};

class BoxWork;

// An upload under way: its temporary file is made, its bytes go to the
// child through a pipe. Destroyed before finish(), the child removes the
// temporary file.
class Upload {
 public:
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  // Writes `piece` whole, waiting for room the bound at most each time;
  // false once it could not (later pieces are dropped and finish() answers
  // as not answered).
  bool write(std::string_view piece);
  std::uint64_t written() const { return written_; }
  struct Stored {
    std::uint64_t bytes = 0;
    std::string inbox;
  };
  // The body is whole: the stored file's length and the inbox's resolved
  // path, or the child's refusal, or no answer within the bound.
  std::variant<Stored, boxes::BoxRefusal, NoAnswer> finish();

 private:
  friend class BoxWork;
  Upload(BoxWork& work, Request request, Exchange exchange, lib::UniqueFd pipe);
  BoxWork& work_;
  Request request_;
  std::optional<Exchange> exchange_;
  lib::UniqueFd pipe_;
  std::uint64_t written_ = 0;
  bool failed_ = false;
};

class BoxWork {
 public:
  using Clock = std::chrono::steady_clock;
  // Requests go to workers `start` makes; each waits `child_wait` at most
  // for a child to take it, then `bound` at most for each sign of life.
  explicit BoxWork(WorkerLink::Start start, std::chrono::milliseconds bound = lib::kFolderAnswerBound,
                   std::chrono::milliseconds child_wait = kChildWaitBound);
  BoxWork(const BoxWork&) = delete;
  BoxWork& operator=(const BoxWork&) = delete;

  std::chrono::milliseconds bound() const { return bound_; }

  // Told, on the thread of the request, when a child found a tab's folder
  // not to be the folder of the identity the request held it to (its path
  // leads elsewhere now): whoever keeps track of the tabs' folders looks
  // again. Set before the first request.
  void on_held_elsewhere(std::function<void(const lib::FolderIdentity& held)> told) {
    held_elsewhere_ = std::move(told);
  }
  // Told, on the thread of the request, when a request came for tab `tab`
  // whose folder is judged unreachable (answered as such): no verdict
  // stands for good against a request, so it is looked at again. Set
  // before the first request.
  void on_unreachable_asked(std::function<void(const std::string& tab)> told) {
    unreachable_asked_ = std::move(told);
  }
  void unreachable_asked(const std::string& tab) {
    if (unreachable_asked_) unreachable_asked_(tab);
  }

  // The file `path` names in `cwd` (its text checked already, its box the
  // folder's): the child's refusal (the route's answer), or the file
  // ready to be sent. In each of these, the child holds the opened `cwd`
  // to `reach` (boxes::open_cwd): a folder it does not lead to answers as
  // one that does not exist.
  std::variant<Download, boxes::BoxRefusal, NoAnswer, Busy> download(const std::string& cwd,
                                                               const boxes::RequestedPath& path,
                                                               std::string_view requested,
                                                               const lib::FolderReach& reach = {});
  // The files of `box` in `cwd`.
  std::variant<Listing, NoAnswer, Busy> list(const std::string& cwd, std::string_view box,
                                             const lib::FolderReach& reach = {});
  // An upload of `name` (a clean base name) into the inbox of `cwd`: made
  // ready (inbox made and checked, temporary file created), or refused.
  std::variant<std::unique_ptr<Upload>, boxes::BoxRefusal, NoAnswer, Busy> begin_upload(
      const std::string& cwd, const std::string& name, const lib::FolderReach& reach = {});
  // The unfinished uploads an earlier run left in the inbox of `cwd`,
  // removed; none when the folder did not answer or no child took it.
  std::optional<boxes::UploadLeftovers> sweep(const std::string& cwd);

  // A count of the regular files of `box` in `cwd` under way: poll its
  // exchange; none when the folder's verdict stands or no worker took it
  // (no verdict then).
  struct PendingCount {
    Request request;
    Exchange exchange;
  };
  std::optional<PendingCount> start_count(const std::string& cwd, std::string_view box);
  // What a pending count gives once its exchange has a word: the count, or
  // none (the child ended without one).
  static std::optional<std::uint64_t> count_of(const Received& word);
  // A pending count that passed its bound: its folder's verdict.
  void count_stuck(PendingCount pending) { stuck(pending.request, std::move(pending.exchange)); }
  // start_count and waits for it (none also when no child took it).
  std::optional<std::uint64_t> count(const std::string& cwd, std::string_view box);

  // How many folders' verdicts stand now.
  std::size_t stuck_folders();

  // Starts `request`: its exchange; NoAnswer when its folder's verdict
  // stands or no worker can be had; Busy when the worker took no request
  // in time.
  using Begun = std::variant<Exchange, NoAnswer, Busy>;
  Begun begin(const Request& request);
  // `exchange`'s request passed its bound unanswered: the verdict on its
  // folder until its child speaks or ends.
  void stuck(const Request& request, Exchange exchange);
  // Waits within the bound for the next word of `exchange`'s child: kWord
  // when it came, kBusy when no child took the request in time. A child
  // silent past the bound is left to its verdict (stuck, kSilent), and
  // `exchange` is then spent.
  Exchange::Outcome answered(const Request& request, Exchange& exchange, Received& word);

 private:
  // Drops every verdict whose child has spoken or ended (mu_ held).
  void settle_verdicts_locked();

  WorkerLink link_;
  std::function<void(const lib::FolderIdentity&)> held_elsewhere_;
  std::function<void(const std::string&)> unreachable_asked_;
  std::chrono::milliseconds bound_;
  std::chrono::milliseconds child_wait_;
  std::mutex mu_;
  // Per folder (cwd, NUL, box): the socket of its stuck request.
  std::map<std::string, lib::UniqueFd> stuck_;
};

// The verdict key of a request's folder.
std::string folder_key(const Request& request);

}  // namespace quorvane::box_worker
