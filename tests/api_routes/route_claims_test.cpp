/*
 * Calls the claim and release routes against a lease store whose file lies in a temporary
 * directory. The tests check how ttl_ms becomes the lease length, what happens when fences run
 * out, the grant, conflict, refusal and release replies, and the answer when the file cannot be
 * saved. Each test gets a fresh store and directory from the fixture.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../lib/lib_test_support.h"
#include "api_routes/route_claims.h"
#include "fixtures.h"
#include "model/json_record.h"

namespace quorvane::api_routes {
namespace {

using testing::parse;

class ClaimRoutes : public ::testing::Test {
 protected:
  testing::Response post(std::string_view body) {
    api::ResponseWriter w;
    route_post_claims(w, store_, body);
    return parse(w);
  }
  testing::Response release(std::string_view body) {
    api::ResponseWriter w;
    route_post_claims_release(w, store_, body);
    return parse(w);
  }
  lib::testing::TempDir dir_;
  // The path function points the store at claims.json in this test's directory, so a test that
  // plants a file or directory there controls what the store loads or fails to save.
  fleet::LeaseStore store_{{}, [this] { return dir_.path() / "claims.json"; }};
};

TEST_F(ClaimRoutes, TtlReadOnlyAsAPlainNonNegativeInteger) {
  struct Case {
    const char* ttl;
    std::uint64_t lease_ms;
  };
  // A missing ttl, or anything other than a plain non-negative integer, gives 300000; integers are
  // clamped into 1000..21600000, so 999 gives 1000, while 21600001 and the uint64 maximum give
  // 21600000, and one past that maximum falls back to 300000.
  const std::vector<Case> cases = {
      {"", 300000},       {"0", 1000},       {"999", 1000},      {"5000", 5000},     {"21600001", 21600000},
      {"1e3", 300000},    {"2.5", 300000},   {"\"9\"", 300000},  {"null", 300000},   {"-5", 300000},
      {"-0", 300000},     {"18446744073709551615", 21600000},    {"18446744073709551616", 300000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    // Each case uses its own key so that earlier grants never conflict.
    std::string body = "{\"key\":\"k" + std::to_string(n++) + "\",\"holder\":\"h\"";
    if (*c.ttl) body += std::string(",\"ttl_ms\":") + c.ttl;
    body += "}";
    const auto r = post(body);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto v = model::parse_json_value(r.body).value();
    EXPECT_EQ(v["claim"]["expires_ms"].get<std::uint64_t>() - v["claim"]["granted_ms"].get<std::uint64_t>(),
              c.lease_ms);
    // The grant is stamped with the same time the reply reports as now_ms.
    EXPECT_EQ(v["claim"]["granted_ms"], v["now_ms"]);
  }
}

TEST_F(ClaimRoutes, AGrantPastTheLargestFenceIs500) {
  // With next_fence one below the uint64 maximum, the first grant carries the maximum fence and
  // the next grant is refused with 500.
  std::ofstream(dir_.path() / "claims.json") << R"({"claims":{},"next_fence":18446744073709551614})";
  auto r = post(R"({"key":"a","holder":"h"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("fence":18446744073709551615,)"), std::string::npos) << r.body;
  r = post(R"({"key":"b","holder":"h"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"" + std::string(fleet::kFencesExhausted) + "\"}");
}

TEST_F(ClaimRoutes, RepliesAndRefusals) {
  auto r = post(R"({"key":"a","holder":"h"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"claim":{"expires_ms":)")) << r.body;
  // A fresh store hands out fence 1, and the reply's keys appear in sorted order.
  EXPECT_NE(r.body.find(R"(,"fence":1,"granted_ms":)"), std::string::npos);
  EXPECT_NE(r.body.find(R"(,"holder":"h","key":"a"},"granted":true,"now_ms":)"), std::string::npos);
  // Another holder asking for a held key gets 409, with granted false and the current holder's
  // claim.
  r = post(R"({"key":"a","holder":"other"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.status_line, "HTTP/1.1 409 Error");
  EXPECT_NE(r.body.find(R"("holder":"h","key":"a"},"granted":false,"now_ms":)"), std::string::npos);

  const std::string claim_shape = "{\"error\":\"expected {\\\"key\\\":\\\"\xe2\x80\xa6\\\",\\\"holder\\\":\\\"\xe2\x80\xa6\\\",\\\"ttl_ms\\\":\xe2\x80\xa6}\"}";
  const std::string release_shape = "{\"error\":\"expected {\\\"key\\\":\\\"\xe2\x80\xa6\\\",\\\"holder\\\":\\\"\xe2\x80\xa6\\\"}\"}";
  // Both routes refuse each malformed body with 400, and each names its own expected shape.
  for (const char* body : {"[]", "", "{\"key\":\"a\"}", "{\"key\":1,\"holder\":\"h\"}", "{\"key\":\"a\",\"holder\":null}", "x"}) {
    SCOPED_TRACE(body);
    r = post(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, claim_shape);
    r = release(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, release_shape);
  }
  // An empty key passes the shape check and is refused by a check of its own.
  r = post(R"({"key":"","holder":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"key is empty"})");

  // A release with a different holder frees nothing; the padded key and holder still match once
  // trimmed, and a second release finds nothing left to free.
  EXPECT_EQ(release(R"({"key":"a ","holder":"other"})").body, R"({"released":false})");
  EXPECT_EQ(release(R"({"key":" a\t","holder":"h "})").body, R"({"released":true})");
  EXPECT_EQ(release(R"({"key":"a","holder":"h"})").body, R"({"released":false})");
}

TEST_F(ClaimRoutes, UnsavableGrantAnswers500) {
  // A directory at the claims path makes saving fail, so the grant is answered 500 with the save
  // error.
  std::filesystem::create_directories(dir_.path() / "claims.json");
  const auto r = post(R"({"key":"a","holder":"h"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"error":"could not save claims.json: rename onto )")) << r.body;
}

}  // namespace
}  // namespace quorvane::api_routes
