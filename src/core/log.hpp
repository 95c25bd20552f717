#pragma once
// The log facade. Native code writes records with a target and a level; one
// process-wide sink (the Python log bridge, or a test's sink) receives them.
//
// A record that its target's level filters out costs one relaxed atomic load:
// the message is only built after `enabled` said yes, so a dropped Debug line on
// the per-message path never allocates, formats or takes the interpreter lock.
#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "core/strcat.hpp"

namespace qv::log {

// Ordered from least to most verbose; 0 means "nothing passes".
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };
inline constexpr int kOff = 0;

struct Record {
  std::string_view target;
  Level level;
  std::string_view message;
  const char* file;  // may be null
  int line;          // 0 when unknown
};

class Sink {
 public:
  virtual ~Sink() = default;
  // The most verbose level that the sink wants for `target`, or kOff. Called
  // once per target and cached by the facade.
  virtual int max_level(std::string_view target) noexcept = 0;
  virtual void write(const Record& record) noexcept = 0;
};

// A named log target with its cached level. Declare them as constinit globals.
class Target {
 public:
  constexpr explicit Target(std::string_view name) noexcept : name_(name) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  [[nodiscard]] bool enabled(Level level) const noexcept {
    int cached = cached_.load(std::memory_order_relaxed);
    if (cached == kUnknown) [[unlikely]]
      cached = refresh();
    return static_cast<int>(level) <= cached;
  }
  [[nodiscard]] std::string_view name() const noexcept { return name_; }

 private:
  friend void reset_levels() noexcept;
  static constexpr int kUnknown = -1;
  int refresh() const noexcept;

  std::string_view name_;
  mutable std::atomic<int> cached_{kUnknown};
  mutable std::atomic<bool> linked_{false};
  mutable const Target* next_ = nullptr;
};

struct SetLoggerError {
  std::string debug;  // "SetLoggerError(...)": the error's debug text
};

// Installs the process-wide sink; fails when one is already installed. The sink
// is never uninstalled and must outlive every thread that logs.
std::expected<void, SetLoggerError> install(Sink* sink) noexcept;
[[nodiscard]] Sink* installed() noexcept;

// Forgets every cached target level (tests that swap levels use it).
void reset_levels() noexcept;

void write(const Target& target, Level level, std::string_view message, const char* file, int line) noexcept;
// For targets known only at run time (a library's own name); slower, no caching.
void write_dynamic(std::string_view target, Level level, std::string_view message) noexcept;

}  // namespace qv::log

#define QV_LOG(target, level, ...)                                                         \
  do {                                                                                     \
    if ((target).enabled(level)) [[unlikely]]                                              \
      ::qv::log::write((target), (level), ::qv::str_cat(__VA_ARGS__), __FILE__, __LINE__); \
  } while (0)
#define QV_ERROR(target, ...) QV_LOG(target, ::qv::log::Level::Error, __VA_ARGS__)
#define QV_WARN(target, ...) QV_LOG(target, ::qv::log::Level::Warn, __VA_ARGS__)
#define QV_INFO(target, ...) QV_LOG(target, ::qv::log::Level::Info, __VA_ARGS__)
#define QV_DEBUG(target, ...) QV_LOG(target, ::qv::log::Level::Debug, __VA_ARGS__)
