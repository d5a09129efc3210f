// richardson_lucy_cy's Python glue: sigmas from a FWHM of sqrt(x)*k*x, a Gaussian response
// over x, then ML-EM on y.
#pragma once
#include <Python.h>

#include "frame/definition.hpp"

namespace deconv {

extern const FunctionDefinition richardson_lucy_definition;

}  // namespace deconv
