#include "core/log.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "allocation_counter.hpp"

namespace qv::log {
namespace {

using qv::test::AllocationCount;

struct Written {
  std::string target;
  Level level;
  std::string message;
  std::string file;
  int line;
};

// The process has one sink for good; every test shares it and clears it first.
class CountingSink final : public Sink {
 public:
  int max_level(std::string_view target) noexcept override {
    std::lock_guard lk(mu_);
    ++level_queries_;
    const auto it = levels_.find(std::string(target));
    return it == levels_.end() ? kOff : it->second;
  }
  void write(const Record& r) noexcept override {
    std::lock_guard lk(mu_);
    written_.push_back({std::string(r.target), r.level, std::string(r.message), r.file ? r.file : "", r.line});
  }

  void set_level(const std::string& target, int level) {
    std::lock_guard lk(mu_);
    levels_[target] = level;
  }
  std::vector<Written> written() {
    std::lock_guard lk(mu_);
    return written_;
  }
  int level_queries() {
    std::lock_guard lk(mu_);
    return level_queries_;
  }
  void clear() {
    {
      std::lock_guard lk(mu_);
      levels_.clear();
      written_.clear();
      level_queries_ = 0;
    }
    reset_levels();
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> levels_;
  std::vector<Written> written_;
  int level_queries_ = 0;
};

CountingSink& sink() {
  static CountingSink* const s = [] {
    auto* p = new CountingSink();  // installed for good, like the real sink
    EXPECT_TRUE(install(p).has_value());
    return p;
  }();
  s->clear();
  return *s;
}

constinit Target kTarget{"qv.test.log"};
constinit Target kOther{"qv.test.other"};

std::string counted_text(int& calls) {
  ++calls;
  return std::string(200, 'x');
}

TEST(Log, LevelsPassUpToTheTargetsLevel) {
  CountingSink& s = sink();
  s.set_level("qv.test.log", static_cast<int>(Level::Info));
  QV_ERROR(kTarget, "e");
  QV_WARN(kTarget, "w");
  QV_INFO(kTarget, "i");
  QV_DEBUG(kTarget, "d");
  QV_LOG(kTarget, Level::Trace, "t");
  const auto w = s.written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].level, Level::Error);
  EXPECT_EQ(w[1].level, Level::Warn);
  EXPECT_EQ(w[2].level, Level::Info);
  EXPECT_EQ(w[2].message, "i");
  EXPECT_EQ(w[2].target, "qv.test.log");
}

TEST(Log, EachTargetHasItsOwnLevel) {
  CountingSink& s = sink();
  s.set_level("qv.test.log", static_cast<int>(Level::Trace));
  // qv.test.other is unknown to the sink: off, even for errors.
  QV_ERROR(kOther, "dropped");
  QV_DEBUG(kTarget, "kept");
  const auto w = s.written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "kept");
  EXPECT_FALSE(kOther.enabled(Level::Error));
}

TEST(Log, ARecordCarriesItsPlaceAndItsPartsJoined) {
  CountingSink& s = sink();
  s.set_level("qv.test.log", static_cast<int>(Level::Info));
  const int line = __LINE__ + 1;
  QV_INFO(kTarget, "sent ", 42, " bytes to ", std::string("peer"), ' ', true);
  const auto w = s.written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "sent 42 bytes to peer true");
  EXPECT_EQ(w[0].file, __FILE__);
  EXPECT_EQ(w[0].line, line);
}

TEST(Log, AFilteredRecordIsNeitherBuiltNorAllocated) {
  CountingSink& s = sink();
  s.set_level("qv.test.log", static_cast<int>(Level::Warn));
  ASSERT_FALSE(kTarget.enabled(Level::Debug));  // the level is cached from here on
  int calls = 0;
  long filtered = 0;
  {
    AllocationCount count;
    for (int i = 0; i < 100; ++i) QV_DEBUG(kTarget, "value ", i, counted_text(calls));
    filtered = count.taken();
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(filtered, 0);
  EXPECT_TRUE(s.written().empty());

  // The same statement at a level that passes builds its text, so the counter can see it.
  long passed = 0;
  {
    AllocationCount count;
    QV_WARN(kTarget, "value ", 1, counted_text(calls));
    passed = count.taken();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_GT(passed, 0);
  ASSERT_EQ(s.written().size(), 1u);
}

TEST(Log, TheSinkIsAskedOncePerTargetUntilLevelsAreReset) {
  CountingSink& s = sink();
  s.set_level("qv.test.log", static_cast<int>(Level::Error));
  for (int i = 0; i < 1000; ++i) QV_DEBUG(kTarget, "x");
  EXPECT_EQ(s.level_queries(), 1);

  s.set_level("qv.test.log", static_cast<int>(Level::Debug));
  QV_DEBUG(kTarget, "still cached");
  EXPECT_TRUE(s.written().empty());
  reset_levels();
  QV_DEBUG(kTarget, "now passes");
  ASSERT_EQ(s.written().size(), 1u);
  EXPECT_EQ(s.written()[0].message, "now passes");
  EXPECT_EQ(s.level_queries(), 2);
}

TEST(Log, DynamicTargetsAskTheSinkEveryTime) {
  CountingSink& s = sink();
  s.set_level("aiohttp.client", static_cast<int>(Level::Warn));
  write_dynamic("aiohttp.client", Level::Info, "dropped");
  write_dynamic("aiohttp.client", Level::Warn, "kept");
  write_dynamic("elsewhere", Level::Error, "dropped");
  const auto w = s.written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].target, "aiohttp.client");
  EXPECT_EQ(w[0].message, "kept");
  EXPECT_EQ(w[0].file, "");
  EXPECT_EQ(w[0].line, 0);
  EXPECT_EQ(s.level_queries(), 3);
}

TEST(Log, ASecondSinkIsRefused) {
  CountingSink& s = sink();
  EXPECT_EQ(installed(), &s);
  CountingSink other;
  const auto r = install(&other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug, "SetLoggerError(())");
  EXPECT_EQ(installed(), &s);
}

}  // namespace
}  // namespace qv::log
