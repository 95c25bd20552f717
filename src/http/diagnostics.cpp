/*
 * A process-wide atomic pointer holds the attached consumer. Each `Span` captures it once, at
 * construction, and reports only to that consumer until it closes, so attaching or detaching later
 * leaves open spans as they were. On an inactive span every call does nothing.
 */
#include "http/diagnostics.hpp"

#include <atomic>

namespace qv::http::diag {
namespace {
std::atomic<Consumer*> g_consumer{nullptr};
}

// The release store pairs with the acquire load in `attached`, so a span that sees a consumer also
// sees the writes made before it was attached.
void attach(Consumer* c) noexcept { g_consumer.store(c, std::memory_order_release); }
Consumer* attached() noexcept { return g_consumer.load(std::memory_order_acquire); }

Span::Span(std::string_view name, Level level, std::vector<Field> fields)
    : consumer_(attached()), name_(name), level_(level), fields_(std::move(fields)) {
  if (consumer_) consumer_->span_opened(*this);
}

// Replaces the value of the first field with that name, or appends a new field; an inactive span
// keeps nothing.
void Span::record(std::string_view field, std::string value) {
  if (!consumer_) return;
  for (auto& f : fields_) {
    if (f.name == field) {
      f.value = std::move(value);
      return;
    }
  }
  fields_.push_back(Field{std::string(field), std::move(value)});
}

void Span::event(Level level, std::string_view message) const noexcept {
  if (consumer_) consumer_->event(this, level, message);
}

// The exchange leaves the pointer null afterwards, so a second close, or the destructor after
// `close`, does nothing.
void Span::close() noexcept {
  if (Consumer* c = std::exchange(consumer_, nullptr)) {
    // The consumer sees the final field values; clear the pointer only afterwards so
    // `active()` stays true inside the callback.
    consumer_ = c;
    c->span_closed(*this);
    consumer_ = nullptr;
  }
}

// Returns the first field with that name, or null when there is none.
const std::optional<std::string>* Span::field(std::string_view name) const noexcept {
  for (const auto& f : fields_)
    if (f.name == name) return &f.value;
  return nullptr;
}

}  // namespace qv::http::diag
