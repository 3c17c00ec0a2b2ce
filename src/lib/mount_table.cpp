#include "lib/mount_table.h"

#include <algorithm>
#include <charconv>
#include <iterator>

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

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t pos = 0;
    const std::string_view id = next_field(line, pos);
    const std::string_view parent = next_field(line, pos);
    const std::string_view device = next_field(line, pos);
    const std::string_view root = next_field(line, pos);
    const std::string_view point = next_field(line, pos);
    MountEntry entry;
    const auto parsed = std::from_chars(id.data(), id.data() + id.size(), entry.id);
    if (parsed.ec != std::errc() || parsed.ptr != id.data() + id.size() || parent.empty() || device.empty() ||
        root.empty() || point.empty() || point.front() != '/') {
      continue;
    }
    entry.point = decode_point(point);
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> changed_mount_points(const std::vector<MountEntry>& before,
                                              const std::vector<MountEntry>& after) {
  std::vector<MountEntry> differ;
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(differ));
  std::vector<std::string> points;
  points.reserve(differ.size());
  for (MountEntry& e : differ) points.push_back(std::move(e.point));
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

std::string mount_point_of(const std::vector<MountEntry>& table, std::string_view path) {
  std::string_view best = "/";
  for (const MountEntry& e : table) {
    if (e.point.size() > best.size() && at_or_below(path, e.point)) best = e.point;
  }
  return std::string(best);
}

}  // namespace quorvane::lib
