/*
 * Tests the energy meter against a fake zone tree built by TreeFixture. energy_meter_new records
 * whether package zero's counter is usable, its range, its sub-zones, and a reason text when it is
 * not usable. read_package_energy_uj reads the counter file again on every call. Fork and setuid
 * let a root run see the permission failure an unprivileged process would get.
 */
#include "pelmory/energy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tree_fixture.h"

namespace pelmory {
namespace {

using testing::TreeFixture;

// A range of kMax means no range file was read.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(EnergyMeter, NoRaplIsUnavailableWithTheNotFoundText) {
  TreeFixture fx;
  const EnergyMeter m = energy_meter_new(false, fx.root());
  EXPECT_FALSE(m.available);
  // With an empty tree, the reason is the system's text for ENOENT, yet package_file still names
  // the expected path.
  EXPECT_EQ(m.unavailable_reason, std::string(std::strerror(ENOENT)));
  EXPECT_EQ(m.package_range_uj, kMax);
  EXPECT_TRUE(m.sub_zones.empty());
  EXPECT_EQ(m.package_file, fx.root() / "intel-rapl:0/energy_uj");
  EXPECT_EQ(read_package_energy_uj(m), std::nullopt);
}

TEST(EnergyMeter, ForcedOffKeepsTheRangeAndGivesItsReason) {
  TreeFixture fx;
  fx.write("intel-rapl:0/energy_uj", "123\n");
  fx.write("intel-rapl:0/max_energy_range_uj", " 262143328850\n");
  const EnergyMeter m = energy_meter_new(true, fx.root());
  EXPECT_FALSE(m.available);
  EXPECT_EQ(m.unavailable_reason, "forced off via --no-power");
  // Even when forced off, the range file is read, and its leading blank is tolerated.
  EXPECT_EQ(m.package_range_uj, 262143328850u);
  EXPECT_TRUE(m.sub_zones.empty());
  EXPECT_EQ(read_package_energy_uj(m), std::nullopt);
}

// The meter as an unprivileged daemon builds it: as root, in a child that
// has dropped to the "nobody" ids.
std::string reason_without_privileges(const std::filesystem::path& root) {
  // A non-root run already lacks root's access, so the meter is built directly.
  if (::geteuid() != 0) return energy_meter_new(false, root).unavailable_reason.value_or("available");
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out = "setuid failed";
    // setgid has to come first, because after setuid to 65534 the process could no longer change
    // its group.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      out = energy_meter_new(false, root).unavailable_reason.value_or("available");
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reading stops at end of file, which comes once the child has written and exited.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got;
}

TEST(EnergyMeter, PackageFileReadableOnlyByRootGivesThePermissionText) {
  TreeFixture fx;
  fx.write("intel-rapl:0/energy_uj", "123\n");
  const auto file = fx.root() / "intel-rapl:0/energy_uj";
  // The tree root is made searchable, so the only failure the child can hit is the file's own
  // mode.
  ASSERT_EQ(::chmod(fx.root().c_str(), 0755), 0);
  // Root can read a file even with mode 0000, so the root run uses 0400 and relies on the child's
  // dropped ids. A non-root run uses 0000 to lock out its own owner.
  ASSERT_EQ(::chmod(file.c_str(), ::geteuid() == 0 ? 0400 : 0000), 0);
  EXPECT_EQ(reason_without_privileges(fx.root()), std::string(std::strerror(EACCES)));
}

TEST(EnergyMeter, SubZonesOfPackageZeroOnlyInByteOrder) {
  TreeFixture fx;
  fx.write("intel-rapl:0/energy_uj", "5\n");
  fx.write("intel-rapl:0/max_energy_range_uj", "1000\n");
  fx.write("intel-rapl:0:1/energy_uj", "2\n");
  fx.write("intel-rapl:0:1/name", " uncore \n");
  fx.write("intel-rapl:0:0/energy_uj", "1\n");
  fx.write("intel-rapl:0:0/name", "core\n");
  fx.write("intel-rapl:0:0/max_energy_range_uj", "+700\n");
  fx.write("intel-rapl:0:10/energy_uj", "3\n");  // no name, no range file
  fx.write("intel-rapl:0:2/name", "dram\n");     // no energy file: not a zone
  fx.write("intel-rapl:1:0/energy_uj", "4\n");   // another package
  fx.write("intel-rapl:1/energy_uj", "4\n");
  const EnergyMeter m = energy_meter_new(false, fx.root());
  // Sub-zones are only directories with the "intel-rapl:0:" prefix that hold an energy file. Names
  // are trimmed, "+700" parses, and a zone with no range file gets kMax.
  ASSERT_TRUE(m.available);
  EXPECT_EQ(m.unavailable_reason, std::nullopt);
  EXPECT_EQ(m.package_range_uj, 1000u);
  ASSERT_EQ(m.sub_zones.size(), 3u);
  EXPECT_EQ(m.sub_zones[0].name, "core");
  EXPECT_EQ(m.sub_zones[0].range_uj, 700u);
  EXPECT_EQ(m.sub_zones[0].energy_file, fx.root() / "intel-rapl:0:0/energy_uj");
  EXPECT_EQ(m.sub_zones[1].name, "uncore");
  EXPECT_EQ(m.sub_zones[1].range_uj, kMax);
  // Zones are sorted by their bytes, so "0:10" comes after "0:1". Zone "0:2" is not listed because
  // it has no energy file.
  EXPECT_EQ(m.sub_zones[2].name, "");  // zone 10 sorts before zone 2
  EXPECT_EQ(m.sub_zones[2].energy_file, fx.root() / "intel-rapl:0:10/energy_uj");
}

TEST(EnergyMeter, PackageCounterIsReadAnewAndParsedStrictly) {
  TreeFixture fx;
  fx.write("intel-rapl:0/energy_uj", "100\n");
  const EnergyMeter m = energy_meter_new(false, fx.root());
  ASSERT_TRUE(m.available);
  EXPECT_TRUE(m.sub_zones.empty());
  EXPECT_EQ(read_package_energy_uj(m), 100u);
  // Surrounding blanks and a plus sign are accepted, but trailing garbage such as "25x" and a
  // missing file both give no reading.
  fx.write("intel-rapl:0/energy_uj", " +250\n");
  EXPECT_EQ(read_package_energy_uj(m), 250u);
  fx.write("intel-rapl:0/energy_uj", "25x\n");
  EXPECT_EQ(read_package_energy_uj(m), std::nullopt);
  std::filesystem::remove(fx.root() / "intel-rapl:0/energy_uj");
  EXPECT_EQ(read_package_energy_uj(m), std::nullopt);
}

}  // namespace
}  // namespace pelmory
