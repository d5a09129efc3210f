// Native memory exported as a one-dimensional buffer, so NumPy can adopt it without a copy.
#pragma once
#include <Python.h>

#include <cstdint>

#include "frame/buffer_format.hpp"

namespace deconv {

/// A new exporter of `length` uninitialised elements of `element`; `data` receives their
/// address. New reference, or null with MemoryError set.
PyObject* new_native_buffer(Element element, std::int64_t length, void*& data) noexcept;

bool ready_native_buffer_type() noexcept;

}  // namespace deconv
