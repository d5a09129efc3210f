// Array arguments (type test and buffer hold), typed views, and the array-result test.
#pragma once
#include <Python.h>

#include <cstdint>

#include "frame/buffer_format.hpp"
#include "reconstruction/strided.hpp"

namespace deconv {

/// An exported buffer held from acceptance until release; the hold of None is empty.
/// Not movable: some exporters point `shape` and `strides` into the Py_buffer itself.
class BufferHold {
public:
    BufferHold() noexcept = default;
    BufferHold(const BufferHold&) = delete;
    BufferHold& operator=(const BufferHold&) = delete;
    ~BufferHold() { release(); }

    /// Requests the buffer of `object` (not None) with format and strides, plus write access
    /// when asked, and checks dimensions, format and item size against `element`; messages
    /// name the element as `naming` does.
    bool acquire(PyObject* object, Element element, Access naming, bool writable) noexcept;
    /// Gives the buffer back, keeping any pending exception.
    void release() noexcept;

    bool direct() const noexcept;
    std::int64_t length() const noexcept { return length_; }
    template <class T>
    Strided<T> strided() const noexcept {
        return Strided<T>{static_cast<typename Strided<T>::byte*>(buffer_.buf), length_, stride_};
    }
    /// Fills `view` as a re-export of the held buffer for `exporter` (a getbuffer slot). The
    /// format is the element's own, whatever spelling the exporter used for it.
    int export_to(PyObject* exporter, Py_buffer* view, int flags) const noexcept;

private:
    Py_buffer buffer_{};
    const char* element_format_ = nullptr;
    bool held_ = false;
    Py_ssize_t length_ = 0;
    Py_ssize_t stride_ = 0;
};

/// TypeError unless `value` is None or an instance of numpy.ndarray (subclasses included).
bool test_array_argument(PyObject* value, const char* parameter_name) noexcept;

/// Holds the buffer of an array argument of `element`; None gets the empty hold.
bool hold_array_argument(PyObject* value, Element element, BufferHold& hold,
                         bool writable = false) noexcept;

/// TypeError "Cannot convert ..." unless `value` is None or an ndarray instance.
bool test_array_result(PyObject* value) noexcept;

/// The IndexError of an index outside its view or held buffer; all of them are one-dimensional.
void raise_out_of_bounds() noexcept;

struct ViewOwner;

/// A typed view of a one-dimensional buffer, the one reference to its owner. The view of None
/// is empty. Views stay where the call made them: neither copied nor moved.
class View {
public:
    View() noexcept = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    ~View() { release(); }

    /// Takes a read-only or writable view of `value` (None gives the empty view).
    bool acquire(PyObject* value, Element element, Access access) noexcept;
    void release() noexcept;

    std::int64_t length() const noexcept { return length_; }
    template <class T>
    Strided<T> strided() const noexcept {
        return Strided<T>{static_cast<typename Strided<T>::byte*>(data_), length_, stride_};
    }
    /// A new reference to an object exporting the same buffer, or None for the empty view
    /// (the builder hands an axis of None to np.searchsorted as None).
    PyObject* exporter() const noexcept;

private:
    ViewOwner* owner_ = nullptr;
    void* data_ = nullptr;
    std::int64_t length_ = 0;
    std::int64_t stride_ = 0;
};

/// Makes the hidden types used by views and native result buffers ready (exec step).
bool ready_view_types() noexcept;

}  // namespace deconv
