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
