// Import-time checks: interpreter version, NumPy's native interface, NumPy's classes.
#pragma once
#include <Python.h>

namespace deconv {

/// RuntimeWarning when the running interpreter is not 3.11; false if it became an exception.
bool check_python_version() noexcept;

/// Imports and verifies NumPy's native interface table; ImportError on any failure.
bool import_numpy_interface() noexcept;

/// Checks `type` and NumPy's classes against the sizes this module was built with and
/// stores numpy.ndarray in the process state; TypeError, ValueError or a warning's error.
bool check_numpy_classes() noexcept;

}  // namespace deconv
