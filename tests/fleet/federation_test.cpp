/*
 * Checks the federation file: one JSON object whose members object maps origins to endpoint ids,
 * kept at a per-test path that the Federation fixture sets and clears. parse_federation accepts
 * only that shape. federation_learn merges one mapping into the file and writes it back compact
 * with keys in byte order. federation_lookup resolves an origin to a configured endpoint, never
 * for the caller's own origin.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "../lib/lib_test_support.h"
#include "fleet/federation.h"

namespace quorvane::fleet {
namespace {

namespace fs = std::filesystem;

class Federation : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "quorvane" / "federation.json";
    set_federation_path_override(path_);
  }
  void TearDown() override { set_federation_path_override(std::nullopt); }

  void write(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string text() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  lib::testing::TempDir dir_;
  fs::path path_;
};

model::RemoteEndpoint endpoint(std::string id, std::string label) {
  model::RemoteEndpoint e;
  e.id = std::move(id);
  e.label = std::move(label);
  e.url = "http://" + e.label;
  return e;
}

TEST(FederationParse, Cases) {
  using Members = std::map<std::string, std::string>;
  // A duplicate key inside members keeps the last value. A second members key, a value that is not
  // a string, a members that is not an object, trailing text, empty text or a cut-off object each
  // reject the whole file.
  const struct {
    std::string text;
    std::optional<Members> members;
  } cases[] = {
      {R"({"members":{}})", Members{}},
      {R"({"members":{"b":"e2","a":"e1"}})", Members{{"a", "e1"}, {"b", "e2"}}},
      {R"( {"extra":[1,{"x":2}], "members" : {"a":"e1"}} )", Members{{"a", "e1"}}},
      {R"({"members":{},"extra":1})", Members{}},
      {R"({"members":{"a":"e1","a":"e2"}})", Members{{"a", "e2"}}},
      {R"({"members":[]})", std::nullopt},
      {R"({"members":{"a":1}})", std::nullopt},
      {R"({"members":{"a":null}})", std::nullopt},
      {R"({"members":{},"members":{}})", std::nullopt},
      {R"({"other":{}})", std::nullopt},
      {R"({"members":{}} x)", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
      {R"({"members":{"a":"e1")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto dir = parse_federation(c.text);
    ASSERT_EQ(dir.has_value(), c.members.has_value());
    if (dir) {
      EXPECT_EQ(dir->members, *c.members);
    }
  }
}

TEST(FederationWrite, StringMapIsCompactInByteOrder) {
  EXPECT_EQ(write_string_map_json({}), "{}");
  // Keys sort by byte, so "B" comes before "a", and values are escaped as JSON strings.
  EXPECT_EQ(write_string_map_json({{"b", "2"}, {"B", "\"q\"\n"}, {"a", "1"}}),
            R"({"B":"\"q\"\n","a":"1","b":"2"})");
}

TEST_F(Federation, MissingOrInvalidFileIsEmpty) {
  EXPECT_TRUE(load_federation().members.empty());
  // An invalid file reads as empty rather than as an error.
  write(R"({"members":{"a":1}})");
  EXPECT_TRUE(load_federation().members.empty());
  // The next learn replaces the invalid file with only what it learned.
  federation_learn("peer", "e1");
  EXPECT_EQ(text(), R"({"members":{"peer":"e1"}})");
}

TEST_F(Federation, LearnTrimsHostOnlyAndKeepsByteOrder) {
  // Only the origin is trimmed: the endpoint keeps its leading space.
  federation_learn(" zed-1 \t", " e1");
  federation_learn("alpha-2", "e2");
  EXPECT_EQ(text(), R"({"members":{"alpha-2":"e2","zed-1":" e1"}})");
  // A new endpoint for a known origin replaces its value.
  federation_learn("alpha-2", "e3");
  EXPECT_EQ(text(), R"({"members":{"alpha-2":"e3","zed-1":" e1"}})");
}

TEST_F(Federation, EmptyHostOrEndpointLearnsNothing) {
  // An origin that is blank after trimming, or an empty endpoint, is ignored, so no file is
  // created.
  federation_learn(" \n ", "e1");
  federation_learn("peer", "");
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Federation, KnownMappingLeavesTheFileUntouched) {
  federation_learn("peer", "e1");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Back-dating the file shows whether a learn rewrote it. Relearning the same mapping, even with
  // spaces around the origin, leaves the time alone, while a changed endpoint rewrites the file.
  fs::last_write_time(path_, old);
  federation_learn(" peer ", "e1");
  EXPECT_EQ(fs::last_write_time(path_), old);
  federation_learn("peer", "e2");
  EXPECT_NE(fs::last_write_time(path_), old);
}

TEST_F(Federation, ConcurrentLearnersKeepEachOthersMappings) {
  // Six threads learn fifteen distinct origins each, and all ninety must remain, so one learn's
  // read and rewrite cannot drop another's mapping.
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) federation_learn("h" + std::to_string(t) + "-" + std::to_string(i), "e");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_federation().members.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Federation, Lookup) {
  // Lookup maps the origin to an endpoint id, then takes the first endpoint with that id, so twin
  // finds first. Nothing is found for the caller's own origin me-1, an empty or untrimmed origin,
  // an unknown one, or an id that no endpoint has.
  write(R"({"members":{"me-1":"e1","peer-1":"e1","peer-2":"gone","twin":"e2"}})");
  const std::vector<model::RemoteEndpoint> endpoints = {endpoint("e1", "lab"), endpoint("e2", "first"),
                                                        endpoint("e2", "second")};
  const struct {
    std::string origin;
    std::optional<std::string> label;
  } cases[] = {
      {"peer-1", "lab"},        {"twin", "first"},     {"me-1", std::nullopt},  {"", std::nullopt},
      {"peer-2", std::nullopt}, {"nobody", std::nullopt}, {" peer-1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto found = federation_lookup(c.origin, "me-1", endpoints);
    ASSERT_EQ(found.has_value(), c.label.has_value());
    if (found) {
      EXPECT_EQ(found->label, *c.label);
    }
  }
}

}  // namespace
}  // namespace quorvane::fleet
