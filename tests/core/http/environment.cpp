// Stops the runtime before the process exits: a task finishing on a worker after
// main() returned would free TLS objects while OpenSSL is being torn down.
#include <gtest/gtest.h>

#include <chrono>

#include "core/runtime.hpp"

namespace {

class StopRuntime : public ::testing::Environment {
 public:
  void TearDown() override { qv::rt::shutdown(std::chrono::seconds(10)); }
};

[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new StopRuntime);

}  // namespace
