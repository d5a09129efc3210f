/*
 * Acquires an argument's buffer and reports a wrong layout or length as a ValueError naming
 * function and argument, so a caller can simply return on false.
 */
#include "tool/holds.hpp"

namespace deconv {

bool hold_contiguous(const char* function, PyObject* object, Element element, bool writable, const char* name,
                     BufferHold& hold) {
    if (!hold.acquire(object, element, writable ? Access::writable : Access::read_only, writable)) {
        return false;
    }
    auto item = static_cast<std::int64_t>(element_size(element));
    // A stride is never stepped with fewer than two elements, so it is ignored there; every second
    // float64 gives stride 16, not 8, and is refused.
    if (!hold.direct() || (hold.length() > 1 && hold.strided<const char>().stride != item)) {
        PyErr_Format(PyExc_ValueError, "%s: %s must be contiguous", function, name);
        return false;
    }
    return true;
}

bool check_length(const char* function, const BufferHold& hold, std::int64_t expected, const char* name) {
    if (hold.length() != expected) {
        PyErr_Format(PyExc_ValueError, "%s: %s has %lld elements, expected %lld", function, name,
                     static_cast<long long>(hold.length()), static_cast<long long>(expected));
        return false;
    }
    return true;
}

}  // namespace deconv
