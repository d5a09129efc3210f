// The exporter object behind the builder's result arrays.
#include "frame/native_buffer.hpp"

#include <cstdlib>

#include "frame/names.hpp"
#include "frame/ref.hpp"

namespace deconv {
namespace {

// Allocates uninitialised element storage and exports it through the buffer protocol, so an array
// built on it can share the memory. new_native_buffer pairs a malloc block with an exporter
// object. Each exported view holds a reference to that object, so the dealloc slot frees the block
// only once the last view is gone. ready_native_buffer_type must have succeeded first, because the
// type pointer is used unchecked.
struct NativeBuffer {
    PyObject_HEAD
    void* data;
    // Counts elements, not bytes. Views point at this field and at itemsize, so neither may change
    // after export.
    Py_ssize_t length;
    Py_ssize_t itemsize;
    const char* format;
};

PyTypeObject* native_buffer_type = nullptr;

void native_buffer_dealloc(PyObject* self) {
    auto* buffer = reinterpret_cast<NativeBuffer*>(self);
    std::free(buffer->data);
    // An instance of a heap type owns a reference to its type, read here before tp_free and
    // dropped after it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int native_buffer_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* buffer = reinterpret_cast<NativeBuffer*>(self);
    // Takes the view's reference to self and marks it writable; 3 elements of 8 bytes are passed
    // as 24.
    if (PyBuffer_FillInfo(view, self, buffer->data, buffer->length * buffer->itemsize, 0, flags) < 0) {
        return -1;
    }
    // FillInfo describes bytes; describe the elements instead.
    view->itemsize = buffer->itemsize;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>(buffer->format) : nullptr;
    view->shape = (flags & PyBUF_ND) == PyBUF_ND ? &buffer->length : nullptr;
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &buffer->itemsize : nullptr;
    return 0;
}

PyType_Slot native_buffer_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(native_buffer_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(native_buffer_getbuffer)},
    {0, nullptr},
};

PyType_Spec native_buffer_spec = {
    DECONV_MODULE_NAME "._native_buffer", sizeof(NativeBuffer), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, native_buffer_slots,
};

}  // namespace

PyObject* new_native_buffer(Element element, std::int64_t length, void*& data) noexcept {
    auto itemsize = static_cast<Py_ssize_t>(element_size(element));
    // Dividing the limit keeps length * itemsize below from overflowing.
    if (length < 0 || length > PY_SSIZE_T_MAX / itemsize) {
        return PyErr_NoMemory();
    }
    // malloc(0) may return null, which would look like a failure, so an empty buffer gets one
    // byte.
    void* memory = std::malloc(length == 0 ? 1 : static_cast<std::size_t>(length * itemsize));
    if (memory == nullptr) {
        return PyErr_NoMemory();
    }
    PyObject* object = native_buffer_type->tp_alloc(native_buffer_type, 0);
    if (object == nullptr) {
        // No object owns the block yet, so the dealloc slot cannot free it.
        std::free(memory);
        return nullptr;
    }
    auto* buffer = reinterpret_cast<NativeBuffer*>(object);
    buffer->data = memory;
    buffer->length = static_cast<Py_ssize_t>(length);
    buffer->itemsize = itemsize;
    buffer->format = element_format(element);
    data = memory;
    return object;
}

bool ready_native_buffer_type() noexcept { return ready_type(native_buffer_type, native_buffer_spec); }

}  // namespace deconv
