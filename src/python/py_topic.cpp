// quillvane.Topic: the Python face of qv::ds::Topic. Converts arguments, calls the
// core, converts results; the parsing and arithmetic live in src/datasource.
#include "python/py_topic.hpp"

#include <chrono>

#include "core/strcat.hpp"

#include "datasource/topic_interval.hpp"
#include "python/binding.hpp"
#include "python/datetime_api.hpp"
#include "python/module.hpp"
#include "python/value_methods.hpp"

namespace qv::py {
namespace {

using qv::ds::Topic;
using qv::ds::TopicError;
using qv::ds::TopicParams;
using qv::ds::UtcInstant;
using qv::ds::UtcMillis;

// Cached type object, filled by lazy_type on the first topic_type call.
PyTypeObject* g_type = nullptr;

PyObject* make(PyTypeObject* type, Topic value) noexcept { return box_new<Topic>(type, std::move(value)); }

// Parse failures reach Python as the built-in Exception itself, carrying the
// fixed message: callers tell failures apart by text.
void raise_topic_error(TopicError e) noexcept { raise_exception(qv::ds::display(e)); }

// Shared by from_str: a parse failure raises its displayed text as a plain Exception and returns
// null.
PyObject* from_text(PyTypeObject* type, std::string_view text) {
  auto parsed = Topic::from_str(text);
  if (!parsed) {
    raise_topic_error(parsed.error());
    return nullptr;
  }
  return make(type, std::move(*parsed));
}

// ---- conversions -------------------------------------------------------------------

// A timezone-aware datetime whose tzinfo equals datetime.timezone.utc. The naive
// case is a TypeError (gets the argument prefix); another zone is a ValueError,
// which passes unchanged.
std::optional<UtcInstant> arg_utc_datetime(PyObject* obj, const char* name) noexcept {
  // The datetime C API must be loaded before any PyDateTime macro below is used.
  if (!ensure_datetime()) return std::nullopt;
  if (!PyDateTime_Check(obj)) {
    raise_conversion_error(obj, "PyDateTime");
    prefix_argument_error(name);
    return std::nullopt;
  }
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(obj);  // borrowed; None when naive
  if (tz == Py_None) {
    PyErr_SetString(PyExc_TypeError, "expected a datetime with non-None tzinfo");
    prefix_argument_error(name);
    return std::nullopt;
  }
  // The tzinfo is compared by equality, not identity. A comparison that itself raises keeps its
  // error and gets the argument prefix.
  const int utc = PyObject_RichCompareBool(tz, PyDateTime_TimeZone_UTC, Py_EQ);
  if (utc < 0) {
    prefix_argument_error(name);
    return std::nullopt;
  }
  if (utc == 0) {
    PyErr_SetString(PyExc_ValueError, "expected datetime.timezone.utc");
    return std::nullopt;
  }
  using namespace std::chrono;
  // The calendar fields become whole seconds since the epoch through chrono's day arithmetic; the
  // fold attribute is ignored.
  const year_month_day date{year(PyDateTime_GET_YEAR(obj)), month(static_cast<unsigned>(PyDateTime_GET_MONTH(obj))),
                            day(static_cast<unsigned>(PyDateTime_GET_DAY(obj)))};
  const sys_seconds secs = sys_days(date) + hours(PyDateTime_DATE_GET_HOUR(obj)) +
                           minutes(PyDateTime_DATE_GET_MINUTE(obj)) + seconds(PyDateTime_DATE_GET_SECOND(obj));
  // Microseconds become the nanosecond field: 250 µs is stored as 250000.
  return UtcInstant{secs.time_since_epoch().count(),
                    static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(obj)) * 1000u};
}

PyObject* to_utc_datetime(UtcMillis t) noexcept {
  if (!ensure_datetime()) return nullptr;
  using namespace std::chrono;
  // floor, not truncation, so instants before the epoch land on the previous day: one millisecond
  // before it becomes the prior day at 23:59:59.999.
  const sys_days d = floor<days>(t);
  const year_month_day date{d};
  const hh_mm_ss tod{t - d};
  // Subseconds are scaled by 1000 into the microsecond field, and the result always carries
  // timezone.utc.
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
      static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(tod.hours().count()),
      static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()),
      static_cast<int>(tod.subseconds().count()) * 1000, PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
}

PyObject* to_timedelta(std::chrono::seconds s) noexcept {
  if (!ensure_datetime()) return nullptr;
  const auto n = s.count();
  // Whole days plus the remaining seconds: 90061 s becomes 1 day and 3661 s, with zero
  // microseconds.
  return PyDelta_FromDSU(static_cast<int>(n / 86400), static_cast<int>(n % 86400), 0);
}

PyObject* closing_time_result(const std::expected<std::optional<UtcMillis>, qv::ds::ClosedTimeError>& r) noexcept {
  if (!r) {
    // Outside signed 64-bit nanoseconds: the caller broke the documented range.
    const std::string msg = qv::str_cat("expected success but got an error: ", qv::ds::display(r.error()));
    // Raised as a NativeFault rather than a ValueError, with the core's error text appended to the
    // fixed prefix.
    raise_native_fault(msg.c_str());
    return nullptr;
  }
  // No closed time to report: None.
  if (!r->has_value()) Py_RETURN_NONE;
  return to_utc_datetime(**r);
}

// ---- constructor and static methods -----------------------------------------------------

PyObject* topic_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard([&]() -> PyObject* {
    static constexpr std::array<const char*, 3> kNames{"provider", "endpoint", "query_params"};
    Bound<3> a;
    // All three arguments are required; query_params goes through arg_str_dict, the same as the
    // HTTP headers.
    if (!qv::py::bind("Topic", kNames, 3, args, kwargs, a)) return nullptr;
    auto provider = arg_str(a[0], "provider");
    if (!provider) return nullptr;
    auto endpoint = arg_str(a[1], "endpoint");
    if (!endpoint) return nullptr;
    auto params = arg_str_dict(a[2], "query_params");
    if (!params) return nullptr;

    // params starts empty and is filled with insert_or_assign, so if a key is repeated, the last
    // converted pair wins.
    Topic t{std::string(*provider), std::string(*endpoint), {}};
    for (auto& [k, v] : *params) t.params.insert_or_assign(std::move(k), std::move(v));
    return make(type, std::move(t));
  });
}

// The class argument is unused: the result is always of topic_type(), whichever class the call
// came through.
PyObject* topic_from_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames{"topic"};
    Bound<1> a;
    if (!qv::py::bind("from_str", kNames, 1, args, nargs, kwnames, a)) return nullptr;
    auto text = arg_str(a[0], "topic");
    if (!text) return nullptr;
    return from_text(topic_type(), *text);
  });
}

// ---- readers -----------------------------------------------------------------------------

const Topic& topic_of(PyObject* self) noexcept { return value_of<Topic>(self); }

PyObject* topic_provider(PyObject* self, PyObject*) noexcept { return to_str(topic_of(self).provider); }

PyObject* topic_endpoint(PyObject* self, PyObject*) noexcept { return to_str(topic_of(self).endpoint); }

// This reader and query_params_str build new strings in the core and run under guard; the plain
// field readers do not.
PyObject* topic_endpoint_with_query_params(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* { return to_str(topic_of(self).endpoint_with_query_params()); });
}

// A new dict on every call, so changing it never changes the Topic.
PyObject* topic_query_params(PyObject* self, PyObject*) noexcept { return to_str_dict(topic_of(self).params); }

PyObject* topic_query_params_str(PyObject* self, PyObject*) noexcept {
  return guard([&]() -> PyObject* { return to_str(topic_of(self).query_params_str()); });
}

// None when the core finds no interval for this topic; otherwise a timedelta built by
// to_timedelta.
PyObject* topic_interval(PyObject* self, PyObject*) noexcept {
  const auto iv = qv::ds::interval(topic_of(self));
  if (!iv) Py_RETURN_NONE;
  return to_timedelta(*iv);
}

PyObject* topic_last_closed_time_relative(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> kNames{"timestamp", "is_collect"};
    Bound<2> a;
    if (!qv::py::bind("last_closed_time_relative", kNames, 2, args, nargs, kwnames, a)) return nullptr;
    // timestamp must be an aware datetime in UTC; is_collect must be something arg_bool accepts.
    auto timestamp = arg_utc_datetime(a[0], "timestamp");
    if (!timestamp) return nullptr;
    auto is_collect = arg_bool(a[1], "is_collect");
    if (!is_collect) return nullptr;
    // The answer is None, a UTC datetime, or a NativeFault when the core reports its range error.
    return closing_time_result(qv::ds::last_closed_time_relative(topic_of(self), *timestamp, *is_collect));
  });
}

PyObject* topic_last_closed_time(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard([&]() -> PyObject* {
    static constexpr std::array<const char*, 1> kNames{"is_collect"};
    Bound<1> a;
    if (!qv::py::bind("last_closed_time", kNames, 1, args, nargs, kwnames, a)) return nullptr;
    auto is_collect = arg_bool(a[0], "is_collect");
    if (!is_collect) return nullptr;
    // Same as last_closed_time_relative but without a timestamp argument; the result goes through
    // closing_time_result in the same way.
    return closing_time_result(qv::ds::last_closed_time(topic_of(self), *is_collect));
  });
}

PyObject* topic_delay_ms(PyObject* self, PyObject*) noexcept {
  return PyLong_FromUnsignedLongLong(qv::ds::delay_ms(topic_of(self)));
}

PyObject* topic_is_block(PyObject* self, PyObject*) noexcept {
  return PyBool_FromLong(qv::ds::is_block(topic_of(self)) ? 1 : 0);
}

// ---- copying and pickling ----------------------------------------------------------------

struct TopicState {
  // The state for copying and pickling is the to_string text, and rebuilding parses it with
  // from_str, so a round trip needs to_string output that from_str accepts.
  static std::string text(const Topic& t) { return t.to_string(); }
  static std::optional<Topic> from_text(std::string_view text) {
    auto parsed = Topic::from_str(text);
    if (!parsed) {
      // A parse failure raises the same plain Exception as Topic.from_str.
      raise_topic_error(parsed.error());
      return std::nullopt;
    }
    return std::move(*parsed);
  }
  // Placeholder constructor arguments ("", "", {}) matching topic_new's three required parameters.
  static PyObject* new_args() noexcept {
    PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
    PyRef dict = PyRef::steal(PyDict_New());
    if (!empty || !dict) return nullptr;
    return PyTuple_Pack(3, empty.get(), empty.get(), dict.get());
  }
};

// ---- slots ---------------------------------------------------------------------------------

PyObject* topic_str(PyObject* self) noexcept {
  return guard([&]() -> PyObject* { return to_str(topic_of(self).to_string()); });
}

// repr uses debug_string, while str gives to_string, the form that from_str parses.
PyObject* topic_repr(PyObject* self) noexcept {
  return guard([&]() -> PyObject* { return to_str(topic_of(self).debug_string()); });
}

Py_hash_t topic_hash(PyObject* self) noexcept {
  // The core never yields -1 (CPython's error value).
  return guard_hash([&]() -> Py_hash_t { return static_cast<Py_hash_t>(topic_of(self).hash()); });
}

// Only == and != are supported; the lambda compares the two core Topics.
PyObject* topic_richcompare(PyObject* a, PyObject* b, int op) noexcept {
  return richcompare_eq_only(a, b, op, g_type, [](PyObject* x, PyObject* y) { return topic_of(x) == topic_of(y); });
}

// from_str carries METH_STATIC, so it is called on the class as Topic.from_str(text).
auto g_methods = with_copy_and_pickle<Topic, TopicState>(std::array{
    PyMethodDef{"from_str", fastcall<topic_from_str>(), kFast | METH_STATIC, "from_str(topic)\n--\n\n"},
    PyMethodDef{"provider", topic_provider, METH_NOARGS, "provider($self)\n--\n\n"},
    PyMethodDef{"endpoint", topic_endpoint, METH_NOARGS, "endpoint($self)\n--\n\n"},
    PyMethodDef{"endpoint_with_query_params", topic_endpoint_with_query_params, METH_NOARGS,
                "endpoint_with_query_params($self)\n--\n\n"},
    PyMethodDef{"query_params", topic_query_params, METH_NOARGS, "query_params($self)\n--\n\n"},
    PyMethodDef{"query_params_str", topic_query_params_str, METH_NOARGS, "query_params_str($self)\n--\n\n"},
    PyMethodDef{"interval", topic_interval, METH_NOARGS, "interval($self)\n--\n\n"},
    PyMethodDef{"last_closed_time_relative", fastcall<topic_last_closed_time_relative>(), kFast,
                "last_closed_time_relative($self, timestamp, is_collect)\n--\n\n"},
    PyMethodDef{"last_closed_time", fastcall<topic_last_closed_time>(), kFast,
                "last_closed_time($self, is_collect)\n--\n\n"},
    PyMethodDef{"delay_ms", topic_delay_ms, METH_NOARGS, "delay_ms($self)\n--\n\n"},
    PyMethodDef{"is_block", topic_is_block, METH_NOARGS, "is_block($self)\n--\n\n"},
});

// There is no tp_init: topic_new builds the whole value.
PyType_Slot g_slots[] = {{Py_tp_new, reinterpret_cast<void*>(topic_new)},
                         {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Topic>)},
                         {Py_tp_methods, g_methods.data()},
                         {Py_tp_str, reinterpret_cast<void*>(topic_str)},
                         {Py_tp_repr, reinterpret_cast<void*>(topic_repr)},
                         {Py_tp_hash, reinterpret_cast<void*>(topic_hash)},
                         {Py_tp_richcompare, reinterpret_cast<void*>(topic_richcompare)},
                         {Py_tp_doc, const_cast<char*>("Topic(provider, endpoint, query_params)\n--\n\n")},
                         {0, nullptr}};

// The dotted name makes `__module__` quillvane and the type's name Topic.
PyType_Spec g_spec = {"quillvane.Topic", sizeof(Boxed<Topic>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                      g_slots};

}  // namespace

PyTypeObject* topic_type() noexcept { return lazy_type(g_type, &g_spec); }

bool register_topic(PyObject* module) {
  // ensure_datetime runs first; if it fails, the type is not registered and false is returned.
  if (!ensure_datetime()) return false;
  return add_to_module(module, "Topic", reinterpret_cast<PyObject*>(topic_type()));
}

}  // namespace qv::py
