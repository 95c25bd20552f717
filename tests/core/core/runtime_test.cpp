#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <atomic>
#include <utility>
#include <thread>

// Only what holds while the process runs; how the runtime stops at exit is not
// exercised here.
namespace qv::rt {
namespace {

TEST(Runtime, BuiltOnceAndSharedByEveryCaller) {
  auto first = try_runtime();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, &runtime());
  EXPECT_EQ(*try_runtime(), &runtime());
  EXPECT_FALSE(is_shut_down());
}

TEST(Runtime, PostedWorkRunsOnAWorkerThread) {
  EXPECT_FALSE(on_worker_thread());
  std::promise<std::pair<bool, std::thread::id>> where;
  auto result = where.get_future();
  boost::asio::post(executor(), [&where] { where.set_value({on_worker_thread(), std::this_thread::get_id()}); });
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [on_worker, id] = result.get();
  EXPECT_TRUE(on_worker);
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Runtime, ManyTasksAllRun) {
  constexpr int kTasks = 1000;
  std::atomic<int> ran{0};
  std::promise<void> all;
  auto done = all.get_future();
  for (int i = 0; i < kTasks; ++i)
    boost::asio::post(executor(), [&] {
      if (ran.fetch_add(1) + 1 == kTasks) all.set_value();
    });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ran.load(), kTasks);
}

}  // namespace
}  // namespace qv::rt
