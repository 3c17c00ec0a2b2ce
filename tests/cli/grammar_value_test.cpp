// Value-kind conversion tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/grammar_value.h"

namespace g = quorvane::cli::grammar;

namespace {

struct IntCase {
  const char* word;
  bool ok;
  std::uint64_t value;
};

void check_ints(g::ValueKind kind, const std::vector<IntCase>& cases) {
  for (const auto& c : cases) {
    auto r = g::convert_value(kind, {}, c.word);
    EXPECT_EQ(r.ok(), c.ok) << "word '" << c.word << "'";
    if (r.ok() && c.ok) {
      EXPECT_EQ(std::get<std::uint64_t>(r.value()), c.value) << "word '" << c.word << "'";
    }
  }
}

}  // namespace

TEST(GrammarValue, U16Table) {
  check_ints(g::ValueKind::U16, {
                                    {"7", true, 7},
                                    {"+7", true, 7},
                                    {"007", true, 7},
                                    {"0", true, 0},
                                    {"-0", true, 0},
                                    {"65535", true, 65535},
                                    {"-1", false, 0},
                                    {"65536", false, 0},
                                    {"", false, 0},
                                    {" 7", false, 0},
                                    {"7 ", false, 0},
                                    {"7x", false, 0},
                                    {"0x10", false, 0},
                                    {"+", false, 0},
                                    {"--7", false, 0},
                                    {"+-7", false, 0},
                                    {"1.0", false, 0},
                                    {"99999999999999999999", false, 0},
                                });
}

TEST(GrammarValue, U32Table) {
  check_ints(g::ValueKind::U32, {
                                    {"4294967295", true, 4294967295ULL},
                                    {"4294967296", false, 0},
                                    {"+250", true, 250},
                                    {"-0", true, 0},
                                    {"-5", false, 0},
                                });
}

TEST(GrammarValue, U64Table) {
  check_ints(g::ValueKind::U64, {
                                    {"0", true, 0},
                                    {"+8", true, 8},
                                    {"0008", true, 8},
                                    {"18446744073709551615", true, 18446744073709551615ULL},
                                    {"18446744073709551616", false, 0},
                                    {"-1", false, 0},
                                    {"-0", false, 0},
                                    {"1.5", false, 0},
                                    {"", false, 0},
                                    {"1e3", false, 0},
                                });
  check_ints(g::ValueKind::USize, {{"+8", true, 8}, {"-1", false, 0}, {"abc", false, 0}});
}

TEST(GrammarValue, U64AtLeastOne) {
  check_ints(g::ValueKind::U64Min1, {{"1", true, 1}, {"5", true, 5}, {"0", false, 0}, {"+0", false, 0}});
}

TEST(GrammarValue, FloatTable) {
  struct Case {
    const char* word;
    bool ok;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"2", true, 2.0},       {"-1.5", true, -1.5},     {".5", true, 0.5},     {"5.", true, 5.0},
      {"2.5e3", true, 2500},  {"1E2", true, 100},        {"+3", true, 3},       {"inf", true, inf},
      {"Infinity", true, inf}, {"-INF", true, -inf},    {"1e", false, 0},      {".", false, 0},
      {"", false, 0},          {"0x10", false, 0},       {"1,5", false, 0},     {" 1", false, 0},
      {"big", false, 0},       {"nan(1)", false, 0},     {"1e+", false, 0},     {"e5", false, 0},
  };
  for (const auto& c : cases) {
    auto d = g::convert_value(g::ValueKind::F64, {}, c.word);
    EXPECT_EQ(d.ok(), c.ok) << c.word;
    if (d.ok() && c.ok) {
      EXPECT_EQ(std::get<double>(d.value()), c.value) << c.word;
    }
    auto f = g::convert_value(g::ValueKind::F32, {}, c.word);
    EXPECT_EQ(f.ok(), c.ok) << c.word;
    if (f.ok() && c.ok) {
      EXPECT_EQ(std::get<float>(f.value()), static_cast<float>(c.value)) << c.word;
    }
  }
  for (const char* w : {"nan", "NaN", "NAN", "-nan"}) {
    auto d = g::convert_value(g::ValueKind::F64, {}, w);
    ASSERT_TRUE(d.ok()) << w;
    EXPECT_TRUE(std::isnan(std::get<double>(d.value())));
  }
  // Rounded to the width: 0.1 as f32 is the nearest float, not the double.
  auto f = g::convert_value(g::ValueKind::F32, {}, "0.1");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(std::get<float>(f.value()), 0.1f);
}

TEST(GrammarValue, TextPathWords) {
  EXPECT_TRUE(g::convert_value(g::ValueKind::Text, {}, "").ok());
  EXPECT_TRUE(g::convert_value(g::ValueKind::Text, {}, "h\xC3\xA9").ok());
  EXPECT_FALSE(g::convert_value(g::ValueKind::Text, {}, "\xFF").ok());
  EXPECT_FALSE(g::convert_value(g::ValueKind::Text, {}, "\xC3").ok());
  EXPECT_FALSE(g::convert_value(g::ValueKind::Text, {}, "\xED\xA0\x80").ok());  // surrogate
  EXPECT_FALSE(g::convert_value(g::ValueKind::Path, {}, "").ok());
  auto p = g::convert_value(g::ValueKind::Path, {}, "/tmp/\xFF");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(std::get<std::string>(p.value()), "/tmp/\xFF");
  const std::vector<std::string> onoff = {"on", "off"};
  EXPECT_TRUE(g::convert_value(g::ValueKind::Words, onoff, "on").ok());
  EXPECT_FALSE(g::convert_value(g::ValueKind::Words, onoff, "ON").ok());
  EXPECT_FALSE(g::convert_value(g::ValueKind::Words, onoff, "o").ok());
}
