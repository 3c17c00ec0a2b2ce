/*
 * Holds the fixed failure-signature table and the screen helpers the tick applies to each tab.
 * screen_tail trims output to the examined window, and match_brain_signature searches that window
 * for each needle in table order. screen_hash fingerprints the tail so the tick can tell a frozen
 * screen from a moving one. is_capacity_signature picks out the ids the tick counts toward capped
 * mode.
 */
#include "cli/brain/signatures.h"

#include <array>

#include "cli/brain_tuning.h"

namespace quorvane::cli::brain {

namespace {

// Order matters because the first matching row wins. Some ids appear on two rows, so the count of
// distinct ids is below the row count.
constexpr std::array<BrainSignature, 14> kTable{{
    {"API Error: Unable to connect to API", "anthropic-unreachable", kContinueNudge},
    {"ConnectionRefused", "connection-refused", kContinueNudge},
    {"Connection refused", "connection-refused", kContinueNudge},
    {"ECONNRESET", "tcp-reset", kContinueNudge},
    {"ETIMEDOUT", "tcp-timeout", kContinueNudge},
    {"503 Service Unavailable", "anthropic-503", kContinueNudge},
    {"Internal server error", "anthropic-5xx", kContinueNudge},
    {"Overloaded (529)", "anthropic-529", kContinueNudge},
    {"529 Overloaded", "anthropic-529", kContinueNudge},
    {"Server is temporarily limiting requests", "anthropic-rate-limited", kContinueNudge},
    {"The socket connection was closed unexpectedly", "socket-closed-unexpectedly", kContinueNudge},
    {"Connection closed mid-response", "connection-closed-mid-response", kContinueNudge},
    {"auto mode cannot determine the safety", "auto-mode-classifier-down", kContinueNudge},
    {"will retry in", "api-retry-waiting", kContinueNudge},
}};
// Ties the row count to kSignatureCount, which the start line and long help print.
static_assert(kTable.size() == kSignatureCount, "the help quotes the number of signatures");

constexpr std::array<std::string_view, 4> kCapacityIds{"anthropic-529", "anthropic-503", "anthropic-5xx",
                                                       "anthropic-rate-limited"};

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

}  // namespace

std::span<const BrainSignature> brain_signature_table() { return kTable; }

bool is_capacity_signature(std::string_view id) {
  for (auto c : kCapacityIds)
    if (c == id) return true;
  return false;
}

std::string_view screen_tail(std::string_view text) {
  if (text.size() <= kTailBytes) return text;
  std::size_t start = text.size() - kTailBytes;
  // A character holds at most 3 continuation bytes; bytes that are not
  // UTF-8 never move the start further.
  for (int i = 0; i < 3 && start > 0 && is_continuation(text[start]); ++i) --start;
  return text.substr(start);
}

const BrainSignature* match_brain_signature(std::string_view text) {
  const std::string_view tail = screen_tail(text);
  for (const auto& row : kTable)
    if (tail.find(row.needle) != std::string_view::npos) return &row;
  return nullptr;
}

std::uint64_t screen_hash(std::string_view text) {
  std::uint64_t h = kFnvOffset;
  for (char c : text) {
    // XOR before multiply is the FNV-1a order; the unsigned char cast keeps bytes above 0x7F from
    // sign-extending into the hash.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace quorvane::cli::brain
