// richardson_lucy_cy: widths sqrt(x)*k*x, a Gaussian response over x, then ML-EM on y.
#pragma once
#include <Python.h>

#include "frame/function.hpp"

namespace deconv {

extern const FunctionDefinition richardson_lucy_definition;

}  // namespace deconv
