// The TLS profile against a real TLS server: `openssl s_server` with a
// throw-away self-signed certificate.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "remote/cert_fingerprint.h"
#include "remote/remote_request.h"

namespace quorvane::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Port 0 makes the kernel pick a port, which is released again on close. Another process may take
// it before s_server binds, which is why SetUp retries.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A successful connect means something is listening; SetUp polls this to learn when s_server is
// ready.
bool connectable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Each test gets its own temporary directory and a self-signed P-256 certificate valid for 2 days.
// The certificate's DER bytes are fingerprinted, and openssl s_server serves it on a freshly drawn
// port. TearDown stops that process and deletes the directory.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-subj /CN=remote-test -keyout " + (dir_ / "k.pem").string() + " -out " +
                            (dir_ / "c.pem").string() + " >/dev/null 2>&1 && openssl x509 -in " +
                            (dir_ / "c.pem").string() + " -outform der -out " + (dir_ / "c.der").string();
    // The two openssl steps are joined by &&, so the status is non-zero if either the key and
    // certificate generation or the DER conversion fails.
    ASSERT_EQ(std::system(gen.c_str()), 0);
    std::ifstream der(dir_ / "c.der", std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(der)), std::istreambuf_iterator<char>());
    // The DER form is hashed, the same bytes the server presents, so the result can be compared
    // directly with the probe and used as a pin.
    fingerprint_ = der_fingerprint(bytes);
    // s_server ends at once when its port was taken after it was drawn:
    // then it starts again on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // At most 5 attempts, each on a newly drawn port.
      port_ = free_port();
      pid_ = ::fork();
      ASSERT_GE(pid_, 0);
      // In the child, output is silenced and openssl replaces the process; _exit(127) runs only if
      // exec fails, without running the parent's exit handlers or test code.
      if (pid_ == 0) {
        const std::string port = std::to_string(port_);
        const std::string cert = (dir_ / "c.pem").string();
        const std::string key = (dir_ / "k.pem").string();
        ::freopen("/dev/null", "w", stdout);
        ::freopen("/dev/null", "w", stderr);
        ::execlp("openssl", "openssl", "s_server", "-accept", port.c_str(), "-cert", cert.c_str(), "-key",
                 key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      bool ended = false;
      // Polls up to 200 times at 10 ms, about 2 s. If waitpid reaps the child first, the port was
      // taken, so pid_ is cleared and another attempt is made.
      for (int i = 0; i < 200 && !connectable(port_); ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          ended = true;
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      // Leaves the loop once the server did not exit, whether it became connectable or the polls
      // ran out; the asserts below tell these apart.
      if (!ended) break;
    }
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(connectable(port_));
  }
  // pid_ is positive only while a started server has not been reaped.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  model::RemoteEndpoint endpoint(std::string pin) const {
    model::RemoteEndpoint ep;
    ep.label = "lab";
    ep.url = url();
    ep.token = "tok";
    ep.cert_sha256 = std::move(pin);
    return ep;
  }

  fs::path dir_;
  std::string fingerprint_;
  int port_ = 0;
  pid_t pid_ = -1;
};

RemoteRequest get_root() {
  RemoteRequest r;
  r.path = "/";
  return r;
}

// Path, query and fragment must not disturb the probe. The result is compared with the fixture's
// own fingerprint and is 64 characters long.
TEST_F(TlsServer, ProbeCapturesTheLeafFingerprint) {
  auto live = capture_cert_fingerprint(url() + "/p?q#f");
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_EQ(*live, fingerprint_);
  EXPECT_EQ(live->size(), 64u);
}

// An upper-cased pin still matches. Success against a self-signed certificate on an IP address
// shows that a matching pin replaces the CA and host-name checks.
TEST_F(TlsServer, MatchingPinConnectsWithoutCaOrHostCheck) {
  std::string upper = fingerprint_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reply = send_pinned(endpoint(upper), get_root());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
}

TEST_F(TlsServer, MismatchedPinFailsTheHandshake) {
  const std::string pin(64, 'a');
  auto reply = send_pinned(endpoint(pin), get_root());
  ASSERT_FALSE(reply);
  // The mismatch text names the label and both fingerprints, pinned first, then live, followed by
  // the re-pin hint.
  EXPECT_EQ(reply.error().message, "certificate pin mismatch for lab: pinned " + pin + ", live " + fingerprint_ +
                                       " \xe2\x80\x94 run `quorvane remote re-pin lab` to accept the new cert");
}

// An empty pin falls back to normal verification, which a self-signed certificate fails with an
// error other than a pin mismatch.
TEST_F(TlsServer, UnpinnedUsesNormalVerification) {
  auto reply = send_pinned(endpoint(""), get_root());
  ASSERT_FALSE(reply) << "a self-signed certificate fails CA verification";
  EXPECT_EQ(reply.error().message.find("pin mismatch"), std::string::npos);
}

// A plain TCP listener answers the TLS hello with an HTTP 400 and closes, so the probe gets no
// certificate.
TEST(CertProbe, PlainServerPresentsNoCertificate) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The thread takes fd by copy and serves exactly one connection; it is joined before fd is
  // closed.
  std::thread plain([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[512];
    (void)::recv(c, buf, sizeof buf, 0);
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
  });
  auto live = capture_cert_fingerprint("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  plain.join();
  ::close(fd);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message, "server presented no certificate");
}

}  // namespace
}  // namespace quorvane::remote
