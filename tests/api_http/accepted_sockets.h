// The sockets this process holds on a local port: the listening one and the
// connections it accepted (a client's own socket has another local port).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace quorvane::api_http {

inline std::vector<int> sockets_on_port(unsigned short port) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) == port) out.push_back(fd);
  }
  return out;
}

// The connections accepted on `port`.
inline std::vector<int> accepted_sockets(unsigned short port) {
  std::vector<int> out;
  for (const int fd : sockets_on_port(port)) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening == 0) out.push_back(fd);
  }
  return out;
}

}  // namespace quorvane::api_http
