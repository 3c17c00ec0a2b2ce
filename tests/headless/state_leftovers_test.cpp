// What a start does with the files a move of renamed tabs' files set aside
// and no record names: each goes back under its own name when that name is
// free, and is set apart under a kept name, with a warning, when it is
// taken, so that it blocks no later move of that name. Neither is removed.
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

TEST(StateLeftovers, SetAsideFilesGoBackUnderTheirNamesOrAreSetApartOnce) {
  lib::install_daemon_logger();
  testing::TempRoot root;
  const fs::path state = root.path() / "state";
  const fs::path home = root.path() / "home";
  fs::create_directories(lib::per_tab_state_dir(state));
  const fs::path free_name = lib::output_state_path(state, "only copy");
  const fs::path free_copy = lib::with_suffix(lib::uptime_state_path(state, "only copy"), lib::kBakSuffix);
  const fs::path taken = lib::output_state_path(state, "taken");
  const fs::path aside = lib::with_suffix(taken, lib::kMovingSuffix);
  for (const fs::path& p : {free_name, free_copy, taken}) write(lib::with_suffix(p, lib::kMovingSuffix), "aside");
  write(taken, "own");
  // An earlier one set apart already: the next kept name is taken.
  write(lib::with_suffix(aside, lib::kKeptSuffix), "set apart before");

  const auto said = [&] {
    std::size_t n = 0;
    for (const auto& line : lib::log_ring_tail(200)) {
      if (line.level == "WARN" && line.msg.find(aside.filename().string()) != std::string::npos) ++n;
    }
    return n;
  };
  remove_earlier_state_temporaries(state, home);

  EXPECT_EQ(lib::read_whole_file(free_name), "aside");
  EXPECT_EQ(lib::read_whole_file(free_copy), "aside");
  EXPECT_FALSE(fs::exists(lib::with_suffix(free_name, lib::kMovingSuffix)));
  EXPECT_EQ(lib::read_whole_file(taken), "own");
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_EQ(lib::read_whole_file(lib::with_suffix(aside, lib::kKeptSuffix)), "set apart before");
  EXPECT_EQ(lib::read_whole_file(aside.string() + lib::kept_name("", 1)), "aside");
  EXPECT_EQ(said(), 1u);
  // Nothing is left to say at the next start.
  remove_earlier_state_temporaries(state, home);
  EXPECT_EQ(said(), 1u);
  EXPECT_EQ(lib::read_whole_file(taken), "own");
}

}  // namespace
}  // namespace quorvane::headless
