// Runs a client command body with its standard output and error captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quorvane::cli::testing {

struct Captured {
  int code = -1;
  std::string out;
  std::string err;
};

inline Captured capture(const std::function<int()>& body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Captured c;
  c.code = body();
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

}  // namespace quorvane::cli::testing
