// The processor's package energy counter through the RAPL zones of the
// power-capping class in sysfs. Energies are in microjoules, the unit of the
// sysfs files. Nothing here reports an error: an unreadable interface gives
// an unavailable meter, with the failure's text as its reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmory {

// The power-capping class on a live system; tests pass a fixture tree.
inline constexpr std::string_view kPowercapRoot = "/sys/class/powercap";
// Package 0 below the root, and the prefix of its sub-zones' names.
inline constexpr std::string_view kPackageZone = "intel-rapl:0";
inline constexpr std::string_view kSubZonePrefix = "intel-rapl:0:";
inline constexpr std::string_view kEnergyFile = "energy_uj";
inline constexpr std::string_view kRangeFile = "max_energy_range_uj";
inline constexpr std::string_view kNameFile = "name";
inline constexpr std::string_view kForcedOffReason = "forced off via --no-power";

// A wrap range that could not be read.
inline constexpr std::uint64_t kUnknownRange = std::numeric_limits<std::uint64_t>::max();

// One sub-zone of package 0 (a core, uncore or memory domain).
struct RaplZone {
  std::string name;  // may be empty
  std::filesystem::path energy_file;
  std::uint64_t range_uj = kUnknownRange;  // where its counter wraps
};

struct EnergyMeter {
  std::filesystem::path package_file;  // <root>/intel-rapl:0/energy_uj
  bool available = false;
  // Present exactly when `available` is false.
  std::optional<std::string> unavailable_reason;
  // Where the package counter wraps; kUnknownRange when unreadable.
  std::uint64_t package_range_uj = kUnknownRange;
  // Sorted by the bytes of their paths; empty unless available.
  std::vector<RaplZone> sub_zones;
};

// Builds the meter once. `forced_off` gives an unavailable meter whatever
// the host offers.
EnergyMeter energy_meter_new(bool forced_off,
                             const std::filesystem::path& powercap_root = std::filesystem::path(kPowercapRoot));

// The package counter now, read anew; nothing when the meter is unavailable
// or the file cannot be read or parsed.
std::optional<std::uint64_t> read_package_energy_uj(const EnergyMeter& meter);

}  // namespace pelmory
