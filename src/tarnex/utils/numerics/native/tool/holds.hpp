// The tool's native entries take their arrays as one-dimensional contiguous buffers, named in
// their messages by the function that takes them.
#pragma once
#include <Python.h>

#include <cstdint>

#include "frame/buffer_format.hpp"
#include "frame/views.hpp"

namespace deconv {

/// Holds `object` as a one-dimensional contiguous buffer of `element`; false with the error set.
bool hold_contiguous(const char* function, PyObject* object, Element element, bool writable, const char* name,
                     BufferHold& hold);

/// ValueError unless `hold` has `expected` elements.
bool check_length(const char* function, const BufferHold& hold, std::int64_t expected, const char* name);

/// The first element of a contiguous hold.
template <class T>
T* elements(const BufferHold& hold) {
    return reinterpret_cast<T*>(hold.strided<T>().data);
}

}  // namespace deconv
