// 64-bit FNV-1a over bytes (offset basis 0xcbf29ce484222325, prime
// 0x100000001b3): the hash of entry ids, the origin suffix and the take
// ranking. The empty text hashes to the offset basis.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvane::fleet {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

constexpr std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = kFnvOffsetBasis) {
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

}  // namespace quorvane::fleet
