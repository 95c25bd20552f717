#pragma once
// The HTTP client's span-and-event diagnostics hook. The module attaches no
// consumer, so by default a span costs one atomic load and records nothing; an
// embedding program (or a test) attaches one to see request spans and retry
// warnings.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http::diag {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
  std::string name;
  std::optional<std::string> value;  // empty until recorded
};

class Span;

class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void span_opened(const Span&) noexcept {}
  virtual void span_closed(const Span& span) noexcept = 0;
  // An event inside `parent` (null outside any span).
  virtual void event(const Span* parent, Level level, std::string_view message) noexcept = 0;
};

// Attaches `c` (null detaches). The consumer must outlive every span opened while
// it was attached.
void attach(Consumer* c) noexcept;
[[nodiscard]] Consumer* attached() noexcept;

// A span: a name, a level and named fields, open from construction to `close`
// (or destruction). Inactive, and free, when no consumer was attached at opening.
class Span {
 public:
  Span() = default;
  Span(std::string_view name, Level level, std::vector<Field> fields);
  Span(Span&& other) noexcept
      : consumer_(std::exchange(other.consumer_, nullptr)),
        name_(std::move(other.name_)),
        level_(other.level_),
        fields_(std::move(other.fields_)) {}
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  ~Span() { close(); }

  [[nodiscard]] bool active() const noexcept { return consumer_ != nullptr; }
  void record(std::string_view field, std::string value);
  void event(Level level, std::string_view message) const noexcept;
  void close() noexcept;

  [[nodiscard]] std::string_view name() const noexcept { return name_; }
  [[nodiscard]] Level level() const noexcept { return level_; }
  [[nodiscard]] const std::vector<Field>& fields() const noexcept { return fields_; }
  [[nodiscard]] const std::optional<std::string>* field(std::string_view name) const noexcept;

 private:
  Consumer* consumer_ = nullptr;
  std::string name_;
  Level level_ = Level::Info;
  std::vector<Field> fields_;
};

}  // namespace qv::http::diag
