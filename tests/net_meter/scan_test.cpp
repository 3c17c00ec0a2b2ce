/*
 * Tests network metering: a /proc/net table parser that collects the inodes of connected sockets,
 * and a scan that counts, for each tab, the distinct connected sockets held by the process tree
 * under the tab's root pid. FakeProc builds a throwaway /proc-shaped tree of net tables, per-pid
 * stat files and fd symlinks, so the scan can be aimed at a controlled root. The last test runs
 * the scan against the real process table.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "net_meter/scan.h"

namespace nm = quorvane::net_meter;
namespace fs = std::filesystem;

namespace {

// The parser always skips the first line, so tables need this header before any socket row.
constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Only the remote address and the inode vary between rows. A remote port of zero marks a socket
// that is not connected.
std::string tcp_line(const char* remote, const char* inode) {
  return std::string("   0: 0100007F:1F90 ") + remote + " 01 00000000:00000000 00:00000000 00000000  1000        0 " +
         inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

// A /proc look-alike below a temporary directory.
class FakeProc {
 public:
  // The pid in the directory name keeps parallel test processes apart, and the remove_all clears
  // leftovers from an earlier run with the same pid.
  FakeProc() : root_(fs::temp_directory_path() / ("qv-proc-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "net");
  }
  ~FakeProc() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before the next call.
  void file(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  // Writes "pid (comm) S parent ..." with comm inserted unescaped, and fd links numbered from 3.
  // Link targets need not exist; the scan reads only their text, such as "socket:[501]".
  void process(int pid, int parent, const std::string& comm, std::initializer_list<const char*> links) {
    fs::create_directories(root_ / std::to_string(pid) / "fd");
    file(std::to_string(pid) + "/stat",
         std::to_string(pid) + " (" + comm + ") S " + std::to_string(parent) + " 1 1 0 -1 4194560 0 0\n");
    int fd = 3;
    for (const char* l : links) fs::create_symlink(l, root_ / std::to_string(pid) / "fd" / std::to_string(fd++));
  }

 private:
  fs::path root_;
};

}  // namespace

// Rows that are listening, have a non-numeric inode, or are too short are dropped. A row ending in
// CRLF still counts (102).
TEST(ProcNetTable, ConnectedSocketsOnly) {
  nm::ProcSocketSet set;
  nm::parse_proc_net_table(std::string(kTcpHeader) + tcp_line("00000000:0000", "100") +  // listening
                               tcp_line("0100007F:A2C4", "101") + tcp_line("0100007F:A2C4", "x") +
                               "   9: short line\r\n" + [] { auto l = tcp_line("0100007F:A2C5", "102"); l.insert(l.size() - 1, "\r"); return l; }(),
                           set);
  EXPECT_EQ(set, (nm::ProcSocketSet{101, 102}));
  // Only a header; a UDP socket connected to a port counts, one bound only does not.
  nm::parse_proc_net_table(tcp_line("0100007F:0035", "7"), set);
  EXPECT_EQ(set.count(7), 0u) << "the first line is the header";
  // The same set keeps accumulating. UDP inode 200 has remote port 0x35, so it counts; the
  // all-zero IPv6 remote (201) does not.
  nm::parse_proc_net_table(std::string(kTcpHeader) + tcp_line("0100007F:0035", "200") +
                               tcp_line("00000000000000000000000000000000:0000", "201"),
                           set);
  EXPECT_EQ(set.count(200), 1u);
  EXPECT_EQ(set.count(201), 0u);
}

// Tab a: 501 is held by 10 and 12 but counted once, 502 only listens, and 504 is connected in
// udp6, giving 2. Process 11's comm contains ") S 99 (", so its parent must be read after the last
// ')'; otherwise 11 would look like a child of 99 and 504 would be lost. Tab b gets 503 once,
// because 99 is not under 20.
TEST(NetMeterScan, CountsEachTabsTreeOnce) {
  FakeProc proc;
  proc.file("net/tcp", std::string(kTcpHeader) + tcp_line("0100007F:A2C4", "501") +
                           tcp_line("00000000:0000", "502") + tcp_line("0100007F:A2C6", "503"));
  proc.file("net/udp6", std::string(kTcpHeader) + tcp_line("0100007F:0035", "504"));
  // Tab a: shell 10 with a child 11 "(odd) S 99" and a grandchild 12; the
  // connected socket 501 is shared by 10 and 12, 502 only listens, 504 is
  // connected UDP. Process 20 (another tab) holds 503.
  proc.process(10, 1, "bash", {"socket:[501]", "socket:[502]", "pipe:[7]", "/dev/pts/1"});
  proc.process(11, 10, "odd) S 99 (x", {"socket:[504]"});
  proc.process(12, 11, "sleep", {"socket:[501]", "socket:[5x]"});
  proc.process(20, 1, "bash", {"socket:[503]"});
  proc.process(99, 1, "other", {"socket:[503]"});
  const nm::MeterTabs tabs = {{"a", 10}, {"b", 20}, {"gone", 4242}, {"none", -1}, {"zero", 0}};
  const std::map<std::string, std::uint64_t> want = {{"a", 2}, {"b", 1}, {"gone", 0}, {"none", 0}, {"zero", 0}};
  EXPECT_EQ(nm::net_meter_scan(tabs, proc.root()), want);
  // Without a readable root, an empty tab list yields an empty map, and each requested tab still
  // gets an entry of 0.
  EXPECT_TRUE(nm::net_meter_scan({}, "/nonexistent").empty());
  EXPECT_EQ(nm::net_meter_scan({{"a", 10}}, "/nonexistent"), (std::map<std::string, std::uint64_t>{{"a", 0}}));
}

// This process and a forked child share one connected socket; a listening
// socket of ours does not count.
TEST(NetMeterScan, LiveSharedSocketCountsOnce) {
  // The port in sa is zero, so bind picks a free port; getsockname then writes that port back into
  // sa for connect.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(accepted);  // the peer end stays in the table without a descriptor here

  // Flushing before fork stops buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  // The child blocks reading this pipe, so it keeps its copy of the client socket open until the
  // scan is done.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves with _exit to skip exit handlers and test teardown in the forked copy.
  if (child == 0) {
    char c;
    (void)!::read(ready[0], &c, 1);  // holds the inherited client socket until told to go
    ::_exit(0);
  }
  // Scans the real process table. The client socket is held by this process and by the forked
  // child, which counts as a descendant. The listener only listens, and the accepted end has no
  // descriptor here, so the expected count is 1.
  const auto counts = nm::net_meter_scan({{"me", ::getpid()}});
  EXPECT_EQ(counts.at("me"), 1u) << "the client socket, held by two processes";
  (void)!::write(ready[1], "x", 1);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(client);
  ::close(listener);
}
