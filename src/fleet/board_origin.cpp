#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "fleet/board.h"
#include "fleet/board_internal.h"
#include "fleet/board_lock.h"
#include "fleet/fnv.h"
#include "lib/file_io.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "lib/unix_time.h"
#include "lib/utf8.h"

namespace quorvane::fleet {

namespace {

struct OriginCell {
  std::mutex mu;
  std::optional<std::string> origin;
};

// Never destroyed: threads may ask for the origin while the process exits.
OriginCell& origin_cell() {
  static auto* cell = new OriginCell;
  return *cell;
}

// The trimmed text of a file, or nothing when it cannot be read, is not
// UTF-8 or is blank.
std::optional<std::string> trimmed_file_text(const std::filesystem::path& path) {
  auto text = lib::read_utf8_file(path);
  if (!text) return std::nullopt;
  std::string_view t = lib::trim_ws(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string new_suffix(std::string_view hostname, const std::filesystem::path& board) {
  std::string seed(hostname);
  seed += '-';
  seed += std::to_string(lib::unix_millis_now());
  seed += '-';
  seed += std::to_string(static_cast<long long>(::getpid()));
  seed += '-';
  seed += lib::utf8_lossy(board.native());
  const auto low = static_cast<std::uint32_t>(fnv1a64(seed));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(7 - i)] = kHex[(low >> (4 * i)) & 0xf];
  return out;
}

}  // namespace

std::string compute_origin(const std::filesystem::path& hostname_file, const std::filesystem::path& board) {
  const std::string hostname = trimmed_file_text(hostname_file).value_or(std::string(kFallbackHostname));
  const std::filesystem::path dir = board.parent_path();
  const std::filesystem::path origin_file = dir / kOriginFileName;
  std::optional<std::string> suffix = trimmed_file_text(origin_file);
  if (!suffix) {
    // Made under the board lock and looked for again once it is held, so
    // processes starting together on a fresh host agree on one suffix.
    BoardLock lock(board);
    suffix = trimmed_file_text(origin_file);
    if (!suffix) {
      suffix = new_suffix(hostname, board);
      (void)lib::create_dirs(dir);
      // A failed write leaves the suffix unstored; the next process makes
      // another one.
      (void)lib::write_whole_file(origin_file, *suffix);
    }
  }
  return hostname + "-" + *suffix;
}

std::string board_origin() {
  OriginCell& cell = origin_cell();
  {
    std::lock_guard lock(cell.mu);
    if (cell.origin) return *cell.origin;
  }
  const bool overridden = blackboard_path_override().has_value();
  std::string origin = compute_origin(std::filesystem::path(kHostnameFile), blackboard_path());
  if (overridden) return origin;
  std::lock_guard lock(cell.mu);
  if (!cell.origin) cell.origin = origin;
  return *cell.origin;
}


}  // namespace quorvane::fleet
