/*
 * Makes identities from two random draws, hi shifted above lo, written as fixed-width lower-case
 * hex.
 */
#include "pty_ring/store_id.h"

#include <random>

namespace quorvane::pty_ring {

std::string store_id_text(std::uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kStoreIdLen, '0');
  // Fills from the last digit back, four bits at a time, so 0x1f gives fourteen zeros then "1f".
  for (std::size_t i = kStoreIdLen; i-- > 0; value >>= 4) out[i] = kHex[value & 0xF];
  return out;
}

std::string new_store_id() {
  // The kernel's random source (getrandom) behind std::random_device.
  std::random_device rd;
  const std::uint64_t hi = rd();
  const std::uint64_t lo = rd();
  return store_id_text((hi << 32) ^ lo);
}

}  // namespace quorvane::pty_ring
