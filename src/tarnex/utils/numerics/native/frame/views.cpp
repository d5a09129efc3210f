// Buffer holds, views and their owner object, which re-exports the viewed buffer.
#include "frame/views.hpp"

#include <new>
#include <utility>

#include "frame/convert.hpp"
#include "frame/names.hpp"
#include "frame/ref.hpp"
#include "frame/state.hpp"

namespace deconv {

/// Holds the exporter's buffer for its view and exports it again on request.
struct ViewOwner {
    // Must come first, so that a PyObject pointer and a ViewOwner pointer can be cast to each
    // other.
    PyObject_HEAD
    BufferHold hold;
};

namespace {

// Set once by ready_view_types; new_view_owner dereferences it without a null test.
PyTypeObject* view_owner_type = nullptr;

// Runs while the buffer is already held and only sets the error; the caller gives the buffer back.
// Requiring one dimension is what lets acquire read just shape[0] and strides[0].
bool check_layout(const Py_buffer& buffer, Element element, const char* name) {
    if (buffer.ndim != 1) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got %d)",
                     buffer.ndim);
        return false;
    }
    if (!check_format(buffer.format, element, name)) {
        return false;
    }
    auto wanted = static_cast<Py_ssize_t>(element_size(element));
    if (buffer.itemsize != wanted) {
        PyErr_Format(PyExc_ValueError,
                     "Item size of buffer (%zd byte%s) does not match size of '%s' (%zd byte%s)",
                     buffer.itemsize, buffer.itemsize > 1 ? "s" : "", name, wanted,
                     wanted > 1 ? "s" : "");
        return false;
    }
    return true;
}

void view_owner_dealloc(PyObject* self) {
    auto* owner = reinterpret_cast<ViewOwner*>(self);
    // tp_free returns raw memory and runs no C++ destructor, so without this call the held buffer
    // would never be given back.
    owner->hold.~BufferHold();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Passes self as the exporter, so a consumer's view keeps this owner alive, and through its hold
// the original buffer.
int view_owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    return reinterpret_cast<ViewOwner*>(self)->hold.export_to(self, view, flags);
}

PyType_Slot view_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(view_owner_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(view_owner_getbuffer)},
    {0, nullptr},
};

PyType_Spec view_owner_spec = {
    DECONV_MODULE_NAME "._buffer_view", sizeof(ViewOwner), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    view_owner_slots,
};

ViewOwner* new_view_owner() {
    PyObject* object = view_owner_type->tp_alloc(view_owner_type, 0);
    if (object == nullptr) {
        return nullptr;
    }
    // The hold is a C++ object inside memory the type allocates: constructed here, destroyed
    // by the dealloc slot.
    auto* owner = reinterpret_cast<ViewOwner*>(object);
    new (&owner->hold) BufferHold();
    return owner;
}

}  // namespace

bool BufferHold::acquire(PyObject* object, Element element, Access naming, bool writable) noexcept {
    // A reused hold must give up its old buffer first, since the request below overwrites buffer_.
    release();
    // PyBUF_STRIDES includes PyBUF_ND, so the shape is requested too.
    int flags = PyBUF_FORMAT | PyBUF_STRIDES | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(object, &buffer_, flags) < 0) {
        return false;
    }
    // Set before the layout check, because release does nothing unless held_ is true.
    held_ = true;
    if (!check_layout(buffer_, element, element_name(element, naming))) {
        release();
        return false;
    }
    // Without a shape the length comes from the byte count: 80 bytes of 8-byte items give 10. The
    // item size has already been matched to the element's.
    length_ = buffer_.shape != nullptr ? buffer_.shape[0] : buffer_.len / buffer_.itemsize;
    // In bytes, and not necessarily the item size: every second element of an array of doubles has
    // stride 16.
    stride_ = buffer_.strides != nullptr ? buffer_.strides[0] : buffer_.itemsize;
    if (length_ < 0) {
        // A broken exporter; every index would pass the unsigned bounds check of a negative length.
        PyErr_Format(PyExc_ValueError, "Buffer has a negative length in dimension 0 (%zd)", length_);
        release();
        return false;
    }
    element_format_ = element_format(element);
    return true;
}

void BufferHold::release() noexcept {
    if (!held_) {
        return;
    }
    // Cleared before PyBuffer_Release, which may run the exporter's code, so a nested or repeated
    // release returns at once.
    held_ = false;
    length_ = 0;
    stride_ = 0;
    PendingErrorGuard keep;
    PyBuffer_Release(&buffer_);
}

// A non-negative suboffset means that each stride step lands on a pointer to follow, so plain
// stride arithmetic would read addresses as elements.
bool BufferHold::direct() const noexcept {
    return buffer_.suboffsets == nullptr || buffer_.suboffsets[0] < 0;
}

// Both refusals come before the new reference is taken, so a failed export leaves nothing to drop.
int BufferHold::export_to(PyObject* exporter, Py_buffer* view, int flags) const noexcept {
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE && buffer_.readonly) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is read-only");
        return -1;
    }
    bool want_strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES;
    // A consumer that did not ask for strides assumes packed elements. With item size 8 and stride
    // 16, three elements are refused, but one is accepted because its stride is never used.
    if (!want_strides && stride_ != buffer_.itemsize && length_ > 1) {
        PyErr_SetString(PyExc_BufferError, "the viewed buffer is not contiguous");
        return -1;
    }
    view->buf = buffer_.buf;
    view->obj = Py_NewRef(exporter);
    // Counts the elements' bytes, not the span they cover: 5 doubles at stride 16 give 40.
    view->len = length_ * buffer_.itemsize;
    view->itemsize = buffer_.itemsize;
    view->readonly = buffer_.readonly;
    view->ndim = 1;
    // A format the check accepted may still be a structure ("T{d:a:}") that NumPy would read
    // as a record type; the re-export describes the plain element the view was checked as.
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(element_format_) : nullptr;
    // Shape and strides point into this hold, which therefore has to stay at its address until the
    // consumer releases the view; the reference to the exporter ensures that.
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? const_cast<Py_ssize_t*>(&length_) : nullptr;
    view->strides = want_strides ? const_cast<Py_ssize_t*>(&stride_) : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

bool test_array_argument(PyObject* value, const char* parameter_name) noexcept {
    PyTypeObject* ndarray = process_state().ndarray;
    // The exact-type comparison settles plain arrays before the subclass test is needed.
    if (value == Py_None || Py_TYPE(value) == ndarray || PyType_IsSubtype(Py_TYPE(value), ndarray)) {
        return true;
    }
    raise_incorrect_type(parameter_name, ndarray->tp_name, value);
    return false;
}

// None also empties a reused hold, leaving length 0, so no index is within bounds.
bool hold_array_argument(PyObject* value, Element element, BufferHold& hold, bool writable) noexcept {
    if (value == Py_None) {
        hold.release();
        return true;
    }
    return hold.acquire(value, element, Access::array_argument, writable);
}

bool test_array_result(PyObject* value) noexcept {
    PyTypeObject* ndarray = process_state().ndarray;
    if (value == Py_None || PyObject_TypeCheck(value, ndarray)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value)->tp_name,
                 ndarray->tp_name);
    return false;
}

void raise_out_of_bounds() noexcept {
    PyErr_SetString(PyExc_IndexError, "Out of bounds on buffer access (axis 0)");
}

// The fields are filled only after every check has passed, so a failed call leaves the view empty,
// not half set.
bool View::acquire(PyObject* value, Element element, Access access) noexcept {
    release();
    if (value == Py_None) {
        return true;
    }
    ViewOwner* owner = new_view_owner();
    if (owner == nullptr) {
        return false;
    }
    // Owns the new object during the checks: an early return drops it, and its dealloc slot gives
    // back any buffer already held.
    Ref owner_ref(steal, reinterpret_cast<PyObject*>(owner));
    // Write access is requested for Access::writable alone, so read-only arrays are accepted in
    // the other modes.
    if (!owner->hold.acquire(value, element, access, access == Access::writable)) {
        return false;
    }
    if (!owner->hold.direct()) {
        PyErr_SetString(PyExc_ValueError, "Buffer not compatible with direct access in dimension 0.");
        return false;
    }
    auto strided = owner->hold.strided<char>();
    // Copies of the hold's values, valid only while owner_ keeps the hold alive.
    data_ = strided.data;
    length_ = strided.length;
    stride_ = strided.stride;
    owner_ = reinterpret_cast<ViewOwner*>(owner_ref.release());
    return true;
}

void View::release() noexcept {
    // The view is emptied before the reference is dropped, since that may run the exporter's code.
    // The buffer itself lives on if an object from exporter() is still referenced.
    ViewOwner* owner = std::exchange(owner_, nullptr);
    data_ = nullptr;
    length_ = 0;
    stride_ = 0;
    if (owner != nullptr) {
        PendingErrorGuard keep;
        Py_DECREF(reinterpret_cast<PyObject*>(owner));
    }
}

// The returned reference is independent of this view, so the buffer stays held even if the view is
// released first.
PyObject* View::exporter() const noexcept {
    if (owner_ == nullptr) {
        Py_RETURN_NONE;
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(owner_));
}

// Has to succeed before the first View::acquire on anything but None.
bool ready_view_types() noexcept { return ready_type(view_owner_type, view_owner_spec); }

}  // namespace deconv
