/*
 * Exposes the native HTTP client to Python as `Client` and its captured answers as `Response`. A
 * Client object boxes an optional HttpClient. `request` converts its arguments on the caller's
 * thread, takes the running task's context, and spawns `request_task` on the native runtime; once
 * the awaitable succeeds, `make_response` boxes the resulting Response. `aclose` empties the box,
 * so later requests get a future that has already failed with "Client is closed". Requests already
 * spawned keep their own HttpClient, since `request_task` takes it by value. Both type objects are
 * created on first use through `lazy_type` and cached in the globals below.
 */
#include "python/py_http.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "core/ascii.hpp"
#include "http/capture.hpp"
#include "http/client.hpp"
#include "python/binding.hpp"
#include "python/bridge.hpp"
#include "python/module.hpp"
#include "text/url.hpp"

namespace qv::py {
namespace {

namespace asio = boost::asio;
using http::HttpClient;
using http::Response;

// Filled by lazy_type on the first accessor call; make_response and register_http both go through
// the accessors.
PyTypeObject* g_client = nullptr;
PyTypeObject* g_response = nullptr;

// ---- the native task ---------------------------------------------------------------------------

// Method and URL are checked here rather than at call time: their failures belong
// to the awaitable, like every other failure of the request.
asio::awaitable<Outcome<Response>> request_task(HttpClient client, std::string method, std::string url,
                                                std::optional<http::HeaderList> headers,
                                                std::optional<std::string> body) {
  // A method that is_token rejects fails the awaitable with a fixed message, before the URL is
  // parsed or any network work starts.
  if (!ascii::is_token(method)) co_return std::unexpected(std::string("invalid HTTP method"));
  auto parsed = text::parse_url(url);
  // An unparsable URL fails with the parser's displayed error text.
  if (!parsed) co_return std::unexpected(std::string(text::display(parsed.error())));
  auto call = client.request(std::move(method), std::move(*parsed), std::move(headers), std::move(body));
  auto answer = co_await std::move(call);
  // Transport failures and capture failures both become a TaskError carrying a message and a note,
  // so Python sees the same shape for either.
  if (!answer) co_return std::unexpected(TaskError(std::move(answer.error().message), std::move(answer.error().note)));
  auto record = http::capture(std::move(*answer));
  if (!record) co_return std::unexpected(TaskError(std::move(record.error().message), std::move(record.error().note)));
  co_return std::move(*record);
}

// Applied to a successful outcome: moves the captured record into a new Response object.
PyObject* make_response(Response&& r) noexcept { return box_new<Response>(http_response_type(), std::move(r)); }

// ---- Client --------------------------------------------------------------------------------------

// Empty once closed. Requests in flight keep the client's state until they end.
using ClientSlot = std::optional<HttpClient>;
constexpr std::string_view kClientClosed = "Client is closed";

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  static constexpr std::array<const char*, 0> kNames{};
  Bound<0> a;
  // Client() takes no arguments: with zero names and zero required, any positional or keyword
  // argument is refused here.
  if (!qv::py::bind("Client", kNames, 0, args, kwargs, a)) return nullptr;
  return guard([&]() -> PyObject* {
    auto client = HttpClient::create();
    if (!client) {
      raise_exception(client.error());
      return nullptr;
    }
    // A creation failure raises at once, unlike request failures, which travel through the
    // awaitable.
    return box_new<ClientSlot>(type, std::move(*client));
  });
}

PyObject* client_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  static constexpr std::array<const char*, 4> kNames{"method", "url", "headers", "body"};
  Bound<4> a;
  // Only method and url are required; headers and body may be omitted.
  if (!qv::py::bind("request", kNames, 2, args, nargs, kwnames, a)) return nullptr;
  return guard([&]() -> PyObject* {
    auto method = arg_str(a[0], "method");
    if (!method) return nullptr;
    auto url = arg_str(a[1], "url");
    if (!url) return nullptr;
    std::optional<http::HeaderList> headers;
    // Omitted and None mean the same thing: no header list is passed on.
    if (a[2] != nullptr && a[2] != Py_None) {
      headers = arg_str_dict(a[2], "headers");
      if (!headers) return nullptr;
    }
    std::optional<std::string> body;
    if (a[3] != nullptr && a[3] != Py_None) {
      auto b = arg_str(a[3], "body");
      if (!b) return nullptr;
      body.emplace(*b);
    }
    // The context is fetched before the closed check, so a call with no usable task context raises
    // even on a closed client.
    auto ctx = current_task_context();
    if (!ctx) return nullptr;
    const ClientSlot& client = value_of<ClientSlot>(self);
    // A closed client does not raise here: it returns a future that has already failed, so the
    // error appears at await time like any other request failure.
    if (!client) return failed_future(ctx->loop.get(), kClientClosed);
    // method and url are copied into owned strings because the coroutine outlives this call's
    // views.
    return spawn_as_awaitable<Response>(
        std::move(ctx),
        request_task(*client, std::string(*method), std::string(*url), std::move(headers), std::move(body)),
        make_response);
  });
}

// Drops this handle's share of the pool: idle connections close once the requests
// in flight, which keep it, have ended.
PyObject* client_aclose(PyObject* self, PyObject*) noexcept {
  // Needs a running loop. Resetting an already empty slot does nothing, so a second aclose simply
  // returns another completed future of None.
  return guard([&]() -> PyObject* {
    PyObject* loop = running_loop();
    if (loop == nullptr) return nullptr;
    value_of<ClientSlot>(self).reset();
    return completed_future(loop, Py_None);
  });
}

PyObject* client_aenter(PyObject* self, PyObject*) noexcept {
  // An already completed future whose result is the client itself, so `async with Client() as c`
  // binds the same object.
  PyObject* loop = running_loop();
  if (loop == nullptr) return nullptr;
  return completed_future(loop, self);
}

// The exception arguments are ignored. The awaited result is None, which is falsy, so an exception
// raised inside the block is never suppressed.
PyObject* client_aexit(PyObject* self, PyObject* const*, Py_ssize_t) noexcept { return client_aclose(self, nullptr); }

// `__aexit__` is a fastcall function; the cast through a plain function pointer lets it sit in the
// PyCFunction field.
PyMethodDef g_client_methods[] = {
    {"request", fastcall<client_request>(), kFast, "request($self, method, url, headers=None, body=None)\n--\n\n"},
    {"aclose", client_aclose, METH_NOARGS,
     "aclose($self, /)\n--\n\nCloses the client: requests in flight finish, later ones fail."},
    {"__aenter__", client_aenter, METH_NOARGS, nullptr},
    {"__aexit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(client_aexit)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr}};

PyType_Slot g_client_slots[] = {{Py_tp_new, reinterpret_cast<void*>(client_new)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ClientSlot>)},
                                {Py_tp_methods, g_client_methods},
                                {Py_tp_doc, const_cast<char*>("Client()\n--\n\n")},
                                {0, nullptr}};

PyType_Spec g_client_spec = {"Client", sizeof(Boxed<ClientSlot>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                             g_client_slots};

// ---- Response ------------------------------------------------------------------------------------

const Response& rec(PyObject* self) noexcept { return value_of<Response>(self); }

PyObject* resp_ok(PyObject* self, void*) noexcept { return PyBool_FromLong(rec(self).ok ? 1 : 0); }
PyObject* resp_status(PyObject* self, void*) noexcept { return PyLong_FromUnsignedLong(rec(self).status); }
PyObject* resp_version(PyObject* self, void*) noexcept { return to_str(rec(self).version); }
PyObject* resp_content_length(PyObject* self, void*) noexcept {
  // None only when the record has no content length; a length of zero still comes back as 0.
  if (!rec(self).content_length) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*rec(self).content_length);
}
PyObject* resp_url(PyObject* self, void*) noexcept { return to_str(rec(self).url); }
PyObject* resp_headers(PyObject* self, void*) noexcept {
  // A new dict on every read: the record itself never changes.
  return to_str_dict(rec(self).headers);
}
PyObject* resp_body(PyObject* self, void*) noexcept { return to_str(rec(self).body); }

PyGetSetDef g_response_getset[] = {{"ok", resp_ok, nullptr, nullptr, nullptr},
                                   {"status", resp_status, nullptr, nullptr, nullptr},
                                   {"version", resp_version, nullptr, nullptr, nullptr},
                                   {"content_length", resp_content_length, nullptr, nullptr, nullptr},
                                   {"url", resp_url, nullptr, nullptr, nullptr},
                                   {"headers", resp_headers, nullptr, nullptr, nullptr},
                                   {"body", resp_body, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot g_response_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<Response>)}, {Py_tp_getset, g_response_getset}, {0, nullptr}};

// With DISALLOW_INSTANTIATION, Python cannot call Response(); objects come only from
// make_response.
PyType_Spec g_response_spec = {"Response", sizeof(Boxed<Response>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                               g_response_slots};

}  // namespace

// Created on the first call and kept in g_client; later calls return the cached type.
PyTypeObject* http_client_type() noexcept { return lazy_type(g_client, &g_client_spec, nullptr, "quillvane.http"); }
PyTypeObject* http_response_type() noexcept {
  return lazy_type(g_response, &g_response_spec, nullptr, "quillvane.http");
}

// Client is added before Response; if adding Client fails, Response is skipped and false is
// returned.
bool register_http(PyObject* module) {
  return add_to_module(module, "Client", reinterpret_cast<PyObject*>(http_client_type())) &&
         add_to_module(module, "Response", reinterpret_cast<PyObject*>(http_response_type()));
}

}  // namespace qv::py
