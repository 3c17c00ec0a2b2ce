// The watchdog's exact output texts. "⛑" is U+26D1.
#pragma once

#include <string_view>

namespace quorvane::cli::brain {

// Written once by run_brain, before the start line.
inline constexpr std::string_view kTitleSequence = "\x1b]2;\xe2\x9b\x91 brain\x07";
// Filled with the interval, kSignatureCount and kFrozenSecs, in that order.
inline constexpr std::string_view kStartLine =
    "\xe2\x9b\x91 brain \xe2\x80\x94 watching every {}s \xc2\xb7 {} patterns \xc2\xb7 nudge after {}s frozen\n";
inline constexpr std::string_view kTickFailed = "\xe2\x9b\x91 brain: tick failed: {}\n";
inline constexpr std::string_view kTickPanicked = "\xe2\x9b\x91 brain: tick PANICKED, recovered: {}\n";
inline constexpr std::string_view kCrashLogLine = "tick panicked (recovered): {}\n";
// Used as the crash text when the thrown object is not a std::exception.
inline constexpr std::string_view kNoPanicText = "(non-string panic payload)";
// Joined under the state directory and the product directory name by cmd_brain.
inline constexpr std::string_view kCrashLogFile = "brain-crash.log";
inline constexpr std::string_view kTabLine = "\xe2\x9b\x91 brain: {}\n";
// This and kReadOutput are inner messages wrapped in kTabLine; kReadOutput is chosen when the
// failure's reading flag is set.
inline constexpr std::string_view kGetOutput = "GET output for {}: {}";
inline constexpr std::string_view kReadOutput = "read output for {}: {}";
// Filled with the count of capacity candidates and kCapacitySendEverySecs; printed once per capped
// window.
inline constexpr std::string_view kCapped =
    "\xe2\x9b\x91 brain: fleet capped upstream ({} tab(s) on Anthropic capacity errors) \xe2\x80\x94 one nudge per "
    "{}s\n";
inline constexpr std::string_view kRecovered =
    "\xe2\x9b\x91 brain: upstream capacity recovered \xe2\x80\x94 normal cadence\n";
inline constexpr std::string_view kSuppressed =
    "\xe2\x9b\x91 brain: {} tab(s) flagged but suppressed (no internet \xe2\x80\x94 probe failed)\n";
inline constexpr std::string_view kSent = "\xe2\x9b\x91 brain: {} [{}] \xe2\x86\x92 sent {}\n";
// Like kSent, plus the number of other candidates left unsent this tick.
inline constexpr std::string_view kSentDeferred =
    "\xe2\x9b\x91 brain: {} [{}] \xe2\x86\x92 sent {} ({} other tab(s) deferred \xe2\x80\x94 round-robin)\n";
inline constexpr std::string_view kGetTabs = "GET /tabs: {}";
// Also used when the /tabs body is too large to read, not only for JSON errors.
inline constexpr std::string_view kParseTabs = "parse /tabs: {}";
inline constexpr std::string_view kPostInput = "POST input for {}: {}";
// Tab names in the sent lines are padded to this many characters.
inline constexpr std::size_t kNameWidth = 24;

}  // namespace quorvane::cli::brain
