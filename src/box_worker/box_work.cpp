#include "box_worker/box_work.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "boxes/box_names.h"
#include "lib/log_repeats.h"
#include "lib/sigpipe_guard.h"

namespace quorvane::box_worker {
namespace {

constexpr std::string_view kLogTarget = "quorvane::box_worker";
constexpr std::string_view kNoWorkerKind = "no-worker";
constexpr std::string_view kWorkerBehindKind = "worker-behind";

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` is ready for `events` or `until`; whether it is.
bool wait_ready(int fd, short events, Exchange::Clock::time_point until) {
  for (;;) {
    const auto now = Exchange::Clock::now();
    if (now >= until) return false;
    pollfd p{fd, events, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Reads exactly `length` bytes from the pipe `fd`, giving each read `bound`
// from the last bytes that came. None when they stop coming in time;
// fewer bytes when the pipe ended early.
std::optional<std::string> read_whole(int fd, std::uint64_t length, std::chrono::milliseconds bound) {
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  auto until = Exchange::Clock::now() + bound;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      until = Exchange::Clock::now() + bound;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (!wait_ready(fd, POLLIN, until)) return std::nullopt;
  }
  out.resize(done);
  return out;
}

boxes::BoxRefusal refusal_of(const Refused& r) { return boxes::BoxRefusal{r.status, r.message}; }

// The answer to a request that brought no word: busy when the worker or its
// children did not take it in time, else no answer.
template <class Answer>
Answer unanswered(bool busy) {
  if (busy) return Busy{};
  return NoAnswer{};
}

}  // namespace

std::string folder_key(const Request& request) {
  std::string key = request.cwd;
  key.push_back('\0');
  key.append(request.box);
  return key;
}

BoxWork::BoxWork(WorkerLink::Start start, std::chrono::milliseconds bound, std::chrono::milliseconds child_wait)
    : link_(std::move(start)), bound_(bound), child_wait_(child_wait) {}

void BoxWork::settle_verdicts_locked() {
  if (stuck_.empty()) return;
  std::vector<pollfd> fds;
  fds.reserve(stuck_.size());
  for (const auto& [key, fd] : stuck_) fds.push_back(pollfd{fd.get(), POLLIN, 0});
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  std::size_t i = 0;
  for (auto it = stuck_.begin(); it != stuck_.end(); ++i) {
    // A child that spoke answers again; one that ended holds nothing. The
    // socket closes, and a child still at it hears that nobody listens.
    it = fds[i].revents != 0 ? stuck_.erase(it) : std::next(it);
  }
}

std::size_t BoxWork::stuck_folders() {
  std::lock_guard<std::mutex> g(mu_);
  settle_verdicts_locked();
  return stuck_.size();
}

BoxWork::Begun BoxWork::begin(const Request& request) {
  // Without a program to run (said once, when it could not be loaded)
  // every folder counts as not answering.
  if (!link_.can_start()) return NoAnswer{};
  {
    std::lock_guard<std::mutex> g(mu_);
    settle_verdicts_locked();
    if (stuck_.count(folder_key(request)) > 0) return NoAnswer{};
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    lib::warn_repeated(kLogTarget, kNoWorkerKind,
                       std::string("files: no socket for a folder request: ") + std::strerror(errno));
    return NoAnswer{};
  }
  lib::UniqueFd ours(ends[0]);
  lib::UniqueFd theirs(ends[1]);
  // The request waits in the socket for the child that will serve it.
  if (send_record(ours.get(), encode_request(request), -1, false) != 0) return NoAnswer{};
  const WorkerLink::HandOver handed = link_.hand(theirs.get());
  if (handed.outcome == WorkerLink::HandOver::Outcome::kBusy) {
    // A worker that is behind says nothing of the folder.
    lib::warn_repeated(kLogTarget, kWorkerBehindKind, "files: " + handed.why + "; file routes answer busy");
    return Busy{};
  }
  if (handed.outcome != WorkerLink::HandOver::Outcome::kHanded) {
    lib::warn_repeated(kLogTarget, kNoWorkerKind,
                       "files: the folder worker cannot be had (" + handed.why +
                           "); file routes answer as for a folder that cannot be opened");
    return NoAnswer{};
  }
  return Exchange(std::move(ours), child_wait_);
}

void BoxWork::stuck(const Request& request, Exchange exchange) {
  // The child hears that nobody waits for it any more: once its folder lets
  // it go, it ends without making anything.
  (void)::shutdown(exchange.fd(), SHUT_WR);
  lib::UniqueFd socket(::fcntl(exchange.fd(), F_DUPFD_CLOEXEC, 0));
  if (!socket) return;
  std::lock_guard<std::mutex> g(mu_);
  // A verdict that stands already stays the one watched.
  stuck_.emplace(folder_key(request), std::move(socket));
}

Exchange::Outcome BoxWork::answered(const Request& request, Exchange& exchange, Received& word) {
  const bool told = exchange.found_elsewhere();
  const Exchange::Outcome got = exchange.await(word, bound_);
  if (!told && exchange.found_elsewhere() && held_elsewhere_ &&
      request.reach.kind == lib::FolderReach::Kind::kLeadsTo) {
    held_elsewhere_(request.reach.identity);
  }
  if (got == Exchange::Outcome::kSilent) stuck(request, std::move(exchange));
  return got;
}

std::variant<Download, boxes::BoxRefusal, NoAnswer, Busy> BoxWork::download(const std::string& cwd,
                                                                            const boxes::RequestedPath& path,
                                                                            std::string_view requested,
                                                                            const lib::FolderReach& reach) {
  using Answer = std::variant<Download, boxes::BoxRefusal, NoAnswer, Busy>;
  const Request request{Job::kDownload, cwd, path.box, std::string(requested), reach};
  Begun begun = begin(request);
  Exchange* exchange = std::get_if<Exchange>(&begun);
  if (!exchange) return unanswered<Answer>(std::holds_alternative<Busy>(begun));
  Received word;
  if (const auto got = answered(request, *exchange, word); got != Exchange::Outcome::kWord) {
    return unanswered<Answer>(got == Exchange::Outcome::kBusy);
  }
  if (auto refused = read_refused(word.bytes)) return refusal_of(*refused);
  std::optional<DownloadReady> ready = read_download_ready(word.bytes);
  if (!ready || !word.fd) return NoAnswer{};
  set_nonblocking(word.fd.get());
  Download out;
  out.length = ready->length;
  out.crc = ready->crc;
  out.canonical = std::move(ready->canonical);
  if (out.length <= kWholeBodyMax) {
    std::optional<std::string> bytes = read_whole(word.fd.get(), out.length, bound_);
    if (!bytes) {
      stuck(request, std::move(*exchange));
      return NoAnswer{};
    }
    // A body cut short is a file that could not be read.
    if (bytes->size() != out.length) return boxes::BoxRefusal{404, std::string(boxes::kFileNotFound)};
    out.whole = std::move(*bytes);
  } else {
    out.body = std::move(word.fd);
  }
  return out;
}

std::variant<Listing, NoAnswer, Busy> BoxWork::list(const std::string& cwd, std::string_view box,
                                                    const lib::FolderReach& reach) {
  using Answer = std::variant<Listing, NoAnswer, Busy>;
  const Request request{Job::kList, cwd, std::string(box), {}, reach};
  Begun begun = begin(request);
  Exchange* exchange = std::get_if<Exchange>(&begun);
  if (!exchange) return unanswered<Answer>(std::holds_alternative<Busy>(begun));
  Listing out;
  for (;;) {
    Received word;
    if (const auto got = answered(request, *exchange, word); got != Exchange::Outcome::kWord) {
      return unanswered<Answer>(got == Exchange::Outcome::kBusy);
    }
    const std::optional<Word> w = word_of(word.bytes);
    if (w == Word::kListed) {
      out.box = true;
      return out;
    }
    if (w == Word::kNoBox) return Listing{};
    if (!read_entries(word.bytes, out.entries)) return NoAnswer{};
  }
}

std::variant<std::unique_ptr<Upload>, boxes::BoxRefusal, NoAnswer, Busy> BoxWork::begin_upload(
    const std::string& cwd, const std::string& name, const lib::FolderReach& reach) {
  using Answer = std::variant<std::unique_ptr<Upload>, boxes::BoxRefusal, NoAnswer, Busy>;
  const Request request{Job::kUpload, cwd, std::string(boxes::kInbox), name, reach};
  Begun begun = begin(request);
  Exchange* exchange = std::get_if<Exchange>(&begun);
  if (!exchange) return unanswered<Answer>(std::holds_alternative<Busy>(begun));
  Received word;
  if (const auto got = answered(request, *exchange, word); got != Exchange::Outcome::kWord) {
    return unanswered<Answer>(got == Exchange::Outcome::kBusy);
  }
  if (auto refused = read_refused(word.bytes)) return refusal_of(*refused);
  if (word_of(word.bytes) != Word::kUploadReady || !word.fd) return NoAnswer{};
  set_nonblocking(word.fd.get());
  return std::unique_ptr<Upload>(new Upload(*this, request, std::move(*exchange), std::move(word.fd)));
}

std::optional<boxes::UploadLeftovers> BoxWork::sweep(const std::string& cwd) {
  const Request request{Job::kSweep, cwd, std::string(boxes::kInbox), {}, {}};
  Begun begun = begin(request);
  Exchange* exchange = std::get_if<Exchange>(&begun);
  if (!exchange) return std::nullopt;
  Received word;
  if (answered(request, *exchange, word) != Exchange::Outcome::kWord) return std::nullopt;
  std::optional<Swept> swept = read_swept(word.bytes);
  if (!swept) return std::nullopt;
  boxes::UploadLeftovers out;
  out.removed = static_cast<std::size_t>(swept->removed);
  out.failures = std::move(swept->failures);
  return out;
}

std::optional<BoxWork::PendingCount> BoxWork::start_count(const std::string& cwd, std::string_view box) {
  Request request{Job::kCount, cwd, std::string(box), {}, {}};
  Begun begun = begin(request);
  Exchange* exchange = std::get_if<Exchange>(&begun);
  if (!exchange) return std::nullopt;
  return PendingCount{std::move(request), std::move(*exchange)};
}

std::optional<std::uint64_t> BoxWork::count_of(const Received& word) { return read_counted(word.bytes); }

std::optional<std::uint64_t> BoxWork::count(const std::string& cwd, std::string_view box) {
  std::optional<PendingCount> pending = start_count(cwd, box);
  if (!pending) return std::nullopt;
  Received word;
  const Exchange::Outcome got = pending->exchange.await(word, bound_);
  if (got == Exchange::Outcome::kSilent) {
    count_stuck(std::move(*pending));
    return std::nullopt;
  }
  if (got != Exchange::Outcome::kWord) return std::nullopt;
  return count_of(word);
}

Upload::Upload(BoxWork& work, Request request, Exchange exchange, lib::UniqueFd pipe)
    : work_(work), request_(std::move(request)), exchange_(std::move(exchange)), pipe_(std::move(pipe)) {}

Upload::~Upload() {
  if (!exchange_) return;
  // Let go before the body was whole (cut short, refused, or the daemon
  // stopping): the child drops its temporary file once the body's pipe and
  // its request are closed. That is waited for, within the bound, so that
  // the answer to the cut, or the process's end, comes after the file is
  // gone. A child that stays silent past the bound holds its folder.
  pipe_.reset();
  Exchange exchange = std::move(*exchange_);
  exchange_.reset();
  (void)::shutdown(exchange.fd(), SHUT_WR);
  // A child that stopped taking bytes already had its bound.
  if (failed_) {
    work_.stuck(request_, std::move(exchange));
    return;
  }
  Received word;
  Exchange::Outcome got = Exchange::Outcome::kWord;
  while (got == Exchange::Outcome::kWord) got = exchange.await(word, work_.bound());
  if (got == Exchange::Outcome::kSilent) work_.stuck(request_, std::move(exchange));
}

bool Upload::write(std::string_view piece) {
  if (failed_) return false;
  // A child that is gone is an EPIPE here, never the end of the process.
  const lib::SigpipeGuard no_sigpipe;
  auto until = Exchange::Clock::now() + work_.bound();
  while (!piece.empty()) {
    const ssize_t n = ::write(pipe_.get(), piece.data(), piece.size());
    if (n > 0) {
      piece.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
      until = Exchange::Clock::now() + work_.bound();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(pipe_.get(), POLLOUT, until)) continue;
    // The child takes nothing more (stuck on its folder, or gone).
    failed_ = true;
    return false;
  }
  return true;
}

std::variant<Upload::Stored, boxes::BoxRefusal, NoAnswer> Upload::finish() {
  pipe_.reset();
  if (!exchange_) return NoAnswer{};
  Exchange exchange = std::move(*exchange_);
  exchange_.reset();
  if (failed_ || !exchange.send(finish_record(written_))) {
    // A child that stopped taking bytes holds its folder.
    if (failed_) work_.stuck(request_, std::move(exchange));
    return NoAnswer{};
  }
  // The child took the request long ago: only its folder can keep it silent.
  Received word;
  if (work_.answered(request_, exchange, word) != Exchange::Outcome::kWord) return NoAnswer{};
  if (auto refused = read_refused(word.bytes)) return refusal_of(*refused);
  if (auto s = read_stored(word.bytes)) return Upload::Stored{s->bytes, std::move(s->inbox)};
  return NoAnswer{};
}

}  // namespace quorvane::box_worker
