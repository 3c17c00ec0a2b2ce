/*
 * Checks the lease registry's JSON text form. registry_to_json writes compact text with claims
 * keyed by lease key and members in a fixed order, and registry_from_json reads it back or returns
 * an error whose message carries a line and column. Reads also accept a positional array form for
 * both Registry and Claim, drop unknown members, and keep the later of two equal claim keys. The
 * value-tree helpers claim_to_value and claims_to_json_array are checked separately, because their
 * writer orders members by name rather than in declared order.
 */
#include "model/lease.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quorvane::model {
namespace {

// Folds a read into one string, so a table can compare success ("ok") and each failure message the
// same way.
std::string read_error(std::string_view text) {
  auto r = registry_from_json(text);
  return r.ok() ? std::string("ok") : r.error().message;
}

// A claim granted at 1000 ms that expires at 301000 ms, so it lasts 300000 ms, with fence 1.
Claim task7() { return Claim{"task:7", "agent-a", 1000, 301000, 1}; }

TEST(Lease, EmptyRegistryText) {
  // An empty registry still writes both members, so the text reads back without a missing-field
  // error.
  EXPECT_EQ(registry_to_json(Registry{}), R"({"claims":{},"next_fence":0})");
  auto r = registry_from_json(R"({"claims":{},"next_fence":0})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->claims.empty());
  EXPECT_EQ(r->next_fence, 0u);
}

TEST(Lease, OneLeaseText) {
  Registry reg;
  reg.claims["task:7"] = task7();
  reg.next_fence = 1;
  const std::string text = registry_to_json(reg);
  EXPECT_EQ(text,
            R"({"claims":{"task:7":{"key":"task:7","holder":"agent-a","granted_ms":1000,)"
            R"("expires_ms":301000,"fence":1}},"next_fence":1})");
  auto back = registry_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Comparing the whole registry shows that every claim field and next_fence survive the round
  // trip.
  EXPECT_EQ(*back, reg);
}

TEST(Lease, KeysInByteOrderAndRoundTrip) {
  Registry reg;
  reg.claims["b"] = Claim{"b", "h", 1, 2, 3};
  reg.claims["a"] = Claim{"a", "h", 4, 5, 6};
  reg.claims["B"] = Claim{"B", "h", 7, 8, 9};
  reg.claims["\xc3\xa9"] = Claim{"\xc3\xa9", "h", 0, 0, 10};
  reg.next_fence = 10;
  const std::string text = registry_to_json(reg);
  // Expected order is by bytes: uppercase `B` comes before `a` and `b`, and the key made of bytes
  // above 0x7F comes last.
  EXPECT_LT(text.find("\"B\":"), text.find("\"a\":"));
  EXPECT_LT(text.find("\"a\":"), text.find("\"b\":"));
  EXPECT_LT(text.find("\"b\":"), text.find("\"\xc3\xa9\":"));
  auto back = registry_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Rewriting the read result must reproduce the identical text, so for the same map the writer
  // gives the same output.
  EXPECT_EQ(registry_to_json(*back), text);
}

// Columns count consumed characters. `{"next_fence":0}` is 16 characters long, so the missing
// `claims` is reported at its closing brace, column 16. A duplicate is reported where its key
// ends, which is column 21 for the second `claims`.
TEST(Lease, ReadErrors) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"next_fence":0})", "missing field `claims` at line 1 column 16"},
      {R"({"claims":{}})", "missing field `next_fence` at line 1 column 13"},
      {R"({"claims":[],"next_fence":0})", "invalid type: sequence, expected a map at line 1 column 10"},
      {R"({"claims":{},"claims":{},"next_fence":0})", "duplicate field `claims` at line 1 column 21"},
      {R"({"claims":{},"next_fence":0,"next_fence":1})",
       "duplicate field `next_fence` at line 1 column 40"},
      {R"(7)", "invalid type: integer `7`, expected struct Registry at line 1 column 1"},
      {R"([{}])", "invalid length 1, expected struct Registry with 2 elements at line 1 column 4"},
      {R"([{},0,1])", "trailing characters at line 1 column 7"},
      {R"({"claims":{},"next_fence":0} x)", "trailing characters at line 1 column 30"},
      {R"({"claims":{"k":{"key":"k","holder":"h","granted_ms":1,"expires_ms":2}},"next_fence":0})",
       "missing field `fence` at line 1 column 69"},
      {R"({"claims":{"k":{"key":"k","key":"k"}},"next_fence":0})",
       "duplicate field `key` at line 1 column 31"},
      {R"({"claims":{"k":["k","h",1,2]},"next_fence":0})",
       "invalid length 4, expected struct Claim with 5 elements at line 1 column 28"},
      {R"({"claims":{"k":"x"},"next_fence":0})",
       "invalid type: string \"x\", expected struct Claim at line 1 column 18"},
      {R"({"claims":{"k":["k","h",-1,2,3]},"next_fence":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"claims":{"k":["k","h",1.5,2,3]},"next_fence":0})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {R"({"claims":{"k":["k","h","1",2,3]},"next_fence":0})",
       "invalid type: string \"1\", expected u64 at line 1 column 27"},
      {R"({"claims":{"k":["k",7,1,2,3]},"next_fence":0})",
       "invalid type: integer `7`, expected a string at line 1 column 21"},
      {R"({"claims":{},"next_fence":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 46"},
      {R"({"claims":{},"next_fence":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 29"},
  };
  // Integers beyond u64 and exponent forms such as 1e3 are parsed as floating point and rejected
  // as the wrong type. By contrast, -1 is an integer with a wrong value.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(Lease, LenientReads) {
  // Unknown members dropped; a repeated lease key keeps the later claim;
  // the array forms read like the object forms.
  auto r = registry_from_json(
      R"({"version":3,"claims":{"k":{"key":"k","holder":"first","granted_ms":1,"expires_ms":2,)"
      R"("fence":1,"note":[null]},"k":["k","second",3,4,5]},"next_fence":18446744073709551615})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->claims.size(), 1u);
  // The claim array form holds key, holder, granted_ms, expires_ms and fence in that order.
  EXPECT_EQ(r->claims.at("k"), (Claim{"k", "second", 3, 4, 5}));
  // A next_fence of exactly the u64 maximum is still an integer and reads.
  EXPECT_EQ(r->next_fence, std::numeric_limits<std::uint64_t>::max());

  // The registry's own array form is [claims, next_fence].
  auto arr = registry_from_json(R"([{"x":["x","h",0,0,0]},2])");
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  EXPECT_EQ(arr->claims.at("x").holder, "h");
  EXPECT_EQ(arr->next_fence, 2u);
}

TEST(Lease, HolderEscapesRoundTrip) {
  Registry reg;
  // The holder mixes a quote, a control byte, a newline and a backslash to exercise the writer's
  // escaping.
  reg.claims["k"] = Claim{"k", "a\"b\x01\n\\", 1, 2, 3};
  reg.next_fence = 3;
  const std::string text = registry_to_json(reg);
  EXPECT_NE(text.find(R"("holder":"a\"b\u0001\n\\")"), std::string::npos) << text;
  auto back = registry_from_json(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, reg);
}

TEST(Lease, ClaimFromJsonReadsTheMap) {
  // Despite its name, claim_from_json reads a whole claim map and accepts both object and array
  // forms. Leading whitespace is skipped, and finish confirms that nothing follows.
  JsonReader r(R"( {"a":["a","h",1,2,3],"b":{"key":"b","holder":"g","granted_ms":4,"expires_ms":5,"fence":6}})");
  ClaimMap m;
  ASSERT_TRUE(claim_from_json(r, m));
  ASSERT_TRUE(r.finish());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("b").fence, 6u);
}

TEST(Lease, ApiForm) {
  const JsonValue v = claim_to_value(task7());
  EXPECT_EQ(v.size(), 5u);
  // write_json_value orders members by name, unlike registry_to_json, which keeps the declared
  // order.
  EXPECT_EQ(write_json_value(v),
            R"({"expires_ms":301000,"fence":1,"granted_ms":1000,"holder":"agent-a","key":"task:7"})");
  EXPECT_EQ(write_json_value(claims_to_json_array({})), "[]");
  // The array keeps the input order: `z` stays before `task:7` even though it sorts after it.
  const JsonValue arr = claims_to_json_array({Claim{"z", "h", 0, 0, 2}, task7()});
  ASSERT_EQ(arr.size(), 2u);
  EXPECT_EQ(arr[0]["key"], "z");
  EXPECT_EQ(arr[1]["key"], "task:7");
}

}  // namespace
}  // namespace quorvane::model
