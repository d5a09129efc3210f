// A plain strided one-dimensional view of T: the numeric code's only handle on array memory.
#pragma once
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace deconv {

/// Maps a possibly negative index onto [0, length); false when it falls outside.
inline bool wrap_index(std::int64_t& index, std::int64_t length) noexcept {
    if (index < 0) {
        index += length;
    }
    return static_cast<std::uint64_t>(index) < static_cast<std::uint64_t>(length);
}

/// Element i lives at data + i * stride. T is const for read-only access. Elements are
/// moved with memcpy because exporters may hand out unaligned memory.
template <class T>
struct Strided {
    using value_type = std::remove_const_t<T>;
    using byte = std::conditional_t<std::is_const_v<T>, const char, char>;

    byte* data = nullptr;
    std::int64_t length = 0;
    std::int64_t stride = 0;

    value_type load(std::int64_t i) const noexcept {
        value_type value;
        std::memcpy(&value, data + i * stride, sizeof value);
        return value;
    }
    void store(std::int64_t i, value_type value) const noexcept
        requires(!std::is_const_v<T>)
    {
        std::memcpy(data + i * stride, &value, sizeof value);
    }
    /// Checked read: false when `index` is outside the index rule.
    bool checked_load(std::int64_t index, value_type& value) const noexcept {
        if (!wrap_index(index, length)) {
            return false;
        }
        value = load(index);
        return true;
    }
    bool contiguous() const noexcept { return stride == static_cast<std::int64_t>(sizeof(T)); }
    Strided<const T> as_const() const noexcept {
        return Strided<const T>{data, length, stride};
    }
};

}  // namespace deconv
