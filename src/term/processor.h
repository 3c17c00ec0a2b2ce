// The escape-sequence processor: a table-driven state machine (after the DEC
// ANSI parser model) that decodes program output, UTF-8 included, into
// Terminal operations. Runs of printable ASCII take a fast path straight into
// the grid. The processor keeps only parsing state, so one processor can feed
// any terminal, and a sequence or character split across calls is resumed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "term/terminal.h"

namespace quorvane::term {

class Processor {
 public:
  Processor();

  // Feeds bytes to the terminal; returns how many were consumed (all).
  std::size_t advance(Terminal& term, std::span<const std::uint8_t> bytes);
  std::size_t advance(Terminal& term, std::string_view bytes) {
    return advance(term, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                       bytes.size()));
  }

  static constexpr int kMaxParams = 32;
  static constexpr int kMaxIntermediates = 2;
  static constexpr std::size_t kMaxOscBytes = 1 << 20;

 private:
  void clear();
  void param_byte(std::uint8_t b);
  void push_param();
  void finish_params();
  void esc_dispatch(Terminal& t, std::uint8_t final);
  void csi_dispatch(Terminal& t, std::uint8_t final);
  void osc_dispatch(Terminal& t);
  void sgr(Terminal& t);
  void apply_sgr(Pen& pen) const;
  const std::uint8_t* sgr_fast(Terminal& t, const std::uint8_t* p, const std::uint8_t* end);
  static void execute(Terminal& t, std::uint8_t b);
  const std::uint8_t* csi_fast(Terminal& t, const std::uint8_t* p, const std::uint8_t* end);
  const std::uint8_t* ground_utf8(Terminal& t, const std::uint8_t* p, const std::uint8_t* end);
  // Parameter i, or `fallback` when it is missing or 0.
  int param(int i, int fallback) const { return i >= nparams_ || params_[i] == 0 ? fallback : params_[i]; }

  std::uint8_t state_;
  // Parameters: values[i], and whether it was introduced by ':' (a
  // sub-parameter of the one before).
  std::array<std::uint16_t, kMaxParams> params_{};
  std::uint32_t sub_mask_ = 0;
  int nparams_ = 0;
  std::uint32_t cur_param_ = 0;
  bool param_started_ = false;
  bool params_overflow_ = false;
  bool next_is_sub_ = false;
  std::array<std::uint8_t, kMaxIntermediates> inter_{};
  int ninter_ = 0;
  bool inter_overflow_ = false;
  std::string osc_;
  // The last CSI sequence was an SGR one, so the next is tried on the SGR
  // fast path first: programs that colour text send runs of them, and
  // cursor-addressing output is spared the try.
  bool expect_sgr_ = false;
  // UTF-8 decoding across calls.
  char32_t utf8_cp_ = 0;
  int utf8_need_ = 0;
  char32_t utf8_min_ = 0;
};

}  // namespace quorvane::term
