// Where a session's output starts, and whether the client is told so first.
//
// A client's count is an offset in one store. A client that names the store
// its count belongs to (`store`, even empty) always learns where the bytes
// it is about to get start, and a count of another store, or one the store
// no longer holds, gets a clean start: the whole store from its start, as a
// client that counts from 0, with `reset` set. A client that names no store
// gets the bytes from its count when the store holds it, with nothing added
// to the stream; otherwise the store's start (its count is older) or its end
// (its count is beyond it), with a position frame ahead of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::api_ws {

struct StartPosition {
  std::uint64_t from = 0;  // the session's offset before its first output byte
  bool tell = false;       // a position frame goes out before any output
  bool reset = false;      // the position frame tells the client to start afresh
  bool replay = false;     // a replay of the whole store: a preview may go first
};

// `since` and `client_store` as the client asked; the store's identity and
// the offsets of its first byte (`start`) and of the byte after its last
// (`end`). A count from `start` to `end`, both included, is held: at `end`
// nothing is missing, the next byte has not come yet.
StartPosition start_position(std::uint64_t since, const std::optional<std::string>& client_store,
                             std::string_view store_id, std::uint64_t start, std::uint64_t end);

}  // namespace quorvane::api_ws
