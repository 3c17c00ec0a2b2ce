// The scrollback: rows that left the top of the screen, kept compactly (only
// their cells up to the last non-blank one, styles as runs, characters in one
// byte each when they fit) in recycled 64 KiB blocks, so it costs memory in
// proportion to its content and nothing is allocated per line once full.
// Rows are decoded back into cells when read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "term/row.h"

namespace quorvane::term {

class HistorySlice;

class History {
 public:
  explicit History(int max_rows) : max_rows_(max_rows < 0 ? 0 : max_rows) {}

  int size() const { return static_cast<int>(count_); }
  int max_rows() const { return max_rows_; }
  // Rows ever pushed; row i (0 = oldest held) has the id pushed() - size() + i.
  std::uint64_t pushed() const { return pushed_; }
  // Rows dropped because the history was full (or keeps none), since it was
  // made; clear() drops rows without counting them here.
  std::uint64_t dropped() const { return dropped_; }

  // Appends a row given by its first `n` cells (the rest blank) and marks;
  // the oldest row is dropped when the history is full.
  void push(const Cell* cells, int n, const Mark* marks, std::size_t nmarks);
  void push(const Row& row);
  // Decodes row i (0 = oldest) into `out`, which has storage for the row's width.
  void decode(int i, Row& out) const;
  // A copy of rows [first, first + count) in their compact form (a few bytes
  // per character), to be decoded later without this history.
  HistorySlice copy_rows(int first, int count) const;
  // Appends row i of a copy in its compact form, as push would have stored
  // it; the copy was taken from a history of the same width.
  void push_copied(const HistorySlice& rows, int i);
  // Appends rows [first, first + count) of another history of the same
  // width without copying them: the two share the blocks that hold them
  // (records are never changed once written, and a block is reused only once
  // no history holds it), so `other` stays as it is and may go on growing.
  // Only the records in `other`'s newest block (the one it still writes)
  // are copied, into this history's own block, so taking rows over and over
  // adds no block per take.
  void append_shared(const History& other, int first, int count);
  // Row i (0 = oldest) holds no character, colour or mark.
  bool blank(int i) const;
  void clear();
  // Bytes of block storage held.
  std::size_t memory() const;

 private:
  struct Entry {
    std::uint64_t block;  // absolute block number
    std::uint32_t offset;
    std::uint32_t length;
  };
  static constexpr std::size_t kBlockSize = 65536;
  static constexpr std::size_t kSpareBlocks = 4;

  Entry& entry(std::size_t i) {
    std::size_t j = first_ + i;
    if (j >= index_.size()) j -= index_.size();
    return index_[j];
  }
  const Entry& entry(std::size_t i) const {
    std::size_t j = first_ + i;
    if (j >= index_.size()) j -= index_.size();
    return index_[j];
  }
  // Room for a record of `size` bytes at the end of the newest block.
  std::uint8_t* reserve(std::size_t size);
  void drop_oldest();
  // Indexes a record of `size` bytes just written at the end of the newest block.
  void index_record(std::size_t size);
  void add_entry(const Entry& e);
  void release_unused_blocks();

  int max_rows_;
  std::vector<Entry> index_;  // a ring once it holds max_rows_ entries
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t dropped_ = 0;
  // A block's bytes, left unfilled (records are written
  // before they are read), shared by the histories that hold it.
  class Bytes {
   public:
    Bytes() = default;
    // The bytes apart from the counter, so a block is exactly its size to the allocator.
    explicit Bytes(std::size_t n) : p_(new std::uint8_t[n]), n_(n) {}
    std::uint8_t* data() const { return p_.get(); }
    std::size_t size() const { return n_; }
    long use_count() const { return p_.use_count(); }

   private:
    std::shared_ptr<std::uint8_t[]> p_;
    std::size_t n_ = 0;
  };
  struct Block {
    Bytes data;  // shared with other histories that took rows over
    std::uint32_t live = 0;  // records of this history held
  };
  // The blocks in a ring that grows only while the history fills, so a full
  // history cycles through them without allocating.
  class BlockRing {
   public:
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    Block& operator[](std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }
    const Block& operator[](std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
    Block& front() { return (*this)[0]; }
    Block& back() { return (*this)[count_ - 1]; }
    void push_back(Block b) {
      if (count_ == ring_.size()) {
        std::vector<Block> bigger(ring_.empty() ? 8 : ring_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
        ring_ = std::move(bigger);
        head_ = 0;
      }
      (*this)[count_++] = std::move(b);
    }
    // Removes the front block and hands its storage back.
    Bytes pop_front() {
      Bytes d = std::move(front().data);
      head_ = (head_ + 1) % ring_.size();
      --count_;
      return d;
    }

   private:
    std::vector<Block> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };

  BlockRing blocks_;
  std::uint64_t first_block_ = 0;  // absolute number of blocks_.front()
  std::size_t used_ = 0;           // bytes used in blocks_.back()
  std::vector<Bytes> spare_;
  // Keeps a dropped block for reuse unless another history still reads it.
  void recycle(Bytes d);
  const std::uint8_t* record(const Entry& e) const {
    return blocks_[static_cast<std::size_t>(e.block - first_block_)].data.data() + e.offset;
  }
};

// Rows copied out of a History, kept compact; decoded like the history's own.
class HistorySlice {
 public:
  int size() const { return static_cast<int>(spans_.size()); }
  // Decodes row i (0 = oldest copied) into `out`, which has storage for the row's width.
  void decode(int i, Row& out) const;
  // Row i holds no character, colour or mark (its record keeps no cells).
  bool blank(int i) const;

 private:
  friend class History;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // offset, length of each record
};

}  // namespace quorvane::term
