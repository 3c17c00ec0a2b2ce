/*
 * Scans the power-supply directory for the first battery entry whose status reads discharging and
 * returns its capacity parsed as a byte. Any unreadable or absent case gives nothing.
 */
#include "power/battery.h"

#include <string>
#include <system_error>

#include "lib/file_io.h"
#include "lib/text.h"
#include "pelmory/numbers.h"

namespace quorvane::power {
namespace fs = std::filesystem;

std::optional<std::uint8_t> read_battery(const fs::path& power_supply_root) {
  std::error_code ec;
  fs::directory_iterator it(power_supply_root, ec);
  if (ec) return std::nullopt;
  // A failed step ends the scan with nothing rather than skipping one entry. An unreadable status
  // reads as empty, so that entry is passed over.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    if (!dir.filename().native().starts_with(kBatteryPrefix)) continue;
    const std::string status = lib::read_utf8_file(dir / kStatusFile).value_or(std::string());
    if (lib::trim_ws(status) != kDischarging) continue;
    const auto capacity = lib::read_utf8_file(dir / kCapacityFile);
    if (!capacity) return std::nullopt;
    return pelmory::parse_u8(*capacity);
  }
  return std::nullopt;
}

}  // namespace quorvane::power
