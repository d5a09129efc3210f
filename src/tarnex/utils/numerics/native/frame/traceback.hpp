// Traceback entries (qualified name, source path, line) appended to the pending exception.
#pragma once
#include <Python.h>

namespace deconv {

/// Appends an entry to the traceback of the pending exception. The exception itself is kept
/// whatever happens; if the entry cannot be made it is simply left out.
void add_traceback(const char* function_name, int line) noexcept;

/// Adds the entry of `function_name` at `line` and returns null, the result of a failed call.
inline PyObject* fail_at(const char* function_name, int line) noexcept {
    add_traceback(function_name, line);
    return nullptr;
}

}  // namespace deconv
