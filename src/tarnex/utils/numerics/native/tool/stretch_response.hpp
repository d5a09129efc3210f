// The tool's build of a Gaussian response whose rows end at the ends of the axis's stretches.
#pragma once
#include <Python.h>

namespace deconv {

/// stretch_response(x, sigma, stops, nsigma): see peakfit.pyi.
PyObject* stretch_response(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace deconv
