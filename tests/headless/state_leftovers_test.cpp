// What a start does with the files a move of renamed tabs' files set aside
// and no record names: each goes back under its own name when that name is
// free, and is kept, with a warning, when it is taken. Neither is removed.
#include "headless/state_leftovers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "lib/file_io.h"
#include "lib/log.h"
#include "lib/log_ring.h"
#include "lib/state_file.h"
#include "persist_test_support.h"

namespace quorvane::headless {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(StateLeftovers, SetAsideFilesGoBackUnderTheirNamesOrStay) {
  lib::install_daemon_logger();
  testing::TempRoot root;
  const fs::path state = root.path() / "state";
  const fs::path home = root.path() / "home";
  fs::create_directories(lib::per_tab_state_dir(state));
  const fs::path free_name = lib::output_state_path(state, "only copy");
  const fs::path free_copy = lib::with_suffix(lib::uptime_state_path(state, "only copy"), lib::kBakSuffix);
  const fs::path taken = lib::output_state_path(state, "taken");
  for (const fs::path& p : {free_name, free_copy, taken}) write(lib::with_suffix(p, lib::kMovingSuffix), "aside");
  write(taken, "own");

  remove_earlier_state_temporaries(state, home);

  EXPECT_EQ(lib::read_whole_file(free_name), "aside");
  EXPECT_EQ(lib::read_whole_file(free_copy), "aside");
  EXPECT_FALSE(fs::exists(lib::with_suffix(free_name, lib::kMovingSuffix)));
  EXPECT_EQ(lib::read_whole_file(taken), "own");
  EXPECT_EQ(lib::read_whole_file(lib::with_suffix(taken, lib::kMovingSuffix)), "aside");
  bool warned = false;
  for (const auto& line : lib::log_ring_tail(20)) {
    warned = warned || (line.level == "WARN" &&
                        line.msg.find(lib::with_suffix(taken, lib::kMovingSuffix).filename().string()) !=
                            std::string::npos);
  }
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace quorvane::headless
