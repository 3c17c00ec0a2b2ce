/*
 * Checks the input validators for metadata pairs, agent kinds, session ids, badges and memory
 * sizes, mostly by the exact refusal message each gives. Keys, values and badges are trimmed of
 * Unicode white space first and then stripped of control characters. Their lengths are counted in
 * characters.
 */
#include "lib/validators.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::lib {
namespace {

// Folds the result into one string, so a success compares as "ok" and a refusal as its message.
std::string meta_error(std::string_view key, std::string_view value) {
  auto r = validate_meta(key, value);
  return r.ok() ? std::string("ok") : r.error().message;
}

TEST(ValidateMeta, KeyIsTrimmedAndLowered) {
  auto r = validate_meta("  Build_ID ", "x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->key, "build_id");
  EXPECT_EQ(r->value, "x");
  // Unicode white space counts for trimming: U+3000 and U+00A0.
  auto u = validate_meta("\xe3\x80\x80k-1\xc2\xa0", "v");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->key, "k-1");
}

TEST(ValidateMeta, Refusals) {
  EXPECT_EQ(meta_error(std::string(33, 'a'), "x"), "meta key must be 1..=32 chars");
  EXPECT_EQ(meta_error(std::string(32, 'a'), "x"), "ok");
  EXPECT_EQ(meta_error("a.b", "x"), "meta key allows only [a-z0-9_-]");
  EXPECT_EQ(meta_error("caf\xc3\xa9", "x"), "meta key allows only [a-z0-9_-]");
  EXPECT_EQ(meta_error("", ""), "meta key must be 1..=32 chars");
  // A key of only white space trims to nothing, so it fails on length, not on its characters.
  EXPECT_EQ(meta_error(" \t", "x"), "meta key must be 1..=32 chars");
  // Trimming stops at the first control, so only the outer blanks go; cleaning then drops every
  // control, the two-byte ones included, and leaves nothing.
  EXPECT_EQ(meta_error("k", " \t\x01\x7f\xc2\x85\xc2\x9f "),
            "meta value is empty \xe2\x80\x94 pass --clear to remove the key");
  // A blank between two controls is not at an end when trimming runs.
  EXPECT_EQ(validate_meta("k", "\x01 \x02")->value, " ");
}

// 128 two-byte characters plus 128 ASCII letters make 256 characters in 384 bytes, which passes;
// one more letter fails, so the limit is in characters.
TEST(ValidateMeta, ValueLengthInChars) {
  std::string ok;
  for (int i = 0; i < 128; ++i) ok += "\xc3\xa9";  // é, two bytes each
  ok += std::string(128, 'a');
  EXPECT_EQ(meta_error("k", ok), "ok");
  EXPECT_EQ(meta_error("k", ok + "b"), "meta value must be at most 256 chars");
}

TEST(ValidateMeta, TrimThenClean) {
  auto r = validate_meta("k", "\t\x01 x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, " x");
  // Only control characters are removed, so the rest of the escape sequence stays as text; the
  // trailing no-break space is trimmed.
  EXPECT_EQ(trim_and_clean(" a\x1b[0m\xc2\x80 b\xc2\xa0"), "a[0m b");
}

TEST(ValidAgentKind, Rules) {
  for (const char* kind : {"brain", "code-review", "ab", "abcdefghijklmnopqrstuvwx"}) {
    EXPECT_TRUE(valid_agent_kind(kind)) << kind;
  }
  // The first two are refused even though they are lowercase letters; the others break the 2..24
  // length rule, the case rule, the letters-only rule or the leading-hyphen rule.
  for (const char* kind : {"claude", "vexlet", "a", "abcdefghijklmnopqrstuvwxy", "a_b", "ab1", "aB",
                           "-ab", "", " ab", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_FALSE(valid_agent_kind(kind)) << kind;
  }
}

TEST(ValidAgentSessionId, Rules) {
  for (const std::string& id : {std::string("a"), std::string("0b5f-9c:x_y.z"), std::string(128, 'A')}) {
    EXPECT_TRUE(valid_agent_session_id(id)) << id;
  }
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a;rm"),
                               std::string("$(x)"), std::string("a/b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(valid_agent_session_id(id)) << id;
  }
}

TEST(ValidateBadge, Rules) {
  EXPECT_EQ(validate_badge("abcdefg").error().message, "badge must be at most 6 chars");
  // After the outer spaces are trimmed, six four-byte characters make 6 chars and 24 bytes, so the
  // limit is on characters.
  auto emoji = validate_badge(" \xf0\x9f\x94\xa5\xf0\x9f\x94\xa5\xf0\x9f\x94\xa5\xf0\x9f\x94\xa5"
                              "\xf0\x9f\x94\xa5\xf0\x9f\x94\xa5 ");
  ASSERT_TRUE(emoji.ok());
  EXPECT_EQ(emoji->size(), 24u);
  EXPECT_EQ(validate_badge("\x01\x02\x7f").error().message,
            "badge is empty \xe2\x80\x94 pass `clear` to remove it");
  EXPECT_EQ(validate_badge(" WIP\x07 ").value(), "WIP");
}

// Sizes use binary multiples. "16777216T" is 2^24 × 2^40 = 2^64, past the top, yet gives
// UINT64_MAX, while the same overflow written as plain digits is refused.
TEST(ParseMemorySize, Table) {
  constexpr std::uint64_t kG = 1073741824;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"8G", 8 * kG},
      {"8 g", 8 * kG},
      {"  512k ", 512 * 1024},
      {"1024", 1024},
      {"+5M", 5 * 1048576},
      {"2t", 2 * 1099511627776ull},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"16777216T", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+K", std::nullopt},
      {"++5", std::nullopt},
      {"K", std::nullopt},
      {"1.5G", std::nullopt},
      {"8GB", std::nullopt},
      {"8KiB", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"8 8", std::nullopt},
      {"8\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_memory_size(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quorvane::lib
