// The requests a listener is answering, as a graceful stop waits for them.
#include "api_http/answers_in_flight.h"

#include <gtest/gtest.h>

namespace quorvane::api_http {
namespace {

TEST(AnswersInFlight, TheStopHearsOnceTheAnswersHeldThenAreOut) {
  AnswersInFlight answers;
  AnswersInFlight::Hold first = answers.begin();
  AnswersInFlight::Hold second = answers.begin();
  EXPECT_EQ(answers.held(), 2u);
  int heard = 0;
  answers.stop([&heard] { ++heard; });
  EXPECT_TRUE(answers.stopping());
  // A request that begins after the stop is waited for too: its (stopping)
  // answer is written before the connections are cut.
  AnswersInFlight::Hold late = answers.begin();
  EXPECT_TRUE(late.held());
  EXPECT_EQ(answers.held(), 3u);
  late.release();

  first.release();
  first.release();  // once only
  EXPECT_EQ(heard, 0);
  // A hold moved on is still one answer.
  AnswersInFlight::Hold moved = std::move(second);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(answers.held(), 1u);
  { AnswersInFlight::Hold gone = std::move(moved); }
  EXPECT_EQ(answers.held(), 0u);
  EXPECT_EQ(heard, 1);
}

TEST(AnswersInFlight, AStopWithNothingHeldHearsAtOnce) {
  AnswersInFlight answers;
  { AnswersInFlight::Hold done = answers.begin(); }
  int heard = 0;
  answers.stop([&heard] { ++heard; });
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace quorvane::api_http
