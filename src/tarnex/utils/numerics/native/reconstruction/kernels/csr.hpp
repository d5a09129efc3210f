// The compressed-row response matrix as three strided views, and the index rule of its rows.
#pragma once
#include <cstdint>

#include "reconstruction/strided.hpp"

namespace deconv {

/// Row i occupies entries offsets[i] <= k < offsets[i + 1]; entry k is the weight values[k]
/// at column indices[k]. Every index follows the rule of wrap_index (negative counts from the
/// end), each against the length of the array it indexes.
struct CsrMatrix {
    Strided<const std::int64_t> offsets;
    Strided<const std::int32_t> indices;
    Strided<const double> values;

    /// Reads the entry range of `row`; false when offsets[row] or offsets[row + 1] is outside.
    bool row_range(std::int64_t row, std::int64_t& start, std::int64_t& end) const noexcept {
        return offsets.checked_load(row, start) && offsets.checked_load(row + 1, end);
    }

    /// Reads entry k: its weight and its column, already mapped onto [0, columns).
    bool entry(std::int64_t k, std::int64_t columns, double& weight, std::int64_t& column) const noexcept {
        std::int32_t raw = 0;
        if (!indices.checked_load(k, raw) || !values.checked_load(k, weight)) {
            return false;
        }
        column = raw;
        return wrap_index(column, columns);
    }
};

}  // namespace deconv
