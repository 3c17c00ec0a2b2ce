// What the watchdog remembers from tick to tick. Instants are readings of a
// monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cli/brain/signatures.h"

namespace quorvane::cli::brain {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The watchdog's memory of one eligible tab.
struct TabWatch {
  std::optional<std::uint64_t> nudged_hash;  // screen hash at the last nudge sent
  std::string tail;                          // the last screen tail fetched
  std::optional<std::uint32_t> crc;          // the tab's output_crc when `tail` was fetched
  Instant changed_at;                        // when the screen hash last changed
  std::optional<Instant> backoff_until;      // no repeat nudge for `last_sig` before this
  std::uint64_t hash = 0;                    // hash of `tail`
  std::optional<std::string> last_sig;       // signature id of the last nudge
  std::uint32_t repeat = 0;                  // nudges in a row for `last_sig`
};

struct BrainState {
  std::optional<Instant> last_probe;  // when the last connectivity probe started
  bool online = false;                // its result
  std::optional<Instant> capacity_until;
  std::optional<Instant> last_capacity_send;
  std::map<std::string, TabWatch> watches;  // by tab id
  std::uint64_t rr = 0;                     // advanced once per send attempt
  std::uint64_t cursor = 0;                 // advanced by the tabs scanned per tick
  bool announced = false;                   // capped message printed for this window
};

// A tab found stuck in the current tick. `signature` is null for the
// agent-state pseudo signature.
struct NudgeCandidate {
  std::string tab_id;
  std::string tab_name;
  const BrainSignature* signature = nullptr;
  std::uint64_t hash = 0;

  std::string_view signature_id() const { return signature ? signature->id : kAgentStateErrorId; }
  std::string_view nudge() const { return signature ? signature->nudge : kContinueNudge; }
};

}  // namespace quorvane::cli::brain
