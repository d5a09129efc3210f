// Element types of array parameters and the check of a buffer's struct-style format string.
#pragma once
#include <cstddef>

namespace deconv {

enum class Element { float64, int64, int32 };

/// The three array kinds; each names the element type its own way in messages.
enum class Access { array_argument, read_only, writable };

std::size_t element_size(Element element) noexcept;
/// The native struct format of one element ("d", "q", "i").
const char* element_format(Element element) noexcept;
const char* element_name(Element element, Access access) noexcept;

/// True when `format` (null meaning "B") describes exactly one element of `element`;
/// otherwise false with ValueError set. `type_name` is the element's name in messages.
bool check_format(const char* format, Element element, const char* type_name) noexcept;

}  // namespace deconv
