// build_gaussian_response: the square compressed-row Gaussian response of a sampling axis.
#pragma once
#include <Python.h>

#include <optional>

#include "frame/function.hpp"

namespace deconv {

extern const FunctionDefinition gaussian_response_definition;

/// The builder's native entry, with the lock held: rows cut at `nsigma` widths (5.0 when
/// absent). New reference to (offsets, indices, values), or null with the error set and the
/// builder's traceback entry added. Keeps nothing of the views.
PyObject* gaussian_response_native(const View& axis, const View& sigma,
                                   std::optional<double> nsigma = std::nullopt) noexcept;

}  // namespace deconv
