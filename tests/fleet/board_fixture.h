// A private board for one test: the board path points into a temporary
// directory for the test's lifetime (the origin is then never cached).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../lib/lib_test_support.h"
#include "fleet/board.h"

namespace quorvane::fleet::testing {

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = dir_.path() / "quorvane" / "blackboard.jsonl";
    set_blackboard_path_override(board_);
  }
  void TearDown() override { set_blackboard_path_override(std::nullopt); }

  const std::filesystem::path& board() const { return board_; }
  std::filesystem::path state() const { return board_.parent_path(); }

  void write_board(const std::string& text) {
    std::filesystem::create_directories(state());
    std::ofstream(board_, std::ios::binary) << text;
  }
  std::string board_text() const {
    std::ifstream f(board_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  lib::testing::TempDir dir_;
  std::filesystem::path board_;
};

}  // namespace quorvane::fleet::testing
