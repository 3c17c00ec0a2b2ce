// Runs the main loop's part of the tab jobs (tab_jobs.h) in a test: passes
// over the finished jobs until none is in flight and no change waits behind
// one, bounded generously.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "headless/request_step.h"

namespace quorvane::headless::testing {

inline constexpr std::chrono::seconds kJobsBound{60};

inline void run_tab_jobs(std::vector<Tab>& tabs, std::size_t& active, RequestStepContext& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + kJobsBound;
  while (!ctx.jobs->idle()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the tab jobs did not finish";
      return;
    }
    (void)ctx.jobs->wait_done(std::chrono::milliseconds(50));
    (void)finish_tab_jobs(tabs, active, ctx);
  }
}

}  // namespace quorvane::headless::testing
