// Instance credentials kept in small files of the product state directory:
// 16 random bytes as 32 lower-case hex digits, read back trimmed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "lib/result.h"

namespace quorvane::lib {

inline constexpr std::string_view kRelayTokenFileName = "relay.token";
inline constexpr std::string_view kRemoteTokenFileName = "remote.token";

// 16 bytes from /dev/urandom. When the device cannot be opened or read, the
// process writes a "fatal: ..." line to standard error and exits with 1.
std::array<std::uint8_t, 16> read_urandom_16();

// Two lower-case hex digits per byte, in byte order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// A new token: read_urandom_16 as 32 hex digits.
std::string generate_token();

// The token held in `path` (its UTF-8 text trimmed at both ends, whatever its
// form), or, when the file is absent, unreadable, not UTF-8 or blank, a new
// token written to it (mode 0600 from the first byte, replacing the old
// content only once the new one is durable). Never fails: a token that
// cannot be stored is still returned.
std::string load_or_create_token(const std::filesystem::path& path);

// The same, for a caller that must not hand out a token nobody else will
// find: when a new token cannot be stored, the error names the file.
inline constexpr std::string_view kTokenNotStoredFormat = "could not store a new token in {}";
Result<std::string> load_or_store_token(const std::filesystem::path& path);

// <state>/quorvane/relay.token and <state>/quorvane/remote.token.
std::filesystem::path relay_token_path();
std::filesystem::path remote_token_path();

// The instance's tokens, loaded (or created) once per process on first use;
// concurrent first users wait for that one load.
const std::string& instance_relay_token();
const std::string& instance_remote_token();

}  // namespace quorvane::lib
