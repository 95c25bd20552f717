// Forwards native log records to Python's `logging`.
//
// Loggers and their effective levels are cached per target on first use (with
// the interpreter lock, which also guards the cache), and the facade caches the
// resulting level per target, so a filtered record never reaches this file.
#include <string>
#include <unordered_map>

#include "core/log.hpp"
#include "python/binding.hpp"
#include "python/gil.hpp"
#include "python/module.hpp"

namespace qv::py {
namespace {

using qv::log::Level;

constexpr int kFilter = static_cast<int>(Level::Debug);  // trace never reaches Python

int python_level(Level l) noexcept {
  switch (l) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    case Level::Trace: return 5;
  }
  return 0;
}

class LogBridge final : public qv::log::Sink {
 public:
  explicit LogBridge(PyRef get_logger) : get_logger_(std::move(get_logger)) {}

  int max_level(std::string_view target) noexcept override {
    auto gil = WorkerGil::acquire();
    if (!gil) return qv::log::kOff;
    const Entry* e = lookup(target);
    if (e == nullptr) return qv::log::kOff;
    int best = qv::log::kOff;
    for (int l = 1; l <= kFilter; ++l) {
      if (python_level(static_cast<Level>(l)) >= e->effective) best = l;
    }
    return best;
  }

  void write(const qv::log::Record& r) noexcept override {
    if (static_cast<int>(r.level) > kFilter) return;
    auto gil = WorkerGil::acquire();
    if (!gil) return;
    // A failing handler must not leave an exception set on a thread that did not
    // expect one, nor disturb one that the calling thread already has.
    PyRef saved = fetch_exception();
    emit(r);
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    restore_exception(std::move(saved));
  }

 private:
  struct Entry {
    PyRef logger;
    PyRef name;
    int effective = 0;
  };

  static std::string logger_name(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target.compare(i, 2, "::") == 0) {
        out += '.';
        ++i;
      } else {
        out += target[i];
      }
    }
    return out;
  }

  // With the interpreter lock held.
  const Entry* lookup(std::string_view target) noexcept {
    try {
      std::string key(target);
      if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
      Entry e;
      const std::string name = logger_name(target);
      e.name = PyRef::steal(to_str(name));
      if (!e.name) return nullptr;
      e.logger = PyRef::steal(PyObject_CallOneArg(get_logger_.get(), e.name.get()));
      if (!e.logger) return nullptr;
      PyRef lvl = PyRef::steal(PyObject_CallMethod(e.logger.get(), "getEffectiveLevel", nullptr));
      if (!lvl) return nullptr;
      e.effective = static_cast<int>(PyLong_AsLong(lvl.get()));
      if (e.effective == -1 && PyErr_Occurred()) return nullptr;
      return &cache_.emplace(std::move(key), std::move(e)).first->second;
    } catch (...) {
      return nullptr;  // out of memory: drop the record
    }
  }

  void emit(const qv::log::Record& r) noexcept {
    const Entry* e = lookup(r.target);
    if (e == nullptr) return;
    const int level = python_level(r.level);
    if (level < e->effective) return;
    PyRef enabled = PyRef::steal(PyObject_CallMethod(e->logger.get(), "isEnabledFor", "i", level));
    if (!enabled) return;
    int on = PyObject_IsTrue(enabled.get());
    if (on <= 0) return;
    PyRef msg = PyRef::steal(to_str(r.message));
    PyRef file = r.file != nullptr ? PyRef::steal(PyUnicode_DecodeFSDefault(r.file)) : PyRef::borrow(Py_None);
    PyRef args = PyRef::steal(PyTuple_New(0));
    if (!msg || !file || !args) return;
    PyRef record = PyRef::steal(PyObject_CallMethod(e->logger.get(), "makeRecord", "OiOiOOO", e->name.get(), level,
                                                    file.get(), r.line, msg.get(), args.get(), Py_None));
    if (!record) return;
    PyRef done = PyRef::steal(PyObject_CallMethod(e->logger.get(), "handle", "O", record.get()));
  }

  PyRef get_logger_;
  std::unordered_map<std::string, Entry> cache_;
};

std::string pending_error_debug() {
  PyRef value = fetch_exception();
  PyRef r = PyRef::steal(value ? PyObject_Repr(value.get()) : nullptr);
  const char* s = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
  std::string out = s != nullptr ? s : "unknown error";
  PyErr_Clear();
  return out;
}

}  // namespace

bool install_log_bridge() noexcept {
  PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
  PyRef get_logger = logging ? PyRef::steal(PyObject_GetAttrString(logging.get(), "getLogger")) : PyRef();
  if (!get_logger) {
    const std::string why = pending_error_debug();
    raise_native_fault(("Failed to initialize python logging: " + why).c_str());
    return false;
  }
  // Lives for the rest of the process: workers may log until the very end.
  auto* bridge = new (std::nothrow) LogBridge(std::move(get_logger));
  if (bridge == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  if (auto r = qv::log::install(bridge); !r) {
    raise_native_fault(("Failed to install logger: " + r.error().debug).c_str());
    return false;  // the bridge is leaked: it may already be referenced nowhere, harmless
  }
  return true;
}

}  // namespace qv::py

// Test hook: installs a sink of its own before `quillvane` is imported, so the
// import's "Failed to install logger" path can be exercised for real (via ctypes).
extern "C" __attribute__((visibility("default"))) int quillvane_install_foreign_log_sink() {
  struct Silent final : qv::log::Sink {
    int max_level(std::string_view) noexcept override { return qv::log::kOff; }
    void write(const qv::log::Record&) noexcept override {}
  };
  static Silent* sink = new Silent();  // never destroyed: workers may still log at exit
  return qv::log::install(sink) ? 0 : -1;
}
