#include "cgroup/root_cell.h"

#include <mutex>

namespace quorvane::cgroup {
namespace {

struct Cell {
  std::once_flag once;
  std::optional<std::filesystem::path> root;
  std::string why_absent;
};

// Never destroyed: detached threads may read it while the process ends.
Cell& cell() {
  static Cell* c = new Cell();
  return *c;
}

void store(Cell& c, std::optional<std::filesystem::path> root, std::string why_absent) {
  c.root = std::move(root);
  if (c.root) return;
  c.why_absent = why_absent.empty() ? std::string(kWhyNotSetUp) : std::move(why_absent);
}

}  // namespace

const std::optional<std::filesystem::path>& set_tab_cgroup_root(std::optional<std::filesystem::path> root,
                                                                std::string why_absent) {
  Cell& c = cell();
  std::call_once(c.once, [&] { store(c, std::move(root), std::move(why_absent)); });
  return c.root;
}

const std::optional<std::filesystem::path>& tab_cgroup_root() {
  Cell& c = cell();
  // Reading before the set-up fixes the cell as absent.
  std::call_once(c.once, [&] { store(c, std::nullopt, {}); });
  return c.root;
}

const std::string& tab_cgroup_absence() {
  (void)tab_cgroup_root();
  return cell().why_absent;
}

}  // namespace quorvane::cgroup
