// Traceback entries (qualified name, source path, line) appended to the pending exception.
#pragma once
#include <Python.h>

namespace deconv {

/// Appends an entry to the traceback of the pending exception. The exception itself is kept
/// whatever happens; if the entry cannot be made it is simply left out.
void add_traceback(const char* function_name, int line) noexcept;

}  // namespace deconv
