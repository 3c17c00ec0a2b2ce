// Cost of a tab's firewall table at spawn: the range allowlist of the
// cloudflare preset (22 ranges) against the metering table and against no
// table at all, and the same script loaded by `nft -f` from a shell; then
// one tab's cut table loaded, replaced and deleted, and every tab's counters
// read, beside 0, 100 and 300 other tabs' cut tables (nft's own load of one
// more table beside them for comparison).
// Needs root: runs in a private network and mount namespace (a forked
// child) with a short-lived cgroup2 group of its own, removed at the end.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/run_program.h"
#include "net_nft/control.h"
#include "net_policy/allowlist.h"

namespace nn = quorvane::net_nft;
namespace np = quorvane::net_policy;

namespace {

constexpr int kRounds = 60;
constexpr const char* kId = "0c5e1d7a-0000-4000-8000-0000000000be";

double median_ms(const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

int run(const std::string& group) {
  const std::string leaf = group + "/tab-" + kId;
  const auto cidrs = np::build_effective_allowlist({quorvane::model::NetPreset::kCloudflare}, {}, {}).cidrs;
  const std::vector<std::string> resolvers{"10.0.0.53"};
  const std::string table = nn::nft_table_name(kId);
  // What a respawn loads: the old table deleted and the new one made in one
  // commit.
  const std::string script =
      "delete table inet " + table + "\n" + nn::nft_cidr_allowlist_ruleset(table, leaf, cidrs, resolvers);
  const std::string script_file = "/tmp/qv-nft-bench-" + std::to_string(::getpid()) + ".nft";
  std::ofstream(script_file) << script;
  const std::string nft = nn::system_nft().locate().value_or("nft");

  // A respawn without a table: the old tables are looked for and none found.
  nn::nft_delete_tables(kId);
  const double none = median_ms([] { nn::nft_delete_tables(kId); });
  // A respawn with the table: it replaces the one the previous round left.
  (void)nn::nft_apply_metering(kId, leaf);
  const double metering = median_ms([&] { (void)nn::nft_apply_metering(kId, leaf); });
  const double ranges = median_ms([&] { (void)nn::nft_apply_cidr_allowlist(kId, leaf, cidrs, resolvers); });
  // The same apply preceded by a listing of the tables: what one more nft
  // run per spawn costs.
  const double listed = median_ms([&] {
    quorvane::lib::RunRequest r;
    r.program = nft;
    r.args = {"list", "tables"};
    r.capture_stdout = true;
    (void)quorvane::lib::run_program(r);
    (void)nn::nft_apply_cidr_allowlist(kId, leaf, cidrs, resolvers);
  });
  const double shell = median_ms([&] {
    quorvane::lib::RunRequest r;
    r.program = "/bin/sh";
    r.args = {"-c", "\"$0\" -f \"$1\"", nft, script_file};
    (void)quorvane::lib::run_program(r);
  });
  nn::nft_delete_tables(kId);
  ::unlink(script_file.c_str());

  std::printf("nft_apply (median of %d, ms)\n", kRounds);
  std::printf("  respawn without a table        %7.2f\n", none);
  std::printf("  respawn, metering table        %7.2f\n", metering);
  std::printf("  respawn, 22-range allowlist    %7.2f\n", ranges);
  std::printf("  list tables + range allowlist  %7.2f\n", listed);
  std::printf("  shell: nft -f the same script  %7.2f\n", shell);
  std::printf("  added by the range table vs none: %.2f ms (goal < 25)\n", ranges - none);
  std::printf("  apply / shell: %.2fx (goal <= 1.3)\n", ranges / shell);

  // Beside other tabs' tables: what one tab's change costs must not grow
  // with them.
  std::printf("beside N other cut tables (median of %d, ms): load new, replace, delete, counters; nft -f one more\n",
              kRounds);
  const nn::NftTool me = nn::for_daemon(nn::system_nft(), "dbench1");
  std::vector<std::string> others;
  for (const int n : {0, 100, 300}) {
    while (static_cast<int>(others.size()) < n) {
      others.push_back("0c5e1d7a-0000-4000-8000-" + std::to_string(100000000000 + others.size()));
      (void)nn::nft_apply_net_off(others.back(), leaf, me);
    }
    nn::nft_delete_tables(kId, me);
    const double load = median_ms([&] {
      (void)nn::nft_apply_net_off(kId, leaf, me);
      nn::nft_delete_tables(kId, me);
    });
    (void)nn::nft_apply_net_off(kId, leaf, me);
    const double replace = median_ms([&] { (void)nn::nft_apply_net_off(kId, leaf, me); });
    const double counters = median_ms([&] { (void)nn::nft_read_counters(me); });
    const auto t0 = std::chrono::steady_clock::now();
    quorvane::lib::RunRequest r;
    r.program = nft;
    r.args = {"-f", "-"};
    r.stdin_bytes = nn::nft_confine_ruleset("quorvane_nft_one_more", leaf);
    (void)quorvane::lib::run_program(r);
    const double by_nft = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.stdin_bytes = "delete table inet quorvane_nft_one_more\n";
    (void)quorvane::lib::run_program(r);
    nn::nft_delete_tables(kId, me);
    std::printf("  N=%3d  load+delete %7.2f  replace %7.2f  counters %7.2f  nft -f %8.2f\n", n, load, replace,
                counters, by_nft);
  }
  for (const std::string& id : others) nn::nft_delete_tables(id, me);
  return 0;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "nft_apply: needs root (private network namespace)\n");
    return 1;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
      std::perror("nft_apply: namespace set-up");
      ::_exit(1);
    }
    const std::string group = "qv-nft-bench-" + std::to_string(::getpid());
    const std::string dir = "/sys/fs/cgroup/" + group;
    const std::string leaf = dir + "/tab-" + kId;
    if (::mkdir(dir.c_str(), 0755) != 0 || ::mkdir(leaf.c_str(), 0755) != 0) {
      std::perror("nft_apply: group");
      ::rmdir(dir.c_str());
      ::_exit(1);
    }
    const int rc = run(group);
    std::fflush(nullptr);
    ::rmdir(leaf.c_str());
    ::rmdir(dir.c_str());
    ::_exit(rc);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
