// Random output, sizes and resizes: the terminal keeps its invariants.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "term_test_util.h"

namespace quorvane::term {
namespace {

// Xorshift generator over a 64-bit state. The state must start nonzero, because the three
// shift-and-xor steps map zero to zero and every later draw would then be zero.
struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Drops the low 11 bits of the state and returns the next 32 bits as the draw.
    return static_cast<std::uint32_t>(s >> 11);
  }
  // Gives a draw in [0, n) by remainder, so n must be positive; n = 0 would divide by zero. For n
  // = 5, a draw of 17 gives 2.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

// Fragments spliced into each chunk at random. The terminal must keep its invariants whatever
// order and combination they arrive in.
const char* const kPieces[] = {
    "\x1b[", "\x1b]", "\x1b" "P", "\x1b\\", "\x07", "\r\n", "\n", "\r", "\t", "\b", "\x1b[?1049h", "\x1b[?1049l",
    "\x1b[2J", "\x1b[3J", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[@", "\x1b[5P", "\x1b[3L", "\x1b[2M", "\x1b[3;7r",
    "\x1b[r", "\x1b[?6h", "\x1b[?6l", "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1b[H", "\x1b[99;99H",
    "\x1b[10G", "\x1b" "7", "\x1b" "8", "\x1bM", "\x1b" "D", "\x1b" "c", "\x1b[5S", "\x1b[5T", "\x1b[3X", "\x1b[4b",
    "\x1b[1;31;48;5;200m", "\x1b[38;2;1;2;3m", "\x1b[0m", "\x1b(0", "\x1b(B", "\x0e", "\x0f", "\x1b#8",
    "\u4f60", "\u597d", "e\u0301", "\u0301", "\ufe0f", "\u26a0", "\xf0\x9f\x98\x80", "\xe4\xbd", "\xff",
    "abcdefghij", "0123456789012345678901234567890", "\x1b[6n", "\x1b[c", "\x1b[3g", "\x1b" "H", "\x1b[Z", "\x1b[2I",
};

// The chunk with control and non-ASCII bytes as <decimal>, for a failure
// message.
std::string shown(const std::string& chunk) {
  // Example: the chunk ESC [ 2 J comes out as "<27>[2J", so the failure message stays printable.
  std::string out;
  for (const char ch : chunk) {
    const auto b = static_cast<unsigned char>(ch);
    out += (b < 0x20 || b >= 0x7f) ? "<" + std::to_string(b) + ">" : std::string(1, ch);
  }
  return out;
}

// Checks several invariants: the cursor lies on the screen, and the history stays within its
// bound. Every row checked is as wide as the terminal, and code points are at most U+10FFFF. The
// wrap flag sits only on a row's last column, and each cell's mark count matches the marks the row
// stores for that column. An ASSERT failure returns only from this helper, so callers must test
// HasFatalFailure afterwards.
void check_invariants(const Terminal& t) {
  const CursorPos c = t.cursor();
  ASSERT_GE(c.row, 0);
  ASSERT_LT(c.row, t.screen_rows());
  ASSERT_GE(c.col, 0);
  ASSERT_LT(c.col, t.cols());
  ASSERT_LE(t.history_size(), kDefaultScrollback);
  // Covers at most the newest 50 history rows plus the screen. With the scrollback of 30 used
  // below, that is all of history.
  for (int y = -std::min(t.history_size(), 50); y < t.screen_rows(); ++y) {
    const Row& r = t.row(y);
    ASSERT_EQ(r.cols(), t.cols());
    for (int x = 0; x < r.cols(); ++x) {
      const Cell& cell = r[x];
      ASSERT_LE(static_cast<std::uint32_t>(cell.ch), 0x10ffffu);
      if (x < r.cols() - 1) {
        ASSERT_FALSE(cell.has(flags::kWrapline)) << y << "," << x;
      }
      std::size_t marks = r.marks(x).size();
      ASSERT_EQ(marks, cell.marks) << y << "," << x;
    }
  }
}

TEST(Fuzz, RandomOutputKeepsInvariants) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Rng rng{seed * 0x9e3779b97f4a7c15ULL};
    // Uses 2 to 41 columns and 1 to 12 rows, chosen anew for each seed, with history capped at 30
    // rows.
    testing::Fixture f(2 + rng.below(40), 1 + rng.below(12), 30);
    for (int step = 0; step < 300; ++step) {
      std::string chunk;
      const int pieces = 1 + rng.below(20);
      for (int k = 0; k < pieces; ++k) {
        // About one piece in five is a single random byte, so arbitrary bytes are mixed in with
        // the listed fragments.
        if (rng.below(5) == 0) {
          chunk += static_cast<char>(rng.below(256));
        } else {
          chunk += kPieces[rng.below(static_cast<int>(std::size(kPieces)))];
        }
      }
      f.feed(chunk);
      // About one step in 25 also resizes, within the same ranges as the fixture.
      if (rng.below(25) == 0) f.term.resize(2 + rng.below(40), 1 + rng.below(12));
      check_invariants(f.term);
      // This check is needed because fatal assertions in check_invariants only leave that
      // function. Stopping here reports the seed, step and chunk of the first failure, and keeps
      // later steps from piling on more failures.
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << step << " chunk " << shown(chunk);
        return;
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::term
