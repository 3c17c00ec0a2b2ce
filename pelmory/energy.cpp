/*
 * Builds an EnergyMeter from a powercap tree and reads its package counter. energy_meter_new
 * records the package paths and range, then either stops with an unavailable reason or lists the
 * readable sub-zones and marks the meter available. read_package_energy_uj relies on that flag and
 * rereads the package energy file on each call.
 */
#include "pelmory/energy.h"

#include <algorithm>
#include <system_error>

#include "lib/text.h"
#include "lib/utf8.h"
#include "pelmory/numbers.h"
#include "pelmory/text_file.h"

namespace pelmory {
namespace fs = std::filesystem;
namespace {

std::uint64_t read_range(const fs::path& file) {
  const auto text = read_text(file);
  // A missing or non-numeric range file gives kUnknownRange rather than an error.
  if (!text) return kUnknownRange;
  return parse_u64(*text).value_or(kUnknownRange);
}

// The directories of package 0's sub-zones, in byte order of their paths
// (so zone 10 sorts before zone 2). Unlistable: none.
std::vector<fs::path> sub_zone_dirs(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step ends the listing but keeps the directories already gathered.
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!quorvane::lib::is_valid_utf8(name) || name.size() < kSubZonePrefix.size() ||
        !name.starts_with(kSubZonePrefix)) {
      continue;
    }
    dirs.push_back(root / name);
  }
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return dirs;
}

}  // namespace

EnergyMeter energy_meter_new(bool forced_off, const fs::path& powercap_root) {
  EnergyMeter meter;
  const fs::path package = powercap_root / kPackageZone;
  meter.package_file = package / kEnergyFile;
  // Set before the forced-off and probe checks, so an unavailable meter still carries the package
  // file and range.
  meter.package_range_uj = read_range(package / kRangeFile);
  if (forced_off) {
    meter.unavailable_reason = std::string(kForcedOffReason);
    return meter;
  }
  if (auto probe = read_text_or_error(meter.package_file); !probe) {
    meter.unavailable_reason = probe.error().message;
    return meter;
  }
  for (const fs::path& dir : sub_zone_dirs(powercap_root)) {
    RaplZone zone;
    zone.energy_file = dir / kEnergyFile;
    // A sub-zone whose energy file cannot be read is left out, while a missing name file only
    // leaves the name empty.
    if (!read_text(zone.energy_file)) continue;
    const auto name = read_text(dir / kNameFile);
    zone.name = name ? std::string(quorvane::lib::trim_ws(*name)) : std::string();
    zone.range_uj = read_range(dir / kRangeFile);
    meter.sub_zones.push_back(std::move(zone));
  }
  meter.available = true;
  return meter;
}

std::optional<std::uint64_t> read_package_energy_uj(const EnergyMeter& meter) {
  if (!meter.available) return std::nullopt;
  const auto text = read_text(meter.package_file);
  if (!text) return std::nullopt;
  // A counter text that does not parse gives no value, just as an unreadable file does.
  return parse_u64(*text);
}

}  // namespace pelmory
