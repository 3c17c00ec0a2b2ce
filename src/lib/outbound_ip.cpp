/*
 * Finds the local IPv4 address the kernel would use for outbound traffic by connecting a UDP
 * socket to a public address and reading back the address the socket was given. Any failing step
 * returns the loopback text instead.
 */
#include "lib/outbound_ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "lib/unique_fd.h"

namespace quorvane::lib {
namespace {

// Any stable public address serves: connecting a UDP socket sends nothing.
constexpr const char* kOutboundProbeAddr = "8.8.8.8";
constexpr std::uint16_t kOutboundProbePort = 80;

}  // namespace

std::string outbound_ip() {
  const std::string fallback(kLoopbackIpText);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fallback;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding to the all-zero address and port 0 lets the kernel choose both; the address stays
  // unspecified until connect picks a route.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return fallback;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kOutboundProbePort);
  if (::inet_pton(AF_INET, kOutboundProbeAddr, &peer.sin_addr) != 1) return fallback;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return fallback;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return fallback;
  // INET_ADDRSTRLEN (16) holds the longest dotted quad plus its terminator.
  char buf[INET_ADDRSTRLEN] = {0};
  if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) == nullptr) return fallback;
  return buf;
}

}  // namespace quorvane::lib
