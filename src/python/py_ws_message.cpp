/*
 * Builds the Python classes Message, its five variants and Request, and converts them to and from
 * the protocol messages of the connection core. Each variant instance boxes one MessageValue whose
 * kind matches its class. Constructors parse arguments into that value, getters read fields back,
 * and repr and str render it by converting to the protocol form first. The base and all five
 * variants are built together on first need and stored in globals, so every caller must handle
 * nullptr if that build fails. message_to_protocol and message_from_protocol cross between the two
 * worlds, and request_arg hands out a copy of a boxed RequestValue.
 */
#include "python/py_ws_message.hpp"

#include <array>
#include <cstdint>

#include "python/binding.hpp"

namespace qv::py {
namespace {

namespace ws = qv::ws;

// The enumerator order is the index into g_variant, g_variant_specs and kVariantAttr: Ping is 0
// and Text is 4. Close is 2, which is the index build_message_types tests to give it two match
// fields.
enum class Kind { Ping, Pong, Close, Binary, Text };

// One layout for every variant: the variant's class says which fields count.
struct MessageValue {
  Kind kind;
  std::string payload;  // bytes, or UTF-8 text for Text
  // Only Close uses code and reason; the other kinds leave both empty.
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
};

// These stay null until build_message_types succeeds, and then g_message and all five g_variant
// entries are set together.
PyTypeObject* g_message = nullptr;
PyTypeObject* g_variant[5] = {};
PyTypeObject* g_request = nullptr;

// A Close keeps a frame only when both code and reason are set. For example,
// Message_Close(code=1000) with no reason maps to a Close with no frame.
ws::ProtocolMessage to_protocol(const MessageValue& v) {
  switch (v.kind) {
    case Kind::Ping: return ws::Ping{v.payload};
    case Kind::Pong: return ws::Pong{v.payload};
    case Kind::Binary: return ws::Binary{v.payload};
    case Kind::Text: return ws::Text{v.payload};
    case Kind::Close:
      if (v.code && v.reason) return ws::Close{ws::CloseFrame{*v.code, *v.reason}};
      return ws::Close{};
  }
  // This fallback handles a kind outside the five enumerators, so every path returns a value.
  return ws::Close{};
}

// ---- argument conversions ------------------------------------------------------------

std::optional<std::string> byte_sequence(PyObject* obj, const char* name) noexcept {
  // bytes and bytearray are copied straight from their buffers.
  if (PyBytes_Check(obj)) return std::string(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  if (PyByteArray_Check(obj))
    return std::string(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
  // str is a sequence too, but it is rejected up front because its items are not ints.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a byte sequence");
    prefix_argument_error(name);
    return std::nullopt;
  }
  if (!PySequence_Check(obj)) {
    raise_conversion_error(obj, "Sequence");
    prefix_argument_error(name);
    return std::nullopt;
  }
  // PySequence_Fast yields a list or tuple for indexed access; if it fails, its exception is left
  // set.
  PyRef seq = PyRef::steal(PySequence_Fast(obj, ""));
  if (!seq) {
    prefix_argument_error(name);
    return std::nullopt;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyLong_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Py_TYPE(item)->tp_name);
      prefix_argument_error(name);
      return std::nullopt;
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(item, &overflow);
    // A failed conversion keeps its own exception, without the argument prefix.
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    // Each item must fit a byte. For [72, 256], 72 is appended and 256 raises OverflowError, again
    // with no argument prefix.
    if (overflow != 0 || v < 0 || v > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return std::nullopt;
    }
    // Going through unsigned char keeps the 0..255 bit pattern whether or not char is signed.
    out.push_back(static_cast<char>(static_cast<unsigned char>(v)));
  }
  return out;
}

// None -> nothing; otherwise an int in 0..65535.
bool optional_code(PyObject* obj, std::optional<std::uint16_t>& out) noexcept {
  // An omitted argument arrives as nullptr and, like None, leaves out unset.
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Py_TYPE(obj)->tp_name);
    prefix_argument_error("code");
    return false;
  }
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  // For example, 1000 is stored, while -1 or 70000 raise OverflowError.
  if (overflow != 0 || v < 0 || v > 65535) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

// When the variant is not built yet, ws_message_type builds all of them, and g_variant is then
// read again. A failed build returns nullptr.
PyObject* make(Kind kind, MessageValue&& v) noexcept {
  PyTypeObject* type = g_variant[static_cast<int>(kind)];
  if (type == nullptr && ws_message_type() == nullptr) return nullptr;
  type = g_variant[static_cast<int>(kind)];
  return box_new<MessageValue>(type, std::move(v));
}

// ---- constructors ----------------------------------------------------------------------

PyObject* bytes_variant_new(Kind kind, const char* fname, std::size_t required, PyObject* args,
                            PyObject* kwargs) noexcept {
  // Ping and Pong pass required 0, so the payload may be left out and defaults to empty. Binary
  // passes 1.
  static constexpr std::array<const char*, 1> kNames{"payload"};
  Bound<1> a;
  if (!qv::py::bind(fname, kNames, required, args, kwargs, a)) return nullptr;
  // Code and reason stay empty for byte variants.
  MessageValue v{kind, {}, {}, {}};
  if (a[0] != nullptr) {
    auto bytes = byte_sequence(a[0], "payload");
    if (!bytes) return nullptr;
    v.payload = std::move(*bytes);
  }
  return make(kind, std::move(v));
}

PyObject* ping_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return bytes_variant_new(Kind::Ping, "Message_Ping", 0, args, kwargs);
}
PyObject* pong_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return bytes_variant_new(Kind::Pong, "Message_Pong", 0, args, kwargs);
}
PyObject* binary_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return bytes_variant_new(Kind::Binary, "Message_Binary", 1, args, kwargs);
}

PyObject* text_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr std::array<const char*, 1> kNames{"payload"};
  Bound<1> a;
  if (!qv::py::bind("Message_Text", kNames, 1, args, kwargs, a)) return nullptr;
  // Text stores the str's text as is; get_text turns it back into a str.
  auto text = arg_str(a[0], "payload");
  if (!text) return nullptr;
  return make(Kind::Text, MessageValue{Kind::Text, std::string(*text), {}, {}});
}

PyObject* close_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr std::array<const char*, 2> kNames{"code", "reason"};
  Bound<2> a;
  if (!qv::py::bind("Message_Close", kNames, 0, args, kwargs, a)) return nullptr;
  MessageValue v{Kind::Close, {}, {}, {}};
  // Code and reason are optional independently of each other. Both must be present for to_protocol
  // to keep a frame.
  if (!optional_code(a[0], v.code)) return nullptr;
  if (a[1] != nullptr && a[1] != Py_None) {
    auto r = arg_str(a[1], "reason");
    if (!r) return nullptr;
    v.reason = std::string(*r);
  }
  return make(Kind::Close, std::move(v));
}

// ---- attributes and rendering -------------------------------------------------------------

PyObject* get_bytes(PyObject* self, void*) noexcept {
  const auto& v = value_of<MessageValue>(self);
  // Each read builds a new bytes object from the stored payload.
  return PyBytes_FromStringAndSize(v.payload.data(), static_cast<Py_ssize_t>(v.payload.size()));
}
PyObject* get_text(PyObject* self, void*) noexcept { return to_str(value_of<MessageValue>(self).payload); }
PyObject* get_code(PyObject* self, void*) noexcept {
  const auto& v = value_of<MessageValue>(self);
  if (!v.code) Py_RETURN_NONE;
  return PyLong_FromLong(*v.code);
}
PyObject* get_reason(PyObject* self, void*) noexcept {
  const auto& v = value_of<MessageValue>(self);
  if (!v.reason) Py_RETURN_NONE;
  return to_str(*v.reason);
}

// repr and str share this method. The stored value is first converted to the protocol form, and
// the core's renderer produces the text.
PyObject* message_repr(PyObject* self) noexcept {
  return guard([&]() -> PyObject* {
    const std::string text = ws::render(to_protocol(value_of<MessageValue>(self)));
    return to_str(text);
  });
}

// Ping, Pong and Binary share a bytes payload attribute, Text exposes it as str, and Close exposes
// code and reason. No setters are given, so the attributes are read-only. Each table ends with a
// null sentinel.
PyGetSetDef g_bytes_getset[] = {{"payload", get_bytes, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef g_text_getset[] = {{"payload", get_text, nullptr, nullptr, nullptr},
                               {nullptr, nullptr, nullptr, nullptr, nullptr}};
PyGetSetDef g_close_getset[] = {{"code", get_code, nullptr, nullptr, nullptr},
                                {"reason", get_reason, nullptr, nullptr, nullptr},
                                {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The variants differ only in constructor, attributes and doc. The "--" line in each doc marks the
// text signature that Python shows for the constructor.
#define QV_VARIANT_SLOTS(NAME, NEW, GETSET, DOC)                                             \
  PyType_Slot NAME[] = {{Py_tp_new, reinterpret_cast<void*>(NEW)},                           \
                        {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<MessageValue>)}, \
                        {Py_tp_getset, GETSET},                                              \
                        {Py_tp_repr, reinterpret_cast<void*>(message_repr)},                 \
                        {Py_tp_str, reinterpret_cast<void*>(message_repr)},                  \
                        {Py_tp_doc, const_cast<char*>(DOC)},                                 \
                        {0, nullptr}}

QV_VARIANT_SLOTS(g_ping_slots, ping_new, g_bytes_getset, "Message_Ping(payload=...)\n--\n\n");
QV_VARIANT_SLOTS(g_pong_slots, pong_new, g_bytes_getset, "Message_Pong(payload=...)\n--\n\n");
QV_VARIANT_SLOTS(g_close_slots, close_new, g_close_getset, "Message_Close(code=None, reason=None)\n--\n\n");
QV_VARIANT_SLOTS(g_binary_slots, binary_new, g_bytes_getset, "Message_Binary(payload)\n--\n\n");
QV_VARIANT_SLOTS(g_text_slots, text_new, g_text_getset, "Message_Text(payload)\n--\n\n");
#undef QV_VARIANT_SLOTS

// Immutable types reject attribute assignment from Python, so __match_args__ and the variant
// attributes go through set_class_attr.
constexpr unsigned kVariantFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
// The entries must follow Kind's order, because build_message_types stores variant i in
// g_variant[i].
PyType_Spec g_variant_specs[5] = {
    {"Message_Ping", sizeof(Boxed<MessageValue>), 0, kVariantFlags, g_ping_slots},
    {"Message_Pong", sizeof(Boxed<MessageValue>), 0, kVariantFlags, g_pong_slots},
    {"Message_Close", sizeof(Boxed<MessageValue>), 0, kVariantFlags, g_close_slots},
    {"Message_Binary", sizeof(Boxed<MessageValue>), 0, kVariantFlags, g_binary_slots},
    {"Message_Text", sizeof(Boxed<MessageValue>), 0, kVariantFlags, g_text_slots},
};
// These are the names under which the variants hang off the base, for example Message.Close.
constexpr const char* kVariantAttr[5] = {"Ping", "Pong", "Close", "Binary", "Text"};

PyType_Slot g_message_slots[] = {{0, nullptr}};
// The base carries no data and cannot be instantiated. BASETYPE is set only so that the five
// variants can derive from it.
PyType_Spec g_message_spec = {
    "Message", sizeof(PyObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_message_slots};

// Class attributes of types that are immutable from Python: set through the type's
// dict before anyone has looked at it.
bool set_class_attr(PyTypeObject* type, const char* name, PyObject* value) noexcept {
  if (PyDict_SetItemString(type->tp_dict, name, value) != 0) return false;
  // Writing tp_dict directly bypasses the type's attribute cache, so it is invalidated here.
  PyType_Modified(type);
  return true;
}

// The module these classes are reached through (their full names stay bare).
constexpr const char* kModule = "quillvane.websocket";

bool build_message_types() noexcept {
  PyRef base = PyRef::steal(reinterpret_cast<PyObject*>(make_type(&g_message_spec, nullptr, kModule)));
  if (!base) return false;
  PyRef variants[5];
  for (int i = 0; i < 5; ++i) {
    // Each variant is created with the base as its parent, so an isinstance check against Message
    // holds for all five.
    variants[i] = PyRef::steal(reinterpret_cast<PyObject*>(make_type(&g_variant_specs[i], base.get(), kModule)));
    if (!variants[i]) return false;
    // __match_args__ lets class patterns bind positionally: Close (index 2) binds code and reason,
    // and the others bind payload.
    PyRef args = PyRef::steal(i == 2 ? Py_BuildValue("(ss)", "code", "reason") : Py_BuildValue("(s)", "payload"));
    if (!args || !set_class_attr(reinterpret_cast<PyTypeObject*>(variants[i].get()), "__match_args__", args.get()))
      return false;
  }
  // The variants are attached to the base only after all five exist.
  for (int i = 0; i < 5; ++i)
    if (!set_class_attr(reinterpret_cast<PyTypeObject*>(base.get()), kVariantAttr[i], variants[i].get())) return false;
  // The globals are filled only once every step has succeeded. On an earlier failure the PyRefs
  // drop the partial types, the globals stay null, and the next call tries again.
  for (int i = 0; i < 5; ++i) g_variant[i] = reinterpret_cast<PyTypeObject*>(variants[i].release());
  g_message = reinterpret_cast<PyTypeObject*>(base.release());
  return true;
}

// ---- Request ---------------------------------------------------------------------------------

PyObject* request_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr std::array<const char*, 2> kNames{"url", "headers"};
  Bound<2> a;
  // url is required and headers is optional.
  if (!qv::py::bind("Request", kNames, 1, args, kwargs, a)) return nullptr;
  return guard([&]() -> PyObject* {
    auto url = arg_str(a[0], "url");
    if (!url) return nullptr;
    RequestValue v;
    // The URL is validated by the core before it is stored, and a rejection is raised as that
    // error.
    if (auto ok = ws::check_uri(*url); !ok) {
      raise_exception(ok.error());
      return nullptr;
    }
    v.uri = std::string(*url);
    if (a[1] != nullptr && a[1] != Py_None) {
      auto headers = arg_str_dict(a[1], "headers");
      if (!headers) return nullptr;
      v.headers = std::move(*headers);
    }
    return box_new<RequestValue>(type, std::move(v));
  });
}

PyType_Slot g_request_slots[] = {{Py_tp_new, reinterpret_cast<void*>(request_new)},
                                 {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<RequestValue>)},
                                 {Py_tp_doc, const_cast<char*>("Request(url, headers=None)\n--\n\n")},
                                 {0, nullptr}};
PyType_Spec g_request_spec = {"Request", sizeof(Boxed<RequestValue>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                              g_request_slots};

}  // namespace

PyTypeObject* ws_message_type() noexcept {
  // The first successful call builds the types, and later calls return the cached base.
  if (g_message == nullptr && !build_message_types()) return nullptr;
  return g_message;
}

PyTypeObject* ws_request_type() noexcept { return lazy_type(g_request, &g_request_spec, nullptr, kModule); }

std::optional<ws::ProtocolMessage> message_to_protocol(PyObject* obj, const char* name) noexcept {
  // Building the types first ensures g_variant is filled before the check.
  PyTypeObject* base = ws_message_type();
  if (base == nullptr) return std::nullopt;
  bool is_variant = false;
  // Membership is tested against the five variants because the base itself cannot be instantiated.
  for (PyTypeObject* t : g_variant) is_variant |= PyObject_TypeCheck(obj, t) != 0;
  if (!is_variant) {
    raise_conversion_error(obj, "Message");
    prefix_argument_error(name);
    return std::nullopt;
  }
  // This function is noexcept, so a C++ exception from the conversion's string copies becomes a
  // Python fault instead of escaping.
  try {
    return to_protocol(value_of<MessageValue>(obj));
  } catch (...) {
    raise_current_exception_as_fault();
    return std::nullopt;
  }
}

PyObject* message_from_protocol(ws::ProtocolMessage&& m) {
  struct V {
    // Each alternative moves its payload into a new instance of the matching variant.
    PyObject* operator()(ws::Text&& t) const { return make(Kind::Text, {Kind::Text, std::move(t.payload), {}, {}}); }
    PyObject* operator()(ws::Binary&& b) const {
      return make(Kind::Binary, {Kind::Binary, std::move(b.payload), {}, {}});
    }
    PyObject* operator()(ws::Ping&& p) const { return make(Kind::Ping, {Kind::Ping, std::move(p.payload), {}, {}}); }
    PyObject* operator()(ws::Pong&& p) const { return make(Kind::Pong, {Kind::Pong, std::move(p.payload), {}, {}}); }
    // A Close without a frame becomes a Message_Close with code and reason both None.
    PyObject* operator()(ws::Close&& c) const {
      MessageValue v{Kind::Close, {}, {}, {}};
      if (c.frame) {
        v.code = c.frame->code;
        v.reason = std::move(c.frame->reason);
      }
      return make(Kind::Close, std::move(v));
    }
    PyObject* operator()(ws::Frame&&) const { qv::fault("internal error: entered unreachable code"); }
  };
  return std::visit(V{}, std::move(m));
}

std::optional<RequestValue> request_arg(PyObject* obj, const char* name) noexcept {
  PyTypeObject* type = ws_request_type();
  if (type == nullptr) return std::nullopt;
  if (!PyObject_TypeCheck(obj, type)) {
    raise_conversion_error(obj, "Request");
    prefix_argument_error(name);
    return std::nullopt;
  }
  // The returned value is a copy of the boxed Request.
  try {
    return value_of<RequestValue>(obj);
  } catch (...) {
    raise_current_exception_as_fault();
    return std::nullopt;
  }
}

}  // namespace qv::py
