// GET /tabs/<key>/output: a tab's text (its lines with their colour
// escapes, as the latest snapshot holds them) with header lines describing
// the terminal, the tab's colour, lock, schedule and agent. `lines=` asks for
// the last N lines; `since=` with `crc=` asks for the bytes after a copy the
// caller already holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/writers.h"
#include "daemon_state/shared_state.h"

namespace quorvane::api_routes {

inline constexpr std::string_view kOutputSuffix = "/output";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
// Agent labels are cut to this many characters before escaping.
inline constexpr std::size_t kAgentLabelMaxChars = 256;

// Where the answer's body starts in the text and how many leading lines the
// `lines=` form cut off.
struct OutputSlice {
  std::size_t start = 0;
  std::size_t lines_cut = 0;
};

// Chooses the slice: the delta form when `since` and `crc` are both given
// and `since` is within the text (the CRC-32 of the first `since` bytes
// matching `crc` starts there, a mismatch sends the whole text), else the
// last `lines` lines when `lines` is given and not 0, else the whole text.
// `text_crc` is the stored CRC-32 of the whole text.
OutputSlice choose_output_slice(std::string_view text, std::uint32_t text_crc, std::optional<std::uint64_t> since,
                                std::optional<std::uint32_t> crc, std::optional<std::uint64_t> lines);

void route_get_output(api::ResponseWriter& w, daemon_state::SharedState& state, std::string_view path,
                      std::optional<std::uint64_t> since, std::optional<std::uint32_t> crc,
                      std::optional<std::uint64_t> lines, bool accepts_gzip);

}  // namespace quorvane::api_routes
