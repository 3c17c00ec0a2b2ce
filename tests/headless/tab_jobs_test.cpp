// The tab jobs' threads: a job runs on a thread of its own at the jobs'
// lower priority; a job whose thread cannot be made runs on its caller (the
// main loop), whose priority stays as it was.
#include "headless/tab_jobs.h"

#include "daemon_state/tab_holds.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <memory>
#include <string>
#include <thread>

namespace qh = quorvane::headless;

namespace {

int this_threads_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST(TabJobs, OnlyAJobsOwnThreadRunsAtTheJobsPriority) {
  struct Case {
    const char* what;
    bool thread_made;
  };
  const Case cases[] = {{"a thread of its own", true}, {"no thread can be made", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int caller_before = 0;
    int caller_after = 0;
    int job_nice = 0;
    bool ran_on_caller = false;
    std::size_t finished = 0;
    // The caller is a thread of the test's own: were its priority lowered,
    // the test runner's thread would keep its own.
    std::thread caller([&] {
      caller_before = this_threads_nice();
      const auto caller_id = std::this_thread::get_id();
      qh::JobThreadStarter starter;
      if (!c.thread_made) {
        starter = [](std::function<void()>) -> std::thread {
          throw std::system_error(EAGAIN, std::generic_category(), "no thread for the test");
        };
      }
      qh::TabJobs jobs(starter);
      jobs.start("tab", {}, [&](const std::atomic<bool>&) -> qh::TabStepFn {
        job_nice = this_threads_nice();
        ran_on_caller = std::this_thread::get_id() == caller_id;
        return [](std::vector<qh::Tab>&, std::size_t&, qh::RequestStepContext&) {};
      });
      (void)jobs.wait_done(std::chrono::seconds(60));
      finished = jobs.take_done().size();
      caller_after = this_threads_nice();
    });
    caller.join();
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(ran_on_caller, !c.thread_made);
    EXPECT_EQ(caller_after, caller_before);
    if (!c.thread_made) {
      EXPECT_EQ(job_nice, caller_before);
    } else if (caller_before <= qh::kJobNice) {
      EXPECT_EQ(job_nice, qh::kJobNice);
    }
  }
}

}  // namespace

namespace {

qh::DeferredChange typed(const std::shared_ptr<quorvane::daemon_state::TabHolds>& holds, std::string_view text) {
  auto input = std::make_shared<quorvane::daemon_state::InputRequest>();
  input->tab_id = "t";
  input->bytes.assign(text.begin(), text.end());
  input->hold = *holds->take("t", text.size());
  return qh::DeferredChange{{}, [](std::vector<qh::Tab>&, std::size_t&, qh::RequestStepContext&) {}, input};
}

}  // namespace

// A tab busy for long gathers what is typed meanwhile in one entry, its
// bytes in order and held whole until that entry is gone; any other change
// in between keeps its place.
TEST(TabJobs, TypedInputBehindAJobJoinsTheInputRightBeforeIt) {
  auto holds = std::make_shared<quorvane::daemon_state::TabHolds>(100);
  qh::TabJobs jobs;
  jobs.defer("t", typed(holds, "ab"));
  jobs.defer("t", typed(holds, "c"));
  jobs.defer("t", typed(holds, "d"));
  jobs.defer("t", qh::DeferredChange{{}, [](std::vector<qh::Tab>&, std::size_t&, qh::RequestStepContext&) {}, {}});
  jobs.defer("t", typed(holds, "e"));
  EXPECT_EQ(holds->held("t"), 5u);

  std::optional<qh::DeferredChange> first = jobs.next_deferred("t");
  ASSERT_TRUE(first && first->input);
  EXPECT_EQ(std::string(first->input->bytes.begin(), first->input->bytes.end()), "abcd");
  std::optional<qh::DeferredChange> between = jobs.next_deferred("t");
  ASSERT_TRUE(between);
  EXPECT_FALSE(between->input);
  std::optional<qh::DeferredChange> last = jobs.next_deferred("t");
  ASSERT_TRUE(last && last->input);
  EXPECT_EQ(std::string(last->input->bytes.begin(), last->input->bytes.end()), "e");
  EXPECT_FALSE(jobs.next_deferred("t"));

  first.reset();
  EXPECT_EQ(holds->held("t"), 1u);
  last.reset();
  EXPECT_EQ(holds->held("t"), 0u);
}

namespace {

qh::DeferredChange rebuild() {
  return qh::DeferredChange{{}, [](std::vector<qh::Tab>&, std::size_t&, qh::RequestStepContext&) {}, {}, true};
}

std::string text_of(const std::optional<qh::DeferredChange>& change) {
  if (!change || !change->input) return change ? "<change>" : "<none>";
  return std::string(change->input->bytes.begin(), change->input->bytes.end());
}

}  // namespace

// Typed input right in front of a rebuild is handed out only behind it, in
// front of what was typed after it, held whole meanwhile: the shell it would
// reach first is the one that rebuild ends at once.
TEST(TabJobs, TypedInputRightBeforeARebuildGoesBehindIt) {
  auto holds = std::make_shared<quorvane::daemon_state::TabHolds>(100);
  qh::TabJobs jobs;
  jobs.defer("t", typed(holds, "ab"));
  jobs.defer("t", rebuild());
  jobs.defer("t", rebuild());
  jobs.defer("t", typed(holds, "cd"));
  jobs.defer("t", rebuild());
  EXPECT_EQ(holds->held("t"), 4u);

  std::vector<std::string> order;
  while (std::optional<qh::DeferredChange> next = jobs.next_deferred("t")) {
    order.push_back(next->rebuild ? "rebuild" : text_of(next));
    EXPECT_EQ(holds->held("t"), 4u);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"rebuild", "rebuild", "rebuild", "abcd"}));
  EXPECT_EQ(holds->held("t"), 0u);
}
