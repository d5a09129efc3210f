// build_gaussian_response's Python glue: its parameter table, and the native entry
// richardson_lucy_cy calls.
#pragma once
#include <Python.h>

#include <optional>

#include "frame/definition.hpp"

namespace deconv {

extern const FunctionDefinition gaussian_response_definition;

/// The builder's native entry, with the lock held: rows cut at `nsigma` sigmas (5.0 when
/// absent). New reference to (offsets, indices, values), or null with the error set and the
/// builder's traceback entry added. Keeps nothing of the views.
PyObject* gaussian_response_native(const View& axis, const View& sigma,
                                   std::optional<double> nsigma = std::nullopt) noexcept;

}  // namespace deconv
