/*
 * Keeps one pending folder look for the latest text and reports whether it found a directory.
 */
#include "headless/marked_folder.h"

namespace quorvane::headless {

bool MarkedFolder::is_there(const std::string& text, const StartLook& start) {
  // A changed text, or no look yet, discards any old look and starts a new one; an empty starter
  // leaves none, which answers false.
  if (!look_ || text_ != text) {
    text_ = text;
    look_ = start ? start() : nullptr;
  }
  if (!look_ || !look_->settled()) return false;
  const lib::FolderLook found = look_->result();
  // Dropped after reading, so the next call with the same text starts a fresh look.
  look_.reset();
  return found.is_directory();
}

}  // namespace quorvane::headless
