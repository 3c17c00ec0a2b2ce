// The remote family's selectors and table helpers.
#include "cli/remote/select.h"

#include <gtest/gtest.h>

namespace quorvane::cli::remote {
namespace {

// Each case gives a text, a limit n and the expected result: text within the limit comes back
// unchanged, and longer text keeps n − 1 units plus one trailing marker, e.g. 23 'a' with n = 22
// give 21 'a' and the marker.
TEST(RemoteTable, EllipsizeCountsScalarValues) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  // The third case is six bytes long with n = 3 and still passes unchanged, so n counts encoded
  // characters rather than bytes.
  const std::vector<Case> cases = {
      {std::string(22, 'a'), 22, std::string(22, 'a')},
      {std::string(23, 'a'), 22, std::string(21, 'a') + "\xe2\x80\xa6"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\xe2\x80\xa6"},
      {"0123456789abcdef0123456789abcdef0123", 12, "0123456789a\xe2\x80\xa6"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ellipsize(c.text, c.n), c.want) << c.text;
  // pad_chars fills with spaces up to the width and counts the three-byte text as one, so two
  // spaces follow; text already wider is returned as is.
  EXPECT_EQ(pad_chars("\xe2\x9c\x93", 3), "\xe2\x9c\x93  ");
  EXPECT_EQ(pad_chars("abcd", 3), "abcd");
}

// Labels match without regard to letter case while ids must match exactly, so "prod" reaches
// eps[0] by its label and not eps[1] by its id.
TEST(RemoteSelect, LabelFoldsAsciiIdIsExact) {
  std::vector<model::RemoteEndpoint> eps(3);
  eps[0].id = "id-0";
  eps[0].label = "Prod";
  eps[1].id = "PROD";
  eps[1].label = "other";
  eps[2].id = "id-2";
  eps[2].label = "\xc3\xa9t\xc3\xa9";
  EXPECT_EQ(find_endpoint(eps, "prod")->id, "id-0");
  EXPECT_EQ(find_endpoint(eps, "OTHER")->id, "PROD");
  EXPECT_EQ(find_endpoint(eps, "id-2")->id, "id-2");
  EXPECT_EQ(find_endpoint(eps, "id-0")->id, "id-0");
  EXPECT_EQ(find_endpoint(eps, "ID-2").error().message, "no endpoint matched \"ID-2\"");
  EXPECT_EQ(find_endpoint(eps, "\xc3\x89T\xc3\x89").error().message, "no endpoint matched \"\xc3\x89T\xc3\x89\"")
      << "only A-Z fold";
  // Quotes and newlines in the key are escaped in the message, which keeps it on one line.
  EXPECT_EQ(find_endpoint(eps, "a\"b\n").error().message, "no endpoint matched \"a\\\"b\\n\"");
}

}  // namespace
}  // namespace quorvane::cli::remote
