// Looking into folders without waiting on one that never answers, and
// without the caller's process ever entering one.
#include "lib/folder_look.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/log_ring.h"
#include "support/fake_looks.h"

namespace ql = quorvane::lib;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

std::string fd_path(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

ql::FolderIdentity identity_of(const fs::path& folder) {
  struct stat st{};
  EXPECT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  return ql::FolderIdentity{st.st_dev, st.st_ino};
}

// Checks `links` in one process of the look program's check mode: what it
// found of each, in order, until it ended.
std::vector<ql::FolderLook> check_all(const std::vector<std::string>& links) {
  ql::Result<ql::UniqueFd> channel = ql::start_check_process(QV_REAPER_PATH, links);
  EXPECT_TRUE(channel) << channel.error().message;
  std::vector<ql::FolderLook> out;
  if (!channel) return out;
  for (;;) {
    pollfd p{channel->get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) {
      ADD_FAILURE() << "the check said nothing";
      return out;
    }
    std::optional<ql::CheckWord> word = ql::take_check_word(channel->get());
    if (!word) continue;
    if (word->ended) return out;
    EXPECT_EQ(word->place, out.size());
    EXPECT_FALSE(word->found.dir) << "a check hands nothing over";
    out.push_back(std::move(word->found));
  }
}

// Waits for a condition another thread brings about; false after a generous
// bound.
template <class F>
bool comes_true(F&& ready, std::chrono::seconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until `look`'s process was started (or no look could be made).
void started(const std::shared_ptr<const ql::FolderLooks::Pending>& look) {
  EXPECT_TRUE(comes_true([&] { return look->started(); }));
}

fs::path fresh_root(const char* name) {
  const fs::path root = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  return root;
}


}  // namespace

TEST(FolderLook, EntersDirectoriesAndNamesWhatIsNone) {
  const fs::path root = fresh_root("qv-folder-look");
  fs::create_directories(root / "dir");
  fs::create_directory_symlink(root / "dir", root / "link");
  std::ofstream(root / "file") << "x";
  const std::string before = fs::current_path().string();
  struct Case {
    fs::path path;
    ql::FolderLook::Answer answer;
    fs::path entered;
  };
  for (const Case& c : {Case{root / "dir", ql::FolderLook::Answer::kEntered, root / "dir"},
                        Case{root / "link", ql::FolderLook::Answer::kEntered, root / "dir"},
                        Case{root / "file", ql::FolderLook::Answer::kNotDirectory, {}},
                        Case{root / "missing", ql::FolderLook::Answer::kNotDirectory, {}}}) {
    SCOPED_TRACE(c.path);
    ql::FolderLooks looks(std::string(QV_REAPER_PATH));
    const ql::FolderLook got = looks.look(c.path.string(), 60s);
    EXPECT_EQ(got.answer, c.answer);
    if (c.answer == ql::FolderLook::Answer::kEntered) {
      ASSERT_TRUE(got.dir && got.dir->valid());
      EXPECT_EQ(fd_path(got.dir->get()), c.entered.string());
      // What it checked: the folder's own path, and the folder's identity.
      EXPECT_EQ(got.path, c.entered.string());
      EXPECT_EQ(got.identity, identity_of(c.entered));
    }
  }
  // The same folders checked in one process: found, never entered.
  const std::vector<ql::FolderLook> checked =
      check_all({(root / "dir").string(), (root / "link").string(), (root / "file").string(),
                 (root / "missing").string()});
  ASSERT_EQ(checked.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_EQ(checked[i].answer, ql::FolderLook::Answer::kReached);
    EXPECT_EQ(checked[i].path, (root / "dir").string());
    EXPECT_EQ(checked[i].identity, identity_of(root / "dir"));
  }
  EXPECT_EQ(checked[2].answer, ql::FolderLook::Answer::kNotDirectory);
  EXPECT_EQ(checked[3].answer, ql::FolderLook::Answer::kNotDirectory);
  // The looks entered the folders in processes of their own.
  EXPECT_EQ(fs::current_path().string(), before);
  fs::remove_all(root);
}

// A process's folder reached through its cwd link: one removed under it
// answers as missing, whereas one whose own name ends as the kernel marks a
// removed folder is entered.
TEST(FolderLook, AFolderRemovedUnderAProcessIsMissing) {
  const fs::path root = fresh_root("qv-folder-look-removed");
  const fs::path gone = root / "gone";
  const fs::path named = root / "named (deleted)";
  fs::create_directories(gone);
  fs::create_directories(named);
  std::vector<pid_t> sitters;
  for (const fs::path& dir : {gone, named}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const char ok = ::chdir(dir.c_str()) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    char ok = 0;
    ::close(ready[1]);
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y');
    sitters.push_back(pid);
  }
  fs::remove(gone);
  ql::FolderLooks looks(std::string(QV_REAPER_PATH));
  const auto link = [](pid_t pid) { return "/proc/" + std::to_string(pid) + "/cwd"; };
  EXPECT_EQ(looks.look(link(sitters[0]), 60s).answer, ql::FolderLook::Answer::kNotDirectory);
  const ql::FolderLook there = looks.look(link(sitters[1]), 60s);
  EXPECT_EQ(there.answer, ql::FolderLook::Answer::kEntered);
  if (there.dir) {
    EXPECT_EQ(fd_path(there.dir->get()), named.string());
  }
  const std::vector<ql::FolderLook> checked = check_all({link(sitters[0]), link(sitters[1])});
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[0].answer, ql::FolderLook::Answer::kNotDirectory);
  EXPECT_EQ(checked[1].answer, ql::FolderLook::Answer::kReached);
  EXPECT_EQ(checked[1].path, named.string());
  for (const pid_t pid : sitters) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(root);
}

namespace {

// A child process that sits in `inner`, a folder below `mounted` reached
// through a bind mount of `source` on `mounted` made in a mount namespace of
// its own (in a user namespace of its own too, where it is not root), which
// then detaches that mount lazily, as an unmount of a stale network mount
// does. Its pid; none when the system makes no such namespace or mount
// here (`why` says why).
std::optional<pid_t> sit_in_detached_mount(const fs::path& source, const fs::path& mounted, const fs::path& inner,
                                           std::string& why) {
  // Everything the child needs is made before the fork: the child only
  // makes system calls.
  const std::string uid_map = "0 " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getegid()) + " 1";
  const bool root = ::geteuid() == 0;
  int ready[2];
  if (::pipe(ready) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(ready[0]);
    const auto say = [&](char step) {
      (void)!::write(ready[1], &step, 1);
      if (step != 'y') ::_exit(1);
    };
    const auto write_file = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    if (::unshare(root ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS)) != 0) say('u');
    if (!root && (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", uid_map) ||
                  !write_file("/proc/self/gid_map", gid_map))) {
      say('m');
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say('p');
    if (::mount(source.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0) say('b');
    if (::chdir(inner.c_str()) != 0) say('c');
    if (::umount2(mounted.c_str(), MNT_DETACH) != 0) say('d');
    say('y');
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char step = 0;
  const bool said = ::read(ready[0], &step, 1) == 1;
  ::close(ready[0]);
  if (said && step == 'y') return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  why = std::string("no private mount namespace with a bind mount here (step '") + step + "')";
  return std::nullopt;
}

}  // namespace

// A process in a folder of a mount detached from the tree: its cwd link
// reaches the folder, but the path the system names it by is its path
// inside that mount, which here names another real folder. The look says
// the folder's path leads elsewhere, naming what it checked and the folder
// it reached; it never hands that folder over as entered.
TEST(FolderLook, AFolderWhosePathLeadsElsewhereIsNotTakenForIt) {
  const fs::path root = fresh_root("qv-folder-look-detached");
  const fs::path source = root / "source";
  const fs::path mounted = root / "mounted";
  const fs::path land = root / "land";
  // Inside the mount, the folder's path from the mount's root is `land`'s.
  const fs::path inside = source / land.relative_path();
  fs::create_directories(inside);
  fs::create_directories(land);
  fs::create_directories(mounted);
  std::string why;
  const std::optional<pid_t> sitter = sit_in_detached_mount(source, mounted, mounted / land.relative_path(), why);
  if (!sitter) {
    fs::remove_all(root);
    GTEST_SKIP() << why;
  }
  ql::FolderLooks looks(std::string(QV_REAPER_PATH));
  const ql::FolderLook got = looks.look("/proc/" + std::to_string(*sitter) + "/cwd", 60s);
  EXPECT_EQ(got.answer, ql::FolderLook::Answer::kElsewhere);
  EXPECT_FALSE(got.dir);
  EXPECT_FALSE(got.is_directory());
  EXPECT_EQ(got.path, land.string());
  EXPECT_EQ(got.identity, identity_of(inside));
  EXPECT_NE(got.identity, identity_of(land));
  const std::vector<ql::FolderLook> checked = check_all({"/proc/" + std::to_string(*sitter) + "/cwd"});
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].answer, ql::FolderLook::Answer::kElsewhere);
  EXPECT_EQ(checked[0].path, land.string());
  EXPECT_EQ(checked[0].identity, identity_of(inside));
  ::kill(*sitter, SIGKILL);
  ::waitpid(*sitter, nullptr, 0);
  fs::remove_all(root);
}

// A look that does not answer holds no thread of ours and is a verdict on
// its own folder alone: a later look at that very folder is answered at
// once, while any other folder (one reached through a link on the same
// file system as the stuck one among them) gets a look of its own and its
// answer. Once the stuck look has ended, its folder is looked into again.
TEST(FolderLook, ALookThatDoesNotAnswerHoldsNoThreadAndAnswersOnlyForItsOwnFolder) {
  const fs::path root = fresh_root("qv-folder-verdict");
  fs::create_directories(root / "plain");
  fs::create_directories(root / "target");
  fs::create_directory_symlink(root / "target", root / "link");
  const std::string stuck = (root / "link" / "work").string();
  quorvane::test_support::FakeLooks hung;
  std::size_t real = 0;
  ql::FolderLooks looks({[&](const std::string& path) -> ql::Result<ql::UniqueFd> {
    if (path.find("/link/") != std::string::npos) return hung.start(path);
    ++real;
    return ql::start_look_process(QV_REAPER_PATH, path);
  }});

  const std::size_t threads = thread_count();
  const auto first = looks.start(stuck, std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(first->result().answer, ql::FolderLook::Answer::kNoAnswer);
  ASSERT_EQ(hung.count(), 1u);

  // The same folder, however its path is spelled: answered at once.
  for (const std::string& again :
       {stuck, stuck + "/", (root / "link" / "." / "work").string(), root.string() + "//link/./work//"}) {
    SCOPED_TRACE(again);
    const auto pending = looks.start(again, std::chrono::steady_clock::now() + 3600s);
    EXPECT_TRUE(pending->settled());
    EXPECT_EQ(pending->result().answer, ql::FolderLook::Answer::kNoAnswer);
  }
  EXPECT_EQ(hung.count(), 1u);

  // Other folders: their own looks and answers.
  const ql::FolderLook plain = looks.look((root / "plain").string(), 3600s);
  EXPECT_EQ(plain.answer, ql::FolderLook::Answer::kEntered);
  EXPECT_EQ(real, 1u);
  const auto other = looks.start((root / "link" / "other").string(), std::chrono::steady_clock::now() + 3600s);
  started(other);
  EXPECT_FALSE(other->settled());
  EXPECT_EQ(hung.count(), 2u);

  // However many looks hang, they cost no thread of ours beyond the two
  // that start and watch them all.
  std::vector<std::shared_ptr<const ql::FolderLooks::Pending>> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(looks.start((root / "link" / ("many" + std::to_string(i))).string(),
                               std::chrono::steady_clock::now() + 3600s));
  }
  started(many.back());
  EXPECT_LE(thread_count(), threads + 2) << "a look is no thread of ours";

  // The stuck looks end: their folder is looked into afresh.
  hung.release();
  EXPECT_EQ(other->result().answer, ql::FolderLook::Answer::kNoAnswer);
  const auto after = looks.start(stuck, std::chrono::steady_clock::now() + 3600s);
  started(after);
  EXPECT_EQ(hung.count(), 23u);
  EXPECT_FALSE(after->settled());
  hung.release();
  EXPECT_EQ(after->result().answer, ql::FolderLook::Answer::kNoAnswer);
  fs::remove_all(root);
}

// Where no look can be made, the look answers "no answer" as soon as that
// is known, not at its bound, and never looks on the caller.
// A check given up on (its reader shut its end for writing, as the watch
// does with a process stuck past a folder's bound, whose later folders go
// on elsewhere) opens no further folder: it finishes sending the record it
// was at and stops. It is given more folders than its socket holds records
// and read only once given up on, so it cannot have checked them all
// before.
TEST(FolderLook, ACheckGivenUpOnOpensNoFurtherFolder) {
  const fs::path root = fresh_root("qv-given-up");
  const std::vector<std::string> folders(20000, root.string());
  ql::Result<ql::UniqueFd> channel = ql::start_check_process(QV_REAPER_PATH, folders);
  ASSERT_TRUE(channel) << channel.error().message;
  ASSERT_EQ(::shutdown(channel->get(), SHUT_WR), 0);
  std::size_t records = 0;
  for (;;) {
    pollfd p{channel->get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the check neither said more nor ended";
    std::optional<ql::CheckWord> word = ql::take_check_word(channel->get());
    if (!word) continue;
    if (word->ended) break;
    EXPECT_EQ(word->place, records);
    EXPECT_EQ(word->found.answer, ql::FolderLook::Answer::kReached);
    ++records;
  }
  // Given up on before its first folder, it sends none; never all.
  EXPECT_LT(records, folders.size()) << "it went on after it was given up on";
  fs::remove_all(root);
}

TEST(FolderLook, ALookThatCannotBeStartedAnswersAtOnce) {
  ql::FolderLooks without_program(std::nullopt);
  ql::FolderLooks refused({[](const std::string&) -> ql::Result<ql::UniqueFd> { return ql::make_error("refused"); }});
  ql::FolderLooks gone({[](const std::string& path) { return ql::start_look_process("/nonexistent/look", path); }});
  for (ql::FolderLooks* looks : {&without_program, &refused, &gone}) {
    const auto pending = looks->start("/", std::chrono::steady_clock::now() + 3600s);
    EXPECT_EQ(pending->result().answer, ql::FolderLook::Answer::kNoAnswer);
    EXPECT_TRUE(pending->settled());
  }
}

// The asker never waits for a look's process to start, and the wait for
// that is no time of the folder's: a look started late still has its whole
// bound from its start.
TEST(FolderLook, TheAskerNeverWaitsForAStartAndTheBoundCountsFromIt) {
  std::mutex gate;
  std::unique_lock<std::mutex> held(gate);
  quorvane::test_support::FakeLooks hung;
  ql::FolderLooks looks({[&](const std::string& path) {
    std::lock_guard<std::mutex> g(gate);
    return hung.start(path);
  }});
  const auto asked = std::chrono::steady_clock::now();
  const auto pending = looks.start("/slow/start", asked + 200ms);
  EXPECT_FALSE(pending->started());
  // Long past its bound as asked: not settled while its process waits to
  // be started.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(pending->settled());
  held.unlock();
  started(pending);
  EXPECT_GE(pending->deadline(), asked + 600ms);
  EXPECT_EQ(pending->result().answer, ql::FolderLook::Answer::kNoAnswer);
  EXPECT_EQ(hung.count(), 1u);
  hung.release();
}

// A ".." after a link leads wherever the link went, which only the kernel
// knows: "ok/link/.." is its own folder, never "ok". A look stuck there
// holds no look at "ok", and one at "ok" answers no look at "ok/link/..".
TEST(FolderLook, ALookThroughALinkAndBackIsNotTheFolderItLeft) {
  const fs::path root = fresh_root("qv-folder-dotdot");
  fs::create_directories(root / "ok");
  fs::create_directories(root / "elsewhere" / "work");
  fs::create_directory_symlink(root / "elsewhere" / "work", root / "ok" / "link");
  quorvane::test_support::FakeLooks hung;
  ql::FolderLooks looks({[&](const std::string& path) -> ql::Result<ql::UniqueFd> {
    if (path.find("/link/") != std::string::npos) return hung.start(path);
    return ql::start_look_process(QV_REAPER_PATH, path);
  }});
  const std::string back = (root / "ok" / "link" / "..").string();
  EXPECT_EQ(looks.start(back, std::chrono::steady_clock::now() + 20ms)->result().answer,
            ql::FolderLook::Answer::kNoAnswer);
  // "ok" itself: a look of its own, entered.
  const ql::FolderLook ok = looks.look((root / "ok").string(), 3600s);
  EXPECT_EQ(ok.answer, ql::FolderLook::Answer::kEntered);
  ASSERT_TRUE(ok.dir && ok.dir->valid());
  EXPECT_EQ(fd_path(ok.dir->get()), (root / "ok").string());
  // ... whose answer is no answer for the way through the link.
  EXPECT_FALSE(looks.recent_answer(back));
  const auto again = looks.start((root / "ok" / "." / "link" / ".." / "").string(),
                                 std::chrono::steady_clock::now() + 3600s);
  EXPECT_TRUE(again->settled()) << "the same spelling, stuck: answered at once";
  EXPECT_EQ(hung.count(), 1u);
  hung.release();
  fs::remove_all(root);
}

// A look through a process's cwd link reaches the folder the process is in
// and names it by the system's path for it. It is its own: one stuck there
// holds only looks through that link at that path read, never a look by the
// path's text (which may lead elsewhere) nor one at the process in another
// folder, and it answers for no path.
TEST(FolderLook, ALookThroughACwdLinkAnswersForThatProcessInThatFolderOnly) {
  const std::string own_link = "/proc/" + std::to_string(::getpid()) + "/cwd";
  const std::string here = fs::current_path().string();
  ql::FolderLooks real(std::optional<std::string>(QV_REAPER_PATH));
  const ql::FolderLook through = real.start_through(own_link, here, std::chrono::steady_clock::now() + 3600s)->result();
  ASSERT_EQ(through.answer, ql::FolderLook::Answer::kEntered);
  EXPECT_EQ(through.path, here);
  ASSERT_TRUE(through.dir && through.dir->valid());
  EXPECT_EQ(fd_path(through.dir->get()), here);
  EXPECT_FALSE(real.recent_answer(own_link));
  EXPECT_FALSE(real.recent_answer(here));

  quorvane::test_support::FakeLooks hung;
  ql::FolderLooks looks({[&](const std::string& path) { return hung.start(path); }});
  const std::string link = "/proc/4242/cwd";
  EXPECT_EQ(looks.start_through(link, "/srv/a", std::chrono::steady_clock::now() + 20ms)->result().answer,
            ql::FolderLook::Answer::kNoAnswer);
  const auto again = looks.start_through(link, "/srv/a/", std::chrono::steady_clock::now() + 3600s);
  EXPECT_TRUE(again->settled()) << "the same process at the same path, stuck: answered at once";
  EXPECT_EQ(again->result().answer, ql::FolderLook::Answer::kNoAnswer);
  EXPECT_EQ(hung.count(), 1u);
  struct Other {
    std::string name;
    std::shared_ptr<const ql::FolderLooks::Pending> look;
  };
  const auto later = std::chrono::steady_clock::now() + 3600s;
  const std::vector<Other> others = {
      {"the process in another folder", looks.start_through(link, "/srv/b", later)},
      {"another process at that path", looks.start_through("/proc/4343/cwd", "/srv/a", later)},
      {"the path by its text", looks.start("/srv/a", later)},
      {"the link by its text", looks.start(link, later)},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    started(o.look);
    EXPECT_FALSE(o.look->settled());
  }
  EXPECT_EQ(hung.count(), 1u + others.size());
  EXPECT_EQ(hung.started.front(), link) << "the look opens the link";
  hung.release();
}

namespace {


}  // namespace

// Whoever asked to be told hears once the look has answered (an asker that
// joined a look under way too) or once its own bound has passed.
TEST(FolderLook, AskersAreToldOnceTheirLookAnswersOrTheirBoundPasses) {
  // What the askers are told goes on living until the looks (and their
  // watching thread) have ended.
  std::atomic<int> first{0}, joined{0}, other{0};
  quorvane::test_support::FakeLooks hung;
  ql::FolderLooks looks({[&](const std::string& path) { return hung.start(path); }});
  const fs::path root = fresh_root("qv-folder-told");
  const auto a = looks.start("/hung/work", std::chrono::steady_clock::now() + 3600s, [&] { ++first; });
  const auto b = looks.start("/hung/./work", std::chrono::steady_clock::now() + 3600s, [&] { ++joined; });
  const auto c = looks.start("/hung/other", std::chrono::steady_clock::now() + 50ms, [&] { ++other; });
  started(c);
  ASSERT_EQ(hung.count(), 2u) << "the second asker shares the first one's look";
  // Unanswered: told at its bound, and settled then.
  EXPECT_TRUE(comes_true([&] { return other.load() == 1; })) << "told when its bound passed";
  EXPECT_TRUE(c->settled());
  EXPECT_EQ(first.load() + joined.load(), 0);
  // Answered: both askers told, once each.
  hung.enter_held(root.string());
  EXPECT_TRUE(comes_true([&] { return first.load() == 1 && joined.load() == 1; }));
  EXPECT_EQ(a->result().answer, ql::FolderLook::Answer::kEntered);
  EXPECT_EQ(b->result().answer, ql::FolderLook::Answer::kEntered);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(joined.load(), 1);
  EXPECT_EQ(other.load(), 1);
  fs::remove_all(root);
}

// A look that answers after every bound hands over a folder nobody takes
// any more: it is let go at once (its mount is no longer held), and the
// folder is no longer judged stuck.
TEST(FolderLook, AWordAfterTheBoundIsLetGoAtOnce) {
  quorvane::test_support::FakeLooks hung;
  ql::FolderLooks looks({[&](const std::string& path) { return hung.start(path); }});
  auto pending = looks.start("/hung/work", std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(pending->result().answer, ql::FolderLook::Answer::kNoAnswer);
  // The look's late word hands over the write end of a pipe: once every
  // copy of it is closed, its read end reads the end.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ql::UniqueFd read_end(ends[0]);
  {
    ql::UniqueFd write_end(ends[1]);
    hung.enter_held_fd(write_end.get());
  }
  EXPECT_TRUE(comes_true([&] {
    pollfd p{read_end.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  })) << "the late word's descriptor is still held";
  // Ended: its folder gets a look of its own again.
  const std::size_t looked = hung.count();
  EXPECT_TRUE(comes_true([&] {
    const auto again = looks.start("/hung/work", std::chrono::steady_clock::now() + 3600s);
    started(again);
    return hung.count() > looked;
  }));
  pending.reset();
  hung.release();
}

// A folder that answered within the last second is taken at its word:
// no new look for each caller that asks as often as requests come.
TEST(FolderLook, AFolderThatJustAnsweredIsNotLookedIntoAgain) {
  const fs::path root = fresh_root("qv-folder-recent");
  fs::create_directories(root / "dir");
  std::atomic<int> started{0};
  ql::FolderLooks looks({[&](const std::string& path) {
    ++started;
    return ql::start_look_process(QV_REAPER_PATH, path);
  }});
  EXPECT_FALSE(looks.recent_answer((root / "dir").string()));
  EXPECT_EQ(looks.answer_of((root / "dir").string(), 3600s), ql::FolderLook::Answer::kEntered);
  EXPECT_EQ(looks.answer_of((root / "missing").string(), 3600s), ql::FolderLook::Answer::kNotDirectory);
  EXPECT_EQ(started.load(), 2);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(looks.answer_of((root / "dir" / "").string(), 3600s), ql::FolderLook::Answer::kEntered);
    EXPECT_EQ(looks.answer_of((root / "missing").string(), 3600s), ql::FolderLook::Answer::kNotDirectory);
  }
  EXPECT_EQ(started.load(), 2);
  // Once the second has passed, a new look.
  std::this_thread::sleep_for(ql::kFolderRecentAnswer + 100ms);
  EXPECT_FALSE(looks.recent_answer((root / "dir").string()));
  EXPECT_EQ(looks.answer_of((root / "dir").string(), 3600s), ql::FolderLook::Answer::kEntered);
  EXPECT_EQ(started.load(), 3);
  fs::remove_all(root);
}

// A look that cannot be started is said once per interval, not once for
// every request that asks.
TEST(FolderLook, ALookThatCannotBeStartedIsSaidOncePerInterval) {
  static const fs::path state = fresh_root("qv-folder-log");
  ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  ::unsetenv("QUORVANE_LOG");
  ql::install_daemon_logger();
  ql::FolderLooks refused({[](const std::string&) -> ql::Result<ql::UniqueFd> { return ql::make_error("refused"); }});
  // Folders of this run's own, whatever earlier runs logged.
  static int runs = 0;
  const std::string folder = "/refused-" + std::to_string(::getpid()) + "-" + std::to_string(++runs) + "/";
  for (int i = 0; i < 100; ++i) {
    (void)refused.start(folder + std::to_string(i), std::chrono::steady_clock::now() + 3600s);
  }
  std::size_t said = 0;
  for (const ql::LogEntry& e : ql::log_ring_tail(500)) said += e.msg.find("no look into '" + folder) != std::string::npos;
  EXPECT_LE(said, 1u);
}
