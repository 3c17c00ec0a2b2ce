// Process entry helpers: the single-instance lock and the TLS self-check.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "headless/process_entry.h"

namespace qh = quorvane::headless;
namespace fs = std::filesystem;

TEST(InstanceLock, HeldLockRefusesASecondHolderAndUnusableDirectoryTakesNone) {
  const auto root = fs::temp_directory_path() / ("qv-lock-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // The first lock of the process is kept until the process ends; a second
  // open of the same file is another holder and is refused.
  EXPECT_TRUE(qh::acquire_instance_lock(root));
  EXPECT_TRUE(fs::exists(root / "quorvane" / "quorvane.lock"));
  EXPECT_FALSE(qh::acquire_instance_lock(root));

  // A state root that cannot hold the directory: the daemon runs unlocked.
  std::ofstream(root / "file") << "x";
  EXPECT_TRUE(qh::acquire_instance_lock(root / "file"));

  // The kept descriptor is close-on-exec.
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(e.path(), ec);
    if (ec || target != root / "quorvane" / "quorvane.lock") continue;
    const int fd = std::stoi(e.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  EXPECT_EQ(found, 1);
  fs::remove_all(root);
}

// Another holder that lets go while the daemon tries (a read-only copy
// testing the lock holds it shared for an instant) does not refuse the
// daemon; one that holds on past the tries does.
TEST(InstanceLock, AHolderThatLetsGoWithinTheTriesIsWaitedFor) {
  const auto root = fs::temp_directory_path() / ("qv-lock-retry-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct Case {
    const char* what;
    int lets_go_at_pause;  // 0: never
    bool taken;
  };
  const Case cases[] = {
      {"lets go at the first pause", 1, true},
      {"lets go at the third pause", 3, true},
      {"holds on", 0, false},
  };
  constexpr int kPauses = 4;
  int n = 0;
  for (const Case& c : cases) {
    // A state root of its own: a lock taken is kept until the process ends.
    const auto state = root / std::to_string(++n);
    fs::create_directories(state / "quorvane");
    const auto lock = state / "quorvane" / "quorvane.lock";
    std::ofstream(lock) << "";
    int holder = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_SH | LOCK_NB), 0);
    int pauses = 0;
    const qh::LockPause pause = [&] {
      if (++pauses == c.lets_go_at_pause) {
        ::close(holder);
        holder = -1;
      }
      return pauses < kPauses;
    };
    EXPECT_EQ(qh::acquire_instance_lock(state, pause), c.taken) << c.what;
    EXPECT_EQ(pauses, c.taken ? c.lets_go_at_pause : kPauses) << c.what;
    if (holder >= 0) ::close(holder);
  }
  fs::remove_all(root);
}

TEST(CheckCrypto, ServerConfigurationBuilds) {
  qh::install_crypto_provider();
  qh::install_crypto_provider();
  auto st = qh::check_crypto();
  EXPECT_TRUE(st) << (st ? "" : st.error().message);
}

// A read-only copy asks whether a daemon runs on its state folder: only a
// lock held now says so, and asking makes nothing and keeps nothing.
TEST(InstanceLock, HeldIsToldWithoutTakingOrMakingTheLock) {
  const auto root = fs::temp_directory_path() / ("qv-lock-held-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_FALSE(qh::instance_lock_held(root));
  EXPECT_FALSE(fs::exists(root / "quorvane"));

  fs::create_directories(root / "quorvane");
  const auto lock = root / "quorvane" / "quorvane.lock";
  std::ofstream(lock) << "";
  EXPECT_FALSE(qh::instance_lock_held(root));

  // Another holder (another open file description) takes it, as a daemon does.
  const int holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(qh::instance_lock_held(root));
  EXPECT_TRUE(qh::instance_lock_held(root));
  ::close(holder);
  // Asking kept nothing: a daemon takes the lock afterwards.
  const int daemon = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(daemon, 0);
  EXPECT_EQ(::flock(daemon, LOCK_EX | LOCK_NB), 0);
  ::close(daemon);
  fs::remove_all(root);
}
