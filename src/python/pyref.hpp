#pragma once
// Owned Python references. Every PyObject* the module keeps is held by a PyRef;
// raw pointers appear only at the exact C API boundary (`release()` hands one out).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qv::py {

class PyRef {
 public:
  constexpr PyRef() noexcept = default;
  // Takes over a new reference (may be null: the caller then checks and returns).
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(const PyRef& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  [[nodiscard]] PyObject* get() const noexcept { return obj_; }
  // Gives the reference to the caller (a C API "return a new reference").
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace qv::py
