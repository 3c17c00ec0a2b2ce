#include "lib/mount_table.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "lib/paths.h"

namespace quorvane::lib {
namespace {

// The field at `pos` of a line (blank-separated), and the position after
// it.
std::string_view next_field(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A mount point as the table spells it: blanks, tabs, line feeds and
// backslashes are written as three octal digits after a backslash.
std::string decode_point(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3])) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

// A device as the table spells it ("major:minor"), as a stat's st_dev.
std::optional<std::uint64_t> device_of(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major = 0, minor = 0;
  const char* end = field.data() + field.size();
  const auto a = std::from_chars(field.data(), field.data() + colon, major);
  const auto b = std::from_chars(field.data() + colon + 1, end, minor);
  if (a.ec != std::errc() || a.ptr != field.data() + colon || b.ec != std::errc() || b.ptr != end) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(makedev(major, minor));
}

}  // namespace

MountTable::MountTable(std::string text) : text_(std::move(text)) {
  // Places in the text are 32-bit: a longer text (never seen: a table of
  // millions of mounts) is read as far as they reach.
  const std::string_view all =
      std::string_view(text_).substr(0, std::min<std::size_t>(text_.size(), std::numeric_limits<std::uint32_t>::max()));
  std::size_t line_at = 0;
  while (line_at < all.size()) {
    std::size_t end = all.find('\n', line_at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(line_at, end - line_at);
    std::size_t pos = 0;
    const std::string_view id = next_field(line, pos);
    const std::string_view parent = next_field(line, pos);
    const std::string_view device = next_field(line, pos);
    const std::string_view root = next_field(line, pos);
    const std::string_view point = next_field(line, pos);
    Entry entry;
    const auto parsed = std::from_chars(id.data(), id.data() + id.size(), entry.id);
    if (parsed.ec == std::errc() && parsed.ptr == id.data() + id.size() && !parent.empty() && !device.empty() &&
        !root.empty() && !point.empty() && point.front() == '/') {
      (void)std::from_chars(parent.data(), parent.data() + parent.size(), entry.parent);
      entry.device = device_of(device);
      entry.at = static_cast<std::uint32_t>(line_at + static_cast<std::size_t>(point.data() - line.data()));
      entry.size = static_cast<std::uint32_t>(point.size());
      entry.line_at = static_cast<std::uint32_t>(line_at);
      entry.line_size = static_cast<std::uint32_t>(line.size());
      entries_.push_back(entry);
    }
    line_at = end + 1;
  }
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    return a.id != b.id ? a.id < b.id : raw_point(a) < raw_point(b);
  });
}

std::vector<MountEntry> MountTable::entries() const {
  std::vector<MountEntry> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(MountEntry{e.id, decode_point(raw_point(e))});
  std::sort(out.begin(), out.end());
  return out;
}

void MountTable::decode_points() const {
  // Mounts stacked at one point: the one on top is mounted on another there
  // (its parent) and has none mounted on it; among several such (never
  // seen), the one listed last, as the system lists mounts in their order.
  std::unordered_map<std::string, std::vector<const Entry*>> at;
  at.reserve(entries_.size());
  for (const Entry& e : entries_) at[decode_point(raw_point(e))].push_back(&e);
  auto points = std::make_shared<std::unordered_map<std::string, std::optional<std::uint64_t>>>();
  points->reserve(at.size());
  std::unordered_set<std::uint64_t> parents;
  for (auto& [point, stack] : at) {
    parents.clear();
    for (const Entry* e : stack) {
      if (e->parent != e->id) parents.insert(e->parent);
    }
    const Entry* top = nullptr;
    for (const Entry* e : stack) {
      if (!parents.contains(e->id) && (!top || e->line_at > top->line_at)) top = e;
    }
    points->emplace(point, top ? top->device : std::nullopt);
  }
  points_ = std::move(points);
}

std::optional<std::uint64_t> MountTable::device_at(const std::string& point) const {
  if (!points_) decode_points();
  const auto it = points_->find(point);
  return it == points_->end() ? std::nullopt : it->second;
}

std::string MountTable::mount_point_of(std::string_view path) const {
  if (!points_) decode_points();
  // The deepest point first: the path itself, then each parent in turn.
  std::string_view at = path;
  while (at.size() > 1 && at.back() == '/') at.remove_suffix(1);
  while (!at.empty() && at.front() == '/' && at != "/") {
    if (points_->contains(std::string(at)) && at_or_below(path, at)) return std::string(at);
    const std::size_t slash = at.rfind('/');
    if (slash == 0 || slash == std::string_view::npos) break;
    at = at.substr(0, slash);
    while (at.size() > 1 && at.back() == '/') at.remove_suffix(1);
  }
  return "/";
}

std::vector<std::string> changed_mount_points(const MountTable& before, const MountTable& after) {
  std::vector<std::string> points;
  if (before.text_ == after.text_) return points;
  // A merge of the two sorted lists: what is in one and not the other.
  auto b = before.entries_.begin();
  auto a = after.entries_.begin();
  const auto less = [](std::uint64_t id1, std::string_view p1, std::uint64_t id2, std::string_view p2) {
    return id1 != id2 ? id1 < id2 : p1 < p2;
  };
  while (b != before.entries_.end() || a != after.entries_.end()) {
    if (a == after.entries_.end() ||
        (b != before.entries_.end() && less(b->id, before.raw_point(*b), a->id, after.raw_point(*a)))) {
      points.push_back(decode_point(before.raw_point(*b++)));
    } else if (b == before.entries_.end() || less(a->id, after.raw_point(*a), b->id, before.raw_point(*b))) {
      points.push_back(decode_point(after.raw_point(*a++)));
    } else {
      // The same mount at the same point, unless listed otherwise.
      if (before.line(*b) != after.line(*a)) points.push_back(decode_point(after.raw_point(*a)));
      ++a;
      ++b;
    }
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

}  // namespace quorvane::lib
