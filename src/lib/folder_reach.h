// Where the path of a tab's folder leads, as the last look into the folder
// its shell is in found: a folder is one folder by its device and inode,
// whatever path names it, and a path may stop leading to it (its mount was
// detached, or another one was mounted over it) while the shell stays.
// Whoever opens the folder by its path for the tab (the folder worker's
// children) holds what it opened to this before it makes anything there.
#pragma once

#include <cstdint>

namespace quorvane::lib {

// A folder as the system knows it: its device (as a stat's st_dev) and
// inode.
struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FolderIdentity&) const = default;
};

struct FolderReach {
  enum class Kind : std::uint8_t {
    kUnknown = 0,      // no look has said yet: the path is taken as it is
    kLeadsTo = 1,      // the path led to `identity`, the shell's folder
    kUnreachable = 2,  // the shell's folder is reached by no path: nothing is its folder
  };
  Kind kind = Kind::kUnknown;
  FolderIdentity identity;  // with kLeadsTo
  bool operator==(const FolderReach&) const = default;
};

}  // namespace quorvane::lib
