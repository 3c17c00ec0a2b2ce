#include "box_worker/jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "box_worker/protocol.h"
#include "box_worker/wire.h"
#include "boxes/box_names.h"
#include "boxes/box_path.h"
#include "boxes/box_walk.h"
#include "boxes/inbox.h"
#include "lib/sys_error.h"
#include "lib/zlib_util.h"

namespace quorvane::box_worker {
namespace {

using Clock = std::chrono::steady_clock;

// Pieces of a file read for its tag, and of an upload taken from its pipe.
constexpr std::size_t kPieceBytes = 1024 * 1024;
// What a pipe is asked to hold: large pieces move with few wake-ups. A
// smaller pipe (the system's limit for this user) serves too.
constexpr int kPipeBytes = 1024 * 1024;

// The child's side of its socket: words to the daemon, and the signs of
// life while it works.
class Reply {
 public:
  explicit Reply(int socket) : socket_(socket), last_(Clock::now()) {}

  // False once the daemon is gone.
  bool say(std::string_view record, int fd = -1) {
    if (gone_) return false;
    if (send_record(socket_, record, fd, true) != 0) gone_ = true;
    last_ = Clock::now();
    return !gone_;
  }
  bool refuse(const boxes::BoxRefusal& r) {
    if (r.held_elsewhere && !say(elsewhere_record())) return false;
    return say(refused_record(r.status, r.message));
  }
  // Says "still at work" when it said nothing for a while.
  // A daemon that let go of the request is noticed here, so that a long
  // read or walk stops for nobody.
  void tick() {
    if (Clock::now() - last_ >= kProgressEvery && !abandoned()) say(progress_record());
  }
  bool gone() const { return gone_; }
  // Whether the daemon has let go of this request (its end of the socket
  // is closed): nothing more is made for it.
  bool abandoned() {
    if (gone_) return true;
    pollfd p{socket_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) gone_ = true;
    return gone_;
  }
  int socket() const { return socket_; }

 private:
  int socket_;
  Clock::time_point last_;
  bool gone_ = false;
};

struct Pipe {
  lib::UniqueFd read;
  lib::UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  Pipe p{lib::UniqueFd(ends[0]), lib::UniqueFd(ends[1])};
  (void)::fcntl(p.write.get(), F_SETPIPE_SZ, kPipeBytes);
  return p;
}

// Up to `length` bytes of `fd` from its start into the pipe: spliced where
// the system can, else read and written. False when it stopped early: the
// file ended, or the daemon's end of the pipe is closed.
bool send_file(int fd, std::uint64_t length, int pipe) {
  loff_t at = 0;
  bool splicing = true;
  std::vector<char> piece;
  while (static_cast<std::uint64_t>(at) < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, length - at));
    if (splicing) {
      const ssize_t n = ::splice(fd, &at, pipe, nullptr, want, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (n > 0) continue;
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS) return false;
      splicing = false;
    }
    if (piece.empty()) piece.resize(kPieceBytes);
    const ssize_t n = ::pread(fd, piece.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !lib::write_fully(pipe, std::string_view(piece.data(), static_cast<std::size_t>(n)))) return false;
    at += n;
  }
  return true;
}

// Whether the daemon's end of `pipe` (its write end here) is closed.
bool reader_gone(int pipe) {
  pollfd p{pipe, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// How long the wait for an emptied pipe sleeps between looks, at most.
constexpr int kDrainLookMostMs = 20;

// Waits until the daemon has taken every byte the pipe holds (spliced bytes
// stay the file's pages until then); false once it let go of the pipe.
bool drained(int pipe) {
  int look_ms = 1;
  for (;;) {
    int held = 0;
    if (::ioctl(pipe, FIONREAD, &held) != 0) return false;
    if (held == 0) return !reader_gone(pipe);
    pollfd p{pipe, 0, 0};
    if (::poll(&p, 1, look_ms) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return false;
    look_ms = std::min(2 * look_ms, kDrainLookMostMs);
  }
}

// A large file's tag: its CRC-32 and the length it still has.
struct Tag {
  std::uint32_t crc = 0;
  std::uint64_t length = 0;
};

// Parts of a large file tagged side by side: the tag is what delays a
// download's head, and one thread computes it at a fraction of the pace at
// which the kernel then sends the file. Each part is at least this long.
constexpr std::uint64_t kTagPartMin = 2 * 1024 * 1024;
constexpr unsigned kTagPartsMax = 4;
// How often the waiting thread looks whether the parts moved on.
constexpr std::chrono::milliseconds kTagLook{50};

// What a child remembers of the large files it tagged, so that a file
// downloaded again unchanged is not read whole again before its head goes
// out. A file is the same while its device, inode, size and both its times
// are: a write moves its change time, which no program can set back. Only
// a file whose last change was well before its tag was read is remembered,
// so that a change made as the tag was read, within one tick of a coarse
// file system clock, is never taken for the tagged bytes.
class TagMemory {
 public:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

  static std::optional<Stamp> stamp(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
  }

  std::optional<std::uint32_t> find(const Stamp& s) {
    std::lock_guard lock(mu_);
    for (const auto& [stamp, crc] : known_) {
      if (stamp == s) return crc;
    }
    return std::nullopt;
  }

  // Whether the file's last change, as `s` has it, was well before
  // `at_ns` (the file system's clock): a later change then moves its stamp.
  static bool settled(const Stamp& s, std::int64_t at_ns) {
    return std::max(s.modified_ns, s.changed_ns) <= at_ns - kSettledNs;
  }

  // `before` and `after` are the file's stamps around the read of its tag,
  // begun at `began_ns` (the file system's clock).
  void keep(const Stamp& before, const Stamp& after, std::int64_t began_ns, std::uint32_t crc) {
    if (!(before == after) || !settled(after, began_ns)) return;
    std::lock_guard lock(mu_);
    drop_locked(after);
    if (known_.size() >= kMost) known_.erase(known_.begin());
    known_.emplace_back(after, crc);
  }

  // The file `s` names is no longer what any remembered tag says.
  void forget(const Stamp& s) {
    std::lock_guard lock(mu_);
    drop_locked(s);
  }

  static std::int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return ns(t);
  }

 private:
  static std::int64_t ns(const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
  void drop_locked(const Stamp& s) {
    std::erase_if(known_, [&](const auto& k) { return k.first.dev == s.dev && k.first.ino == s.ino; });
  }
  // A file changed less than this before its tag was read is not remembered.
  static constexpr std::int64_t kSettledNs = 2'000'000'000;
  static constexpr std::size_t kMost = 64;
  std::mutex mu_;
  std::vector<std::pair<Stamp, std::uint32_t>> known_;
};

TagMemory& tag_memory() {
  static TagMemory* memory = new TagMemory;  // never destroyed: threads may outlive statics
  return *memory;
}

// Reads `size` bytes of `fd` in parts, each by a thread of its own, and
// joins their CRCs in order. A file that shrank meanwhile counts what it
// still has. Calls `tick` only while the reads move on, so that a folder
// that stopped answering is told as before; once `let_go` says the daemon
// let go, every part stops. None when a read fails (or the daemon let go).
std::optional<Tag> tag_file(int fd, std::uint64_t size, const std::function<void()>& tick,
                            const std::function<bool()>& let_go) {
  struct Part {
    std::uint64_t from = 0;
    std::uint64_t want = 0;
    std::uint64_t got = 0;
    std::uint32_t crc = 0;
    bool failed = false;
  };
  const unsigned count = static_cast<unsigned>(std::clamp<std::uint64_t>(size / kTagPartMin, 1, kTagPartsMax));
  std::vector<Part> parts(count);
  const std::uint64_t each = size / count;
  for (unsigned i = 0; i < count; ++i) {
    parts[i].from = i * each;
    parts[i].want = i + 1 == count ? size - parts[i].from : each;
  }
  std::atomic<std::uint64_t> pieces{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable ended;
  unsigned running = count;  // under `mu`
  // `here`: the part is read on this thread, which then keeps the daemon
  // told itself.
  const auto read_part = [fd, &pieces, &stop, &mu, &ended, &running, &tick, &let_go](Part& part, bool here) {
    std::vector<char> piece(kPieceBytes);
    std::uint32_t crc = lib::crc32(lib::ByteSpan());
    while (part.got < part.want && !stop.load()) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, part.want - part.got));
      const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(part.from + part.got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) part.failed = true;
      if (n <= 0) break;
      crc = lib::crc32_update(crc, lib::ByteSpan(reinterpret_cast<const std::uint8_t*>(piece.data()),
                                                 static_cast<std::size_t>(n)));
      part.got += static_cast<std::uint64_t>(n);
      pieces.fetch_add(1);
      if (here) {
        tick();
        if (let_go()) stop.store(true);
      }
    }
    part.crc = crc;
    {
      std::lock_guard lock(mu);
      --running;
    }
    ended.notify_one();
  };
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (Part& part : parts) {
    try {
      threads.emplace_back(read_part, std::ref(part), false);
    } catch (const std::system_error&) {
      // No thread to be had (a thread limit): the part is read here.
      read_part(part, true);
    }
  }
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (ended.wait_for(lock, kTagLook, [&] { return running == 0; })) break;
    }
    if (const std::uint64_t now = pieces.load(); now != seen) {
      seen = now;
      tick();
    }
    if (let_go()) stop.store(true);
  }
  for (std::thread& t : threads) t.join();
  if (stop.load()) return std::nullopt;
  Tag tag{lib::crc32(lib::ByteSpan()), 0};
  for (const Part& part : parts) {
    if (part.failed) return std::nullopt;
    tag.crc = lib::crc32_combine(tag.crc, part.crc, part.got);
    tag.length += part.got;
    if (part.got < part.want) break;  // the file ends here now
  }
  return tag;
}

// What a large download's head announced: its length and the tag of those
// bytes, with the file's stamp from before they were read for it.
struct Tagged {
  std::uint64_t length = 0;
  std::uint32_t crc = 0;
  std::optional<TagMemory::Stamp> stamp;
  bool settled = false;  // the stamp's last change was well before it was taken
};

// Whether the file still holds the tagged bytes, `last` (their end, read
// just now) included. A settled stamp that has not moved says so. Else
// (a write, an append, a rename over the file moving its link count, or a
// change too recent for its clock to tell the next one) the bytes before
// `last` are read again.
bool still_tagged(int fd, const Tagged& t, std::string_view last, int pipe) {
  const std::optional<TagMemory::Stamp> now = TagMemory::stamp(fd);
  if (t.stamp && t.settled && now && *now == *t.stamp) return true;
  const std::uint64_t front = t.length - last.size();
  const std::optional<Tag> again = tag_file(fd, front, [] {}, [pipe] { return reader_gone(pipe); });
  if (!again || again->length != front) return false;
  return lib::crc32_combine(again->crc, lib::crc32(last), last.size()) == t.crc;
}

// Sends the tagged bytes into the pipe, whole only when they are the bytes
// the tag was made of. Their last piece is held back until the daemon has
// taken every byte before it (spliced bytes are the file's pages until
// then), read rather than spliced so that it stays as checked, and sent
// only once the file is found unchanged. A changed file's pipe ends short,
// which cuts the download, and its remembered tag is forgotten.
void send_tagged(int fd, const Tagged& t, int pipe) {
  const std::uint64_t hold = std::min<std::uint64_t>(kPieceBytes, t.length);
  if (!send_file(fd, t.length - hold, pipe) || !drained(pipe)) return;
  std::string last(static_cast<std::size_t>(hold), '\0');
  std::size_t got = 0;
  while (got < last.size()) {
    const ssize_t n = ::pread(fd, last.data() + got, last.size() - got, static_cast<off_t>(t.length - hold + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  if (!still_tagged(fd, t, last, pipe)) {
    if (t.stamp) tag_memory().forget(*t.stamp);
    return;
  }
  (void)lib::write_fully(pipe, last);
}

void download(Reply& reply, const Request& request) {
  auto checked = boxes::check_box_path(request.cwd, request.text, request.reach);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&checked)) return (void)reply.refuse(*r);
  const boxes::BoxPath& path = std::get<boxes::BoxPath>(checked);
  auto opened = boxes::open_box_file(path);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&opened)) return (void)reply.refuse(*r);
  const boxes::OpenedFile& file = std::get<boxes::OpenedFile>(opened);
  const boxes::BoxRefusal not_read{404, std::string(boxes::kFileNotFound)};

  // The tag needs every byte before the head goes out: a small file is
  // read whole once, a large one twice (tagged, then sent), and once more
  // before its end goes out when it may have changed meanwhile. A file that
  // shrank meanwhile counts what it still has.
  std::optional<std::string> whole;
  std::uint32_t crc = lib::crc32(lib::ByteSpan());
  std::uint64_t length = 0;
  if (file.size <= kWholeBodyMax) {
    whole.emplace(static_cast<std::size_t>(file.size), '\0');
    while (length < file.size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, file.size - length));
      char* into = whole->data() + length;
      const ssize_t n = ::pread(file.fd.get(), into, want, static_cast<off_t>(length));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return (void)reply.refuse(not_read);
      if (n == 0) break;
      crc = lib::crc32_update(crc, lib::ByteSpan(reinterpret_cast<const std::uint8_t*>(into),
                                                 static_cast<std::size_t>(n)));
      length += static_cast<std::uint64_t>(n);
      reply.tick();
      if (reply.gone()) return;
    }
    whole->resize(static_cast<std::size_t>(length));
  }
  Tagged tagged;
  if (!whole) {
    const std::int64_t began = TagMemory::now_ns();
    const std::optional<TagMemory::Stamp> before = TagMemory::stamp(file.fd.get());
    const std::optional<std::uint32_t> known =
        before && before->size == static_cast<off_t>(file.size) ? tag_memory().find(*before) : std::nullopt;
    if (known) {
      crc = *known;
      length = file.size;
    } else {
      const std::optional<Tag> tag =
          tag_file(file.fd.get(), file.size, [&reply] { reply.tick(); }, [&reply] { return reply.abandoned(); });
      if (reply.gone()) return;
      if (!tag) return (void)reply.refuse(not_read);
      crc = tag->crc;
      length = tag->length;
      const std::optional<TagMemory::Stamp> after = TagMemory::stamp(file.fd.get());
      if (before && after && length == file.size) tag_memory().keep(*before, *after, began, crc);
    }
    tagged = Tagged{length, crc, before, before && TagMemory::settled(*before, began)};
  }

  std::optional<Pipe> pipe = make_pipe();
  if (!pipe) return (void)reply.refuse(not_read);
  if (!reply.say(download_ready_record(length, crc, path.canonical), pipe->read.get())) return;
  pipe->read.reset();
  if (whole) {
    (void)lib::write_fully(pipe->write.get(), *whole);
  } else {
    send_tagged(file.fd.get(), tagged, pipe->write.get());
  }
}

void list(Reply& reply, const Request& request) {
  if (!boxes::is_box_name(request.box)) return;
  auto cwd = boxes::open_cwd(request.cwd, request.reach);
  if (!std::holds_alternative<boxes::OpenedCwd>(cwd)) {
    if (std::get<int>(cwd) == ESTALE && !reply.say(elsewhere_record())) return;
    return (void)reply.say(std::string(1, char(Word::kNoBox)));
  }
  const boxes::OpenedCwd& dir = std::get<boxes::OpenedCwd>(cwd);
  // The box is reached beneath the opened working directory, never through
  // a link that leads outside it.
  const std::optional<std::string> resolved = boxes::resolve_inside(dir, request.box);
  if (!resolved) return (void)reply.say(std::string(1, char(Word::kNoBox)));
  auto box = boxes::open_beneath(dir.fd.get(), *resolved, O_RDONLY | O_DIRECTORY);
  if (!std::holds_alternative<lib::UniqueFd>(box)) return (void)reply.say(std::string(1, char(Word::kNoBox)));
  std::vector<boxes::BoxEntry> entries;
  entries.reserve(boxes::kBoxMaxEntries);
  boxes::list_box_files(std::get<lib::UniqueFd>(box).get(), std::string(), 0, entries, [&reply] { reply.tick(); },
                        boxes::upload_temps_of(request.box));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const boxes::BoxEntry& a, const boxes::BoxEntry& b) { return a.path < b.path; });
  std::vector<std::string> records;
  entries_records(entries, records);
  for (const std::string& r : records) {
    if (!reply.say(r)) return;
  }
  reply.say(std::string(1, char(Word::kListed)));
}

void upload(Reply& reply, const Request& request) {
  // A request the daemon gave up on (its folder did not answer in time)
  // makes no inbox when the folder answers later.
  auto inbox = boxes::open_inbox(request.cwd, [&reply] { return !reply.abandoned(); }, request.reach);
  if (reply.abandoned()) return;
  if (auto* r = std::get_if<boxes::BoxRefusal>(&inbox)) return (void)reply.refuse(*r);
  const boxes::OpenedInbox& dir = std::get<boxes::OpenedInbox>(inbox);
  if (reply.abandoned()) return;
  auto created = boxes::InboxFileWriter::create(dir.fd.get(), request.text);
  if (auto* r = std::get_if<boxes::BoxRefusal>(&created)) return (void)reply.refuse(*r);
  boxes::InboxFileWriter& file = std::get<boxes::InboxFileWriter>(created);
  std::optional<Pipe> pipe = make_pipe();
  if (!pipe) {
    return (void)reply.refuse(boxes::BoxRefusal{500, "write inbox/." + request.text + ".tmp: " + std::strerror(errno)});
  }
  if (!reply.say(std::string(1, char(Word::kUploadReady)), pipe->write.get())) return;
  pipe->write.reset();

  // Every byte is taken from the pipe, also after a failed write (which
  // commit() then reports), so that the daemon's writes never wait on us.
  std::vector<char> piece(kPieceBytes);
  std::uint64_t received = 0;
  for (;;) {
    const ssize_t n = ::read(pipe->read.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
    file.write(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
  // The body is whole only when the daemon says so, with its length; a
  // body cut short leaves nothing (the writer removes its file).
  Received word;
  if (receive_record(reply.socket(), word, true) != Receive::kRecord) return;
  const std::optional<std::uint64_t> length = read_finish(word.bytes);
  if (!length || *length != received) return;
  auto committed = file.commit();
  if (auto* r = std::get_if<boxes::BoxRefusal>(&committed)) return (void)reply.refuse(*r);
  reply.say(stored_record(file.size(), dir.canonical));
}

void count(Reply& reply, const Request& request) {
  std::uint64_t n = 0;
  boxes::walk_box_dir(std::filesystem::path(request.cwd) / request.box, 0, n, [&reply] { reply.tick(); },
                      boxes::upload_temps_of(request.box));
  reply.say(counted_record(n));
}

void sweep(Reply& reply, const Request& request) {
  const boxes::UploadLeftovers left = boxes::remove_upload_leftovers(request.cwd);
  reply.say(swept_record(left.removed, left.failures));
}

}  // namespace

void serve_request(int socket) {
  Received got;
  if (receive_record(socket, got, true) != Receive::kRecord) return;
  // The daemon's bound on the folder starts here: the wait for this child
  // was no work of the folder's. A request nobody waits for any more (it
  // waited too long for a child) is dropped before it touches the folder.
  if (send_record(socket, taken_record(), -1, true) != 0) return;
  const std::optional<Request> request = decode_request(got.bytes);
  if (!request) return;
  Reply reply(socket);
  switch (request->job) {
    case Job::kDownload: return download(reply, *request);
    case Job::kList: return list(reply, *request);
    case Job::kUpload:
      if (request->box != boxes::kInbox) return;
      return upload(reply, *request);
    case Job::kCount:
      if (!boxes::is_box_name(request->box)) return;
      return count(reply, *request);
    case Job::kSweep: return sweep(reply, *request);
  }
}

}  // namespace quorvane::box_worker
