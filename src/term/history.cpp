#include "term/history.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::term {

namespace {

// Record layout: a header, characters, style runs, marks.
struct Header {
  std::uint16_t cells;
  std::uint8_t wide_chars;  // 1: characters take 4 bytes each, else 1
  std::uint8_t reserved;
  std::uint16_t runs;
  std::uint16_t marks;
};
struct PackedMark {
  std::uint16_t col;
  std::uint16_t pad;
  std::uint32_t cp;
};
static_assert(sizeof(Header) == 8 && sizeof(PackedMark) == 8);

// A style run keeps only what differs from the run before it (the first
// from the default style): a tag byte, the count when it does not fit in
// the tag, then the foreground, background and flags that changed. A row
// that changes colour at every cell so takes 5 bytes per cell, not 12.
constexpr std::uint8_t kRunFg = 0x80;
constexpr std::uint8_t kRunBg = 0x40;
constexpr std::uint8_t kRunFlags = 0x20;
constexpr std::uint8_t kRunCountMask = 0x1f;  // count - 1, or all ones: a 16-bit count follows
constexpr std::size_t kMaxRunSize = 1 + 2 + 4 + 4 + 2;

struct RunStyle {
  Color fg = Color::default_fg();
  Color bg = Color::default_bg();
  std::uint16_t flags = 0;
};

inline std::uint32_t color_bits(Color c) { return std::bit_cast<std::uint32_t>(c); }

// Writes a run of `count` cells in style (fg, bg, flags) at `p` after the
// run whose style is `prev`, which becomes this one's; returns the end.
inline std::uint8_t* put_run(std::uint8_t* p, int count, Color fg, Color bg, std::uint16_t flags, RunStyle& prev) {
  std::uint8_t tag = 0;
  std::uint8_t* q = p + 1;
  if (count <= kRunCountMask) {
    tag = static_cast<std::uint8_t>(count - 1);
  } else {
    tag = kRunCountMask;
    const auto c16 = static_cast<std::uint16_t>(count);
    std::memcpy(q, &c16, 2);
    q += 2;
  }
  if (color_bits(fg) != color_bits(prev.fg)) {
    tag |= kRunFg;
    std::memcpy(q, &fg, 4);
    q += 4;
    prev.fg = fg;
  }
  if (color_bits(bg) != color_bits(prev.bg)) {
    tag |= kRunBg;
    std::memcpy(q, &bg, 4);
    q += 4;
    prev.bg = bg;
  }
  if (flags != prev.flags) {
    tag |= kRunFlags;
    std::memcpy(q, &flags, 2);
    q += 2;
    prev.flags = flags;
  }
  *p = tag;
  return q;
}

// Reads the run at `p` (the style before it in `style`, which becomes its
// own) and returns its cell count.
inline int get_run(const std::uint8_t*& p, RunStyle& style) {
  const std::uint8_t tag = *p++;
  int count = (tag & kRunCountMask) + 1;
  if ((tag & kRunCountMask) == kRunCountMask) {
    std::uint16_t c16;
    std::memcpy(&c16, p, 2);
    p += 2;
    count = c16;
  }
  if (tag & kRunFg) {
    std::memcpy(&style.fg, p, 4);
    p += 4;
  }
  if (tag & kRunBg) {
    std::memcpy(&style.bg, p, 4);
    p += 4;
  }
  if (tag & kRunFlags) {
    std::memcpy(&style.flags, p, 2);
    p += 2;
  }
  return count;
}

template <class T>
T get(const std::uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  p += sizeof(T);
  return v;
}

#if defined(__SSE2__)
// Cells [0, 4) at `cells` as vectors, and whether all four equal the run's
// key (a cell's two words, low first) in the bits of `mask`.
struct FourCells {
  __m128i a, b, c, d;
  explicit FourCells(const Cell* cells) {
    const auto* v = reinterpret_cast<const __m128i*>(cells);
    a = _mm_loadu_si128(v);
    b = _mm_loadu_si128(v + 1);
    c = _mm_loadu_si128(v + 2);
    d = _mm_loadu_si128(v + 3);
  }
  bool match(__m128i key, __m128i mask) const {
    auto diff = [&](__m128i x) { return _mm_and_si128(_mm_xor_si128(x, key), mask); };
    const __m128i any = _mm_or_si128(_mm_or_si128(diff(a), diff(b)), _mm_or_si128(diff(c), diff(d)));
    return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xffff;
  }
};
inline __m128i two_words(std::uint64_t w0, std::uint64_t w1) {
  return _mm_set_epi64x(static_cast<long long>(w1), static_cast<long long>(w0));
}
#endif

// Wide-character layout flags travel with the characters, so that a run of
// wide characters and their spacers is one style run.
constexpr std::uint16_t kLayoutFlags =
    flags::kWideChar | flags::kWideCharSpacer | flags::kLeadingWideCharSpacer;
constexpr std::uint32_t kCharMask = 0x1fffff;
constexpr std::uint32_t kWideBit = 1u << 29;
constexpr std::uint32_t kSpacerBit = 1u << 30;
constexpr std::uint32_t kLeadingBit = 1u << 31;

// Characters of cells [0, n) are written at `out`, then their style runs;
// the run count goes into the record header just before `out`. Both forms
// return the end of the runs; the one-byte form gives null when a character
// needs four bytes.

// The one-byte form, the common case, written word-wise: a
// cell is two 64-bit words (character and foreground; background, flags and
// marks). One masked compare per cell tells "same style as the run and a
// character below 256 without layout flags"; anything else takes the slow
// branch, which starts a new run or gives up on the one-byte form.
std::uint8_t* encode_narrow(const Cell* cells, int n, std::uint8_t* out) {
  static_assert(std::endian::native == std::endian::little);
  static_assert(sizeof(Cell) == 16 && offsetof(Cell, ch) == 0 && offsetof(Cell, fg) == 4 &&
                offsetof(Cell, bg) == 8 && offsetof(Cell, flags) == 12 && offsetof(Cell, marks) == 14);
  constexpr std::uint64_t kFirstMask = ~std::uint64_t{0xff};  // character above 255, or the foreground
  constexpr std::uint64_t kLayoutHigh = std::uint64_t{kLayoutFlags} << 32;
  constexpr std::uint64_t kSecondMask = 0x0000ffffffffffffULL;  // background and flags, not marks
  std::uint8_t* cp = out;
  std::uint8_t* rp = out + static_cast<std::size_t>(n);
  std::uint16_t runs = 0;
  int run_start = 0;
  std::uint64_t r0 = 0;
  std::uint64_t r1 = 0;
  auto words = [&](int i, std::uint64_t& w0, std::uint64_t& w1) {
    std::memcpy(&w0, reinterpret_cast<const unsigned char*>(cells + i), 8);
    std::memcpy(&w1, reinterpret_cast<const unsigned char*>(cells + i) + 8, 8);
  };
  RunStyle prev;
  auto close_run = [&](int end) {
    const Cell& c = cells[run_start];
    rp = put_run(rp, end - run_start, c.fg, c.bg, static_cast<std::uint16_t>(c.flags & ~kLayoutFlags), prev);
    ++runs;
  };
  if (n > 0) {
    std::uint64_t w0;
    std::uint64_t w1;
    words(0, w0, w1);
    // The run's key: its foreground with a zero character, its background
    // and flags with the layout bits clear, so a cell with them set differs.
    r0 = w0 & kFirstMask & ~std::uint64_t{0xffffff00};
    r1 = w1 & kSecondMask & ~kLayoutHigh;
  }
  for (int i = 0; i < n; ++i) {
#if defined(__SSE2__)
    // Once a run holds two cells (so rows that change style at every cell
    // do not pay for it), four cells at a time while they go on with it.
    if (i - run_start >= 2) {
      const __m128i key = two_words(r0, r1);
      const __m128i mask = two_words(kFirstMask, kSecondMask);
      for (; i + 4 <= n; i += 4) {
        const FourCells f(cells + i);
        if (!f.match(key, mask)) break;
        // Each character is below 256: its low byte.
        auto ch = [](__m128i x) { return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x)) & 0xff; };
        const std::uint32_t four = ch(f.a) | (ch(f.b) << 8) | (ch(f.c) << 16) | (ch(f.d) << 24);
        std::memcpy(cp + i, &four, 4);
      }
      if (i == n) break;
    }
#endif
    std::uint64_t w0;
    std::uint64_t w1;
    words(i, w0, w1);
    if ((((w0 ^ r0) & kFirstMask) | ((w1 ^ r1) & kSecondMask)) != 0) {
      if ((w0 & 0xffffff00u) != 0 || (w1 & kLayoutHigh) != 0) return nullptr;
      if (i > 0) close_run(i);
      run_start = i;
      r0 = w0 & ~std::uint64_t{0xffffffff};
      r1 = w1 & kSecondMask;
    }
    cp[i] = static_cast<std::uint8_t>(w0);
  }
  if (n > 0) close_run(n);
  std::memcpy(out - sizeof(Header) + offsetof(Header, runs), &runs, sizeof runs);
  return rp;
}

// The four-byte form, word-wise the same way: the layout flags go with the
// characters (bits 29, 30, 31), so they take no part in the style compare.
std::uint8_t* encode_wide(const Cell* cells, int n, std::uint8_t* out) {
  static_assert(flags::kWideChar == 1u << 5 && flags::kWideCharSpacer == 1u << 6 &&
                flags::kLeadingWideCharSpacer == 1u << 10);
  constexpr std::uint64_t kLayoutHigh = std::uint64_t{kLayoutFlags} << 32;
  constexpr std::uint64_t kStyleMask = 0x0000ffffffffffffULL & ~kLayoutHigh;  // background, flags
  std::uint8_t* cp = out;
  std::uint8_t* rp = out + static_cast<std::size_t>(n) * 4;
  std::uint16_t runs = 0;
  int run_start = 0;
  std::uint64_t r0 = 0;
  std::uint64_t r1 = 0;
  RunStyle prev;
  auto close_run = [&](int end) {
    const Cell& c = cells[run_start];
    rp = put_run(rp, end - run_start, c.fg, c.bg, static_cast<std::uint16_t>(c.flags & ~kLayoutFlags), prev);
    ++runs;
  };
  for (int i = 0; i < n; ++i) {
#if defined(__SSE2__)
    // Four cells at a time, as in encode_narrow.
    if (i - run_start >= 2) {
      const __m128i key = two_words(r0, r1);
      const __m128i mask = two_words(~std::uint64_t{0xffffffff}, kStyleMask);
      for (; i + 4 <= n; i += 4) {
        const FourCells f(cells + i);
        if (!f.match(key, mask)) break;
        // The characters (first words) and flags (last words) side by side.
        const __m128i chars = _mm_unpacklo_epi64(_mm_unpacklo_epi32(f.a, f.b), _mm_unpacklo_epi32(f.c, f.d));
        const __m128i fl = _mm_unpackhi_epi64(_mm_unpackhi_epi32(f.a, f.b), _mm_unpackhi_epi32(f.c, f.d));
        const __m128i v = _mm_or_si128(
            _mm_and_si128(chars, _mm_set1_epi32(static_cast<int>(kCharMask))),
            _mm_or_si128(_mm_slli_epi32(_mm_and_si128(fl, _mm_set1_epi32(0x60)), 24),
                         _mm_slli_epi32(_mm_and_si128(fl, _mm_set1_epi32(0x400)), 21)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cp), v);
        cp += 16;
      }
      if (i == n) break;
    }
#endif
    std::uint64_t w0;
    std::uint64_t w1;
    std::memcpy(&w0, reinterpret_cast<const unsigned char*>(cells + i), 8);
    std::memcpy(&w1, reinterpret_cast<const unsigned char*>(cells + i) + 8, 8);
    if (i == 0 || (((w0 ^ r0) >> 32) | ((w1 ^ r1) & kStyleMask)) != 0) {
      if (i > 0) close_run(i);
      run_start = i;
      r0 = w0;
      r1 = w1;
    }
    const std::uint32_t f = static_cast<std::uint32_t>(w1 >> 32);
    const std::uint32_t v =
        (static_cast<std::uint32_t>(w0) & kCharMask) | ((f & 0x60u) << 24) | ((f & 0x400u) << 21);
    std::memcpy(cp, &v, 4);
    cp += 4;
  }
  if (n > 0) close_run(n);
  std::memcpy(out - sizeof(Header) + offsetof(Header, runs), &runs, sizeof runs);
  return rp;
}

// Decodes the record at `p` into `out`, which has storage for the row's width.
void decode_record(const std::uint8_t* p, Row& out) {
  const Header h = get<Header>(p);
  out.reset(Cell{});
  const int n = std::min<int>(h.cells, out.cols());
  Cell* cells = out.writable(0, n);
  const std::uint8_t* chars = p;
  p += static_cast<std::size_t>(h.cells) * (h.wide_chars ? 4 : 1);
  int col = 0;
  RunStyle style;
  for (int r = 0; r < h.runs; ++r) {
    const int count = get_run(p, style);
    Cell c;
    c.flags = style.flags;
    c.fg = style.fg;
    c.bg = style.bg;
    for (int k = 0; k < count && col < n; ++k, ++col) cells[col] = c;
  }
  if (h.wide_chars) {
    for (int k = 0; k < n; ++k) {
      std::uint32_t v;
      std::memcpy(&v, chars + static_cast<std::size_t>(k) * 4, 4);
      cells[k].ch = v & kCharMask;
      if (v & kWideBit) cells[k].flags |= flags::kWideChar;
      if (v & kSpacerBit) cells[k].flags |= flags::kWideCharSpacer;
      if (v & kLeadingBit) cells[k].flags |= flags::kLeadingWideCharSpacer;
    }
  } else {
    for (int k = 0; k < n; ++k) cells[k].ch = chars[k];
  }
  for (int k = 0; k < h.marks; ++k) {
    const PackedMark m = get<PackedMark>(p);
    if (m.col < n) out.add_mark(m.col, static_cast<char32_t>(m.cp));
  }
}

}  // namespace

void History::push(const Row& row) {
  const MarkList& m = row.all_marks();
  push(row.storage(), row.occupied(), m.data(), m.size());
}

void History::push(const Cell* cells, int n, const Mark* marks, std::size_t nmarks) {
  if (max_rows_ == 0) {
    ++dropped_;
    return;
  }
  // Cut trailing default blanks.
  while (n > 0 && cells[n - 1].is_default_blank() && cells[n - 1].marks == 0) --n;
  if (nmarks > 65535) nmarks = 65535;

  // Room for the largest record: four bytes per character and one run per
  // cell. Rows hold at most 65535 cells, so a run's count never overflows.
  const std::size_t worst = sizeof(Header) + static_cast<std::size_t>(n) * (4 + kMaxRunSize) +
                            nmarks * sizeof(PackedMark);
  if (count_ == static_cast<std::size_t>(max_rows_)) drop_oldest();
  std::uint8_t* const base = reserve(worst);

  // Characters in one byte each when they all fit, else four.
  bool wide = false;
  std::uint8_t* rp = encode_narrow(cells, n, base + sizeof(Header));
  if (rp == nullptr) {
    wide = true;
    rp = encode_wide(cells, n, base + sizeof(Header));
  }
  std::uint16_t runs;
  std::memcpy(&runs, base + offsetof(Header, runs), sizeof runs);
  for (std::size_t k = 0; k < nmarks; ++k) {
    const PackedMark m{marks[k].col, 0, static_cast<std::uint32_t>(marks[k].cp)};
    std::memcpy(rp, &m, sizeof m);
    rp += sizeof m;
  }
  const Header h{static_cast<std::uint16_t>(n), static_cast<std::uint8_t>(wide ? 1 : 0), 0, runs,
                 static_cast<std::uint16_t>(nmarks)};
  std::memcpy(base, &h, sizeof h);
  const std::size_t size = static_cast<std::size_t>(rp - base);
  used_ -= worst - size;
  index_record(size);
}

void History::push_copied(const HistorySlice& rows, int i) {
  if (max_rows_ == 0) {
    ++dropped_;
    return;
  }
  const auto [offset, size] = rows.spans_[static_cast<std::size_t>(i)];
  if (count_ == static_cast<std::size_t>(max_rows_)) drop_oldest();
  std::memcpy(reserve(size), rows.bytes_.data() + offset, size);
  index_record(size);
}

void History::index_record(std::size_t size) {
  add_entry(Entry{first_block_ + blocks_.size() - 1, static_cast<std::uint32_t>(used_ - size),
                  static_cast<std::uint32_t>(size)});
}

void History::add_entry(const Entry& e) {
  if (index_.size() < static_cast<std::size_t>(max_rows_) && first_ == 0) {
    index_.push_back(e);
  } else {
    // Full ring: the slot of the row just dropped.
    entry(count_) = e;
  }
  ++count_;
  ++pushed_;
}

std::uint8_t* History::reserve(std::size_t size) {
  if (blocks_.empty() || used_ + size > blocks_.back().data.size()) {
    Block b;
    if (!spare_.empty() && spare_.back().size() >= size) {
      b.data = std::move(spare_.back());
      spare_.pop_back();
    } else {
      b.data = Bytes(std::max(kBlockSize, size));
    }
    blocks_.push_back(std::move(b));
    used_ = 0;
  }
  ++blocks_.back().live;
  std::uint8_t* p = blocks_.back().data.data() + used_;
  used_ += size;
  return p;
}

void History::drop_oldest() {
  if (count_ == 0) return;
  ++dropped_;
  // Records are in order: the oldest is in the front block.
  --blocks_.front().live;
  if (++first_ == index_.size()) first_ = 0;
  --count_;
  release_unused_blocks();
}

void History::release_unused_blocks() {
  while (blocks_.size() > 1 && blocks_.front().live == 0) {
    recycle(blocks_.pop_front());
    ++first_block_;
  }
}

void History::recycle(Bytes d) {
  // A block another history shares is left to it.
  if (spare_.size() < kSpareBlocks && d.use_count() == 1) spare_.push_back(std::move(d));
}

void History::decode(int i, Row& out) const {
  decode_record(record(entry(static_cast<std::size_t>(i))), out);
}

bool History::blank(int i) const {
  Header h;
  std::memcpy(&h, record(entry(static_cast<std::size_t>(i))), sizeof h);
  return h.cells == 0 && h.marks == 0;
}

void History::append_shared(const History& other, int first, int count) {
  if (count <= 0) return;
  if (max_rows_ == 0) {
    dropped_ += static_cast<std::uint64_t>(count);
    return;
  }
  const Block* last = nullptr;
  for (int i = first; i < first + count; ++i) {
    const Entry& e = other.entry(static_cast<std::size_t>(i));
    const std::size_t at = static_cast<std::size_t>(e.block - other.first_block_);
    const Block& b = other.blocks_[at];
    if (count_ == static_cast<std::size_t>(max_rows_)) drop_oldest();
    if (at + 1 == other.blocks_.size()) {
      // The other's newest block is the one it still writes, often holding
      // only a few rows: its records are copied into this history's own
      // block, which goes on taking rows. Shared, it would stay here as a
      // block of its own, and a tab rebuilt over and over would gather one
      // nearly empty block per rebuild.
      std::memcpy(reserve(e.length), other.record(e), e.length);
      index_record(e.length);
      continue;
    }
    if (&b != last) {
      // The block this history writes takes no more records once a shared
      // one follows it: the rows after go to a block of its own.
      blocks_.push_back(Block{b.data, 0});
      last = &b;
    }
    ++blocks_.back().live;
    used_ = blocks_.back().data.size();
    add_entry(Entry{first_block_ + blocks_.size() - 1, e.offset, e.length});
  }
}

HistorySlice History::copy_rows(int first, int count) const {
  HistorySlice slice;
  if (first < 0) {
    count += first;
    first = 0;
  }
  count = std::min(count, size() - first);
  if (count <= 0) return slice;
  std::size_t total = 0;
  for (int i = first; i < first + count; ++i) total += entry(static_cast<std::size_t>(i)).length;
  slice.bytes_.resize(total);
  slice.spans_.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (int i = first; i < first + count; ++i) {
    const Entry& e = entry(static_cast<std::size_t>(i));
    std::memcpy(slice.bytes_.data() + at, record(e), e.length);
    slice.spans_.emplace_back(at, e.length);
    at += e.length;
  }
  return slice;
}

void HistorySlice::decode(int i, Row& out) const {
  decode_record(bytes_.data() + spans_[static_cast<std::size_t>(i)].first, out);
}

bool HistorySlice::blank(int i) const {
  Header h;
  std::memcpy(&h, bytes_.data() + spans_[static_cast<std::size_t>(i)].first, sizeof h);
  return h.cells == 0 && h.marks == 0;
}

void History::clear() {
  while (!blocks_.empty()) recycle(blocks_.pop_front());
  first_block_ = 0;
  used_ = 0;
  index_.clear();
  first_ = 0;
  count_ = 0;
}

std::size_t History::memory() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < blocks_.size(); ++i) n += blocks_[i].data.size();
  for (const auto& b : spare_) n += b.size();
  return n + index_.capacity() * sizeof(Entry);
}

}  // namespace quorvane::term
