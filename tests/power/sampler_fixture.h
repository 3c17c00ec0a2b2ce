// A sampler over fixture trees (/proc, powercap, power_supply) and a fake
// monotonic clock that only the fake sleep moves.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "power/sampler.h"

namespace quorvane::power::testing {

class SamplerRig {
 public:
  SamplerRig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-power-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ / "proc");
    std::filesystem::create_directories(root_ / "powercap");
    std::filesystem::create_directories(root_ / "supply");
    stat(0);
  }
  ~SamplerRig() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SamplerRig(const SamplerRig&) = delete;
  SamplerRig& operator=(const SamplerRig&) = delete;

  void write(const std::string& rel, const std::string& text) const {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // /proc/stat of a two-CPU machine whose aggregate columns sum to `total`.
  void stat(std::uint64_t total) const {
    write("proc/stat", "cpu  " + std::to_string(total) + " 0 0 0\ncpu0 0 0 0 0\ncpu1 0 0 0 0\nintr 1\n");
  }
  // A process with `ticks` of user time and its children file.
  void process(std::uint32_t pid, std::uint64_t ticks, const std::string& children = "") const {
    const std::string id = std::to_string(pid);
    write("proc/" + id + "/stat", id + " (sh) S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(ticks) +
                                      " 0 0 0 20 0 1 0 100 0 0\n");
    write("proc/" + id + "/task/" + id + "/children", children);
  }
  // The package counter; `range` omitted leaves the range file absent.
  void energy(std::uint64_t uj) const { write("powercap/intel-rapl:0/energy_uj", std::to_string(uj) + "\n"); }
  void range(std::uint64_t uj) const {
    write("powercap/intel-rapl:0/max_energy_range_uj", std::to_string(uj) + "\n");
  }

  SamplerEnv env() {
    SamplerEnv e;
    e.proc_root = root_ / "proc";
    e.powercap_root = root_ / "powercap";
    e.power_supply_root = root_ / "supply";
    e.now = [clock = clock_] { return *clock; };
    e.sleep = [clock = clock_, sleeps = sleeps_](std::chrono::nanoseconds d) {
      *clock += d;
      sleeps->push_back(d);
    };
    return e;
  }

  // Moves the fake clock without a sleep.
  void advance(std::chrono::nanoseconds d) { *clock_ += d; }
  void pids(std::vector<std::uint32_t> list) {
    cells.tab_pids->with([&](std::vector<std::uint32_t>& c) { c = std::move(list); });
  }
  std::vector<PowerReading> readings() const { return cells.tab_watts->snapshot(); }

  const std::filesystem::path& root() const { return root_; }

  PowerCells cells;
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> sleeps_ =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();

 private:
  std::filesystem::path root_;
  std::shared_ptr<Instant> clock_ = std::make_shared<Instant>(std::chrono::seconds(1000));
};

}  // namespace quorvane::power::testing
