/*
 * Tests the check for the textual UUID form and the hash suffix built from an identifier.
 */
#include <gtest/gtest.h>

#include "lib/id_names.h"

namespace ql = quorvane::lib;

TEST(IdNames, UuidTextForm) {
  EXPECT_TRUE(ql::is_uuid_text("0b6d3c1e-1111-4222-8333-944455556666"));
  EXPECT_TRUE(ql::is_uuid_text("0B6D3C1E-1111-4222-8333-94445555666F"));
  // Underscores instead of hyphens, one hex digit too few, or a non-hex letter each fail; both
  // letter cases pass.
  EXPECT_FALSE(ql::is_uuid_text("0b6d3c1e_1111_4222_8333_944455556666"));
  EXPECT_FALSE(ql::is_uuid_text("0b6d3c1e-1111-4222-8333-94445555666"));
  EXPECT_FALSE(ql::is_uuid_text("0b6d3c1e-1111-4222-8333-94445555666g"));
  EXPECT_FALSE(ql::is_uuid_text(""));
}

TEST(IdNames, HashSuffixIsTheWholeIdsCrc) {
  EXPECT_EQ(ql::id_hash_suffix(""), "_00000000");
  EXPECT_EQ(ql::id_hash_suffix("a/b c.d"), "_0ede7dcb");
  // Ids that differ in one character must not share a suffix.
  EXPECT_NE(ql::id_hash_suffix("x.y"), ql::id_hash_suffix("x_y"));
}
