// The host battery from the power-supply class in sysfs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvane::power {

inline constexpr std::string_view kPowerSupplyRoot = "/sys/class/power_supply";
inline constexpr std::string_view kBatteryPrefix = "BAT";
inline constexpr std::string_view kStatusFile = "status";
inline constexpr std::string_view kCapacityFile = "capacity";
inline constexpr std::string_view kDischarging = "Discharging";

// The capacity in percent of the first "BAT" entry (in directory order) whose
// status is "Discharging"; nothing when its capacity cannot be read as a
// number of 0..255, when no battery discharges or the directory cannot be
// listed.
std::optional<std::uint8_t> read_battery(
    const std::filesystem::path& power_supply_root = std::filesystem::path(kPowerSupplyRoot));

}  // namespace quorvane::power
