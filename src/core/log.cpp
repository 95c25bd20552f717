/*
 * Keeps the sink in one atomic pointer and a push-only, lock-free list of targets that have cached
 * a level. A target's first enabled() call runs refresh(), which links it and stores the sink's
 * level; reset_levels() walks the list to clear them.
 */
#include "core/log.hpp"

namespace qv::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
// Targets that have cached a level, so that installing a sink can forget them.
std::atomic<const Target*> g_targets{nullptr};
}  // namespace

int Target::refresh() const noexcept {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return kOff;  // not cached: a sink may come later
  // The exchange links each target once, however often it refreshes.
  if (!linked_.exchange(true)) {
    const Target* head = g_targets.load(std::memory_order_relaxed);
    do {
      // Push at the head; a failed exchange reloads head and retries.
      next_ = head;
    } while (!g_targets.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
  }
  int level = sink->max_level(name_);
  cached_.store(level, std::memory_order_relaxed);
  return level;
}

std::expected<void, SetLoggerError> install(Sink* sink) noexcept {
  Sink* expected = nullptr;
  // Only the first install succeeds; a later one leaves that sink in place.
  if (!g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) {
    return std::unexpected(SetLoggerError{"SetLoggerError(())"});
  }
  reset_levels();
  return {};
}

Sink* installed() noexcept { return g_sink.load(std::memory_order_acquire); }

void reset_levels() noexcept {
  for (const Target* t = g_targets.load(std::memory_order_acquire); t != nullptr; t = t->next_) {
    t->cached_.store(Target::kUnknown, std::memory_order_relaxed);
  }
}

void write(const Target& target, Level level, std::string_view message, const char* file, int line) noexcept {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) {
    sink->write(Record{target.name(), level, message, file, line});
  }
}

void write_dynamic(std::string_view target, Level level, std::string_view message) noexcept {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  // Nothing is cached here: every call asks the sink.
  if (sink == nullptr || static_cast<int>(level) > sink->max_level(target)) return;
  sink->write(Record{target, level, message, nullptr, 0});
}

}  // namespace qv::log
