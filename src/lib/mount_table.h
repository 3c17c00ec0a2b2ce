// The mounts of a process's mount namespace as the system lists them
// (/proc/<pid>/mountinfo), read only for what can change where a path
// leads: which mount sits at which mount point. Reading the list never
// touches a mounted file system, so a mount that does not answer holds
// nothing here.
//
// A container host lists thousands of mounts and changes them all the
// time, so one reading stays cheap: its entries are places in its own
// text (no string per entry), two readings with the same text are not
// compared further, and only the points that differ are decoded. Two
// readings differ at a point wherever one entry there differs as a whole
// (its id, parent, device, root, point, options or source): the system
// gives a freed id to the next mount, so a mount replaced at the same point
// can keep its id and point.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::lib {

// The daemon's own mount table; the system reports a priority event on it
// (poll's POLLPRI) whenever a mount or unmount happens in its namespace.
inline constexpr char kOwnMountTable[] = "/proc/self/mountinfo";

struct MountEntry {
  std::uint64_t id = 0;  // the mount's id, unique while it is mounted
  std::string point;     // its mount point, as the system names it
  auto operator<=>(const MountEntry&) const = default;
};

class MountTable {
 public:
  MountTable() = default;
  // The entries of a mount table's text; a line that is not a mount entry
  // is skipped.
  explicit MountTable(std::string text);

  const std::string& text() const { return text_; }
  // Its entries, sorted, their points decoded (\040 for a blank, \011,
  // \012, \134).
  std::vector<MountEntry> entries() const;

  // The mount point that `path` lies deepest below; "/" when none is
  // listed.
  std::string mount_point_of(std::string_view path) const;
  // The device (as a stat's st_dev) of the mount on top at `point` (a
  // decoded point, as mount_point_of names it): the one mounted last there,
  // which a path through that point reaches; none when no mount is listed
  // there or its device cannot be read.
  std::optional<std::uint64_t> device_at(const std::string& point) const;

 private:
  friend std::vector<std::string> changed_mount_points(const MountTable& before, const MountTable& after);
  struct Entry {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::optional<std::uint64_t> device;
    std::uint32_t at = 0;   // the point's place in the text, as spelt there
    std::uint32_t size = 0;
    std::uint32_t line_at = 0;  // the whole entry's place in the text
    std::uint32_t line_size = 0;
  };
  std::string_view raw_point(const Entry& e) const { return std::string_view(text_).substr(e.at, e.size); }
  std::string_view line(const Entry& e) const { return std::string_view(text_).substr(e.line_at, e.line_size); }

  std::string text_;
  std::vector<Entry> entries_;  // sorted by id, then by point as spelt
  // The decoded points, each with the device of the mount on top there,
  // made when first asked for.
  mutable std::shared_ptr<const std::unordered_map<std::string, std::optional<std::uint64_t>>> points_;
  void decode_points() const;
};

// The mount points where `before` and `after` differ: a mount added, taken
// away, moved (both of its points), or listed otherwise in any field.
// Sorted, each once.
std::vector<std::string> changed_mount_points(const MountTable& before, const MountTable& after);

}  // namespace quorvane::lib
