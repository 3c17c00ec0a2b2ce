#include "lib/process_flags.h"

namespace quorvane::lib {
namespace {
// Constant-initialised and trivially destructible: safe to read from any
// thread during exit.
constinit std::atomic<bool> g_shutdown{false};
constinit std::atomic<bool> g_read_only{false};
constinit std::atomic<bool> g_relay_forced{false};
constinit std::atomic<bool> g_relay_egress{false};
}  // namespace

std::atomic<bool>& shutdown_requested() { return g_shutdown; }
std::atomic<bool>& read_only_mode() { return g_read_only; }
std::atomic<bool>& relay_forced() { return g_relay_forced; }
std::atomic<bool>& relay_egress_flag() { return g_relay_egress; }

}  // namespace quorvane::lib
