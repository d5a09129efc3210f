// Owning object references and the guards every entry uses: pending-error stash, lock release.
#pragma once
#include <Python.h>

#include <utility>

namespace deconv {

struct steal_t {};
struct borrow_t {};
inline constexpr steal_t steal{};
inline constexpr borrow_t borrow{};

/// An owned reference; `Ref(steal, p)` adopts p, `Ref(borrow, p)` takes a new reference.
class Ref {
public:
    Ref() noexcept = default;
    Ref(steal_t, PyObject* p) noexcept : p_(p) {}
    Ref(borrow_t, PyObject* p) noexcept : p_(p) { Py_XINCREF(p_); }
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    /// Hands the reference to the caller.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

/// Saves the pending exception (if any) and restores it on destruction, so that cleanup
/// which may run Python code cannot lose or replace it.
class PendingErrorGuard {
public:
    PendingErrorGuard() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingErrorGuard() {
        if (type_ != nullptr) {
            PyErr_Restore(type_, value_, traceback_);
        }
    }
    PendingErrorGuard(const PendingErrorGuard&) = delete;
    PendingErrorGuard& operator=(const PendingErrorGuard&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

/// Releases the interpreter lock for its lifetime.
class UnlockedInterpreter {
public:
    UnlockedInterpreter() noexcept : state_(PyEval_SaveThread()) {}
    ~UnlockedInterpreter() { PyEval_RestoreThread(state_); }
    UnlockedInterpreter(const UnlockedInterpreter&) = delete;
    UnlockedInterpreter& operator=(const UnlockedInterpreter&) = delete;

private:
    PyThreadState* state_;
};

/// Creates the heap type of `spec` once and keeps it for the life of the process.
inline bool ready_type(PyTypeObject*& type, PyType_Spec& spec) noexcept {
    if (type == nullptr) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    }
    return type != nullptr;
}

}  // namespace deconv
