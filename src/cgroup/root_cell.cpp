#include "cgroup/root_cell.h"

#include <mutex>

namespace quorvane::cgroup {
namespace {

struct Cell {
  std::once_flag once;
  std::optional<std::filesystem::path> root;
};

// Never destroyed: detached threads may read it while the process ends.
Cell& cell() {
  static Cell* c = new Cell();
  return *c;
}

}  // namespace

const std::optional<std::filesystem::path>& set_tab_cgroup_root(std::optional<std::filesystem::path> root) {
  Cell& c = cell();
  std::call_once(c.once, [&] { c.root = std::move(root); });
  return c.root;
}

const std::optional<std::filesystem::path>& tab_cgroup_root() {
  Cell& c = cell();
  // Reading before the set-up fixes the cell as absent.
  std::call_once(c.once, [] {});
  return c.root;
}

}  // namespace quorvane::cgroup
