// NumPy's searchsorted over a plain axis: the order it sorts doubles in, its bisection, and a
// galloping search with the same answers on a sorted axis.
#pragma once
#include <cstdint>

#include "reconstruction/strided.hpp"

namespace deconv {

/// NumPy's ordering of doubles in searchsorted: NaN sorts after every number.
inline bool sorts_before(double a, double b) noexcept { return a < b || (b != b && a == a); }

/// Whether NumPy's search sends `key` to the right of an axis value: for side "left" the
/// values sorting before the key, for side "right" also those equal to it.
inline bool goes_right(double value, double key, bool right) noexcept {
    return right ? !sorts_before(key, value) : sorts_before(value, key);
}

/*
 * NumPy's bisection for one key over [low, high): the first index whose value does not send
 * the key to its right. Started from [0, n) it gives NumPy's answer on any axis, sorted or not.
 *
 *   axis[n]      samples, read at indices in [low, high)
 *   key, right   the bound searched for and the side
 *   0 <= low <= high <= n
 *
 * Cost: O(log(high - low)) reads of the axis.
 */
inline std::int64_t bisect(Strided<const double> axis, double key, bool right, std::int64_t low,
                           std::int64_t high) noexcept {
    while (low < high) {
        const std::int64_t middle = low + ((high - low) >> 1);
        if (goes_right(axis.load(middle), key, right)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

/*
 * The same answer on an axis sorted in NumPy's order, where the predicate holds on a prefix:
 * its end is the one answer any search gives, found by galloping from `hint` (the previous
 * row's answer), then bisecting the last step.
 *
 *   axis[n]      samples sorted as NumPy sorts them
 *   0 <= hint <= n
 *
 * Cost: O(log d) reads of the axis, d being the distance from hint to the answer.
 */
inline std::int64_t gallop(Strided<const double> axis, double key, bool right, std::int64_t hint) noexcept {
    const std::int64_t n = axis.length;
    std::int64_t low = 0;   // the predicate holds on [0, low)
    std::int64_t high = n;  // and fails on [high, n)
    if (hint < n && goes_right(axis.load(hint), key, right)) {
        low = hint + 1;
        for (std::int64_t step = 1;; step <<= 1) {
            const std::int64_t probe = low + step - 1;
            if (probe >= n) {
                break;
            }
            if (!goes_right(axis.load(probe), key, right)) {
                high = probe;
                break;
            }
            low = probe + 1;
        }
    } else {
        high = hint;
        for (std::int64_t step = 1;; step <<= 1) {
            const std::int64_t probe = high - step;
            if (probe < 0) {
                break;
            }
            if (goes_right(axis.load(probe), key, right)) {
                low = probe + 1;
                break;
            }
            high = probe;
        }
    }
    return bisect(axis, key, right, low, high);
}

/// Whether no sample sorts before its predecessor in NumPy's order. Cost: O(n).
inline bool sorted_as_numpy_sorts(Strided<const double> axis) noexcept {
    for (std::int64_t i = 1; i < axis.length; ++i) {
        if (sorts_before(axis.load(i), axis.load(i - 1))) {
            return false;
        }
    }
    return true;
}

/// np.searchsorted's answers for the bounds of successive rows, found natively. Whether the
/// axis is sorted is read at the first search (O(n)); on a sorted axis each side gallops
/// from its previous answer, on any other every search bisects the whole axis.
class NumpyOrderSearch {
public:
    explicit NumpyOrderSearch(Strided<const double> axis) noexcept : axis_(axis) {}

    /// Never fails: the same signature as a search that calls out and may.
    bool find(double bound, bool right, std::int64_t& out) noexcept {
        if (sorted_ == Sorted::unknown) {
            sorted_ = sorted_as_numpy_sorts(axis_) ? Sorted::yes : Sorted::no;
        }
        if (sorted_ == Sorted::yes) {
            std::int64_t& hint = right ? right_hint_ : left_hint_;
            out = hint = gallop(axis_, bound, right, hint);
        } else {
            out = bisect(axis_, bound, right, 0, axis_.length);
        }
        return true;
    }

private:
    enum class Sorted { unknown, yes, no };
    Strided<const double> axis_;
    Sorted sorted_ = Sorted::unknown;
    std::int64_t left_hint_ = 0;
    std::int64_t right_hint_ = 0;
};

}  // namespace deconv
