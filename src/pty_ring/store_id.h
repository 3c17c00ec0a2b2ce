// A store's identity: which store a viewer's count is an offset in. Drawn at
// random when the store is made and fixed for its life, so a count kept from
// another store (another daemon start, another tab) is told apart from one
// of this store.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::pty_ring {

// Length of an identity: 16 lower-case hex digits.
inline constexpr std::size_t kStoreIdLen = 16;

// A random 64-bit value as kStoreIdLen lower-case hex digits.
std::string new_store_id();

// `value` as kStoreIdLen lower-case hex digits.
std::string store_id_text(std::uint64_t value);

}  // namespace quorvane::pty_ring
