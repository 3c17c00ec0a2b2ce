// The watchdog's failure signatures: what a stuck agent's screen shows, the
// id the watchdog reports it under, and what it types to unstick it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvane::cli::brain {

struct BrainSignature {
  std::string_view needle;  // searched for, case-sensitive, in the screen tail
  std::string_view id;
  std::string_view nudge;   // the bytes typed into the tab
};

// "continue" and a carriage return: the nudge of every row and of the
// pseudo signature below.
inline constexpr std::string_view kContinueNudge = "continue\r";
// A tab matching no row whose agent reports the "error" state.
inline constexpr std::string_view kAgentStateErrorId = "agent-state-error";
inline constexpr std::string_view kAgentErrorState = "error";

// The rows in the order they are checked.
std::span<const BrainSignature> brain_signature_table();

// The ids that mean the upstream model service is short of capacity.
bool is_capacity_signature(std::string_view id);

// The last 4096 bytes of `text`, moved back to the start of a UTF-8
// character (so up to 3 bytes longer); the whole text when shorter.
std::string_view screen_tail(std::string_view text);

// The first row, in table order, whose needle occurs in the tail of `text`;
// nullptr when none does.
const BrainSignature* match_brain_signature(std::string_view text);

// 64-bit FNV-1a over the bytes of `text`.
std::uint64_t screen_hash(std::string_view text);

}  // namespace quorvane::cli::brain
