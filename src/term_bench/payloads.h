// The synthetic payloads of the terminal throughput benchmark. Each builder
// appends whole units while the buffer is shorter than `size` bytes, so a
// payload is slightly longer than asked; the buffer is reserved up front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane::term_bench {

using Payload = std::vector<std::uint8_t>;

// "The quick brown fox jumps over the lazy dog 0123456789\r\n" repeated.
Payload bench_payload_scrolling(std::size_t size);
// Truecolor cells "\x1b[38;2;r;g;bmX", a reset and line end every 80 cells.
Payload bench_payload_sgr_dense(std::size_t size);
// A 93-byte line of wide CJK, accented Latin, box drawing and emoji symbols.
Payload bench_payload_unicode(std::size_t size);
// "\x1b[{row};1H\x1b[2KrowdataX" for rows 1..24 in turn.
Payload bench_payload_cursor_motion(std::size_t size);
// "# " + 200 xorshift-random printable characters + "\r\n".
Payload bench_payload_paste_random(std::size_t size);

}  // namespace quorvane::term_bench
