// Values a live tab and its published snapshot share: immutable texts handed
// to API threads by reference count, and an agent's last reported status.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvane::daemon_state {

using SharedText = std::shared_ptr<const std::string>;

inline SharedText make_shared_text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The text, or "" for none.
inline std::string text_of(const SharedText& t) { return t ? *t : std::string(); }
// The text, or no value for none.
inline std::optional<std::string> text_of(const std::optional<SharedText>& t) {
  if (!t || !*t) return std::nullopt;
  return **t;
}

// The last state an agent's hooks reported: 0 thinking, 1 waiting, 2 error.
struct AgentStatus {
  std::optional<std::string> label;
  std::chrono::steady_clock::time_point since{};
  std::uint8_t state = 0;
};

}  // namespace quorvane::daemon_state
