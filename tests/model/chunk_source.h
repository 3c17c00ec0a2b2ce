// A byte source that hands out a text `step` bytes at a time, like a body
// arriving over the network.
#pragma once

#include <algorithm>
#include <string>

#include "model/json_reader.h"

namespace quorvane::model::testing {

class ChunkSource : public JsonByteSource {
 public:
  ChunkSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  lib::Result<std::size_t> read(char* buf, std::size_t cap) override {
    std::size_t n = std::min({cap, step_, text_.size() - pos_});
    text_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

}  // namespace quorvane::model::testing
