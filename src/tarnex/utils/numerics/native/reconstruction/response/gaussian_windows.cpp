// The native window search of the builder, and its memory rule.
#include "reconstruction/response/gaussian_windows.hpp"

#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

#include "reconstruction/response/window_search.hpp"

namespace deconv {

// Runs the row-by-row window template with a search object that lives for one call, and separately
// weighs a matrix's byte count against installed memory; neither function keeps state between
// calls.
WindowStop find_windows_natively(Strided<const double> axis, Strided<const double> sigma, double factor,
                                 std::vector<Row>& rows, std::int64_t& entries) noexcept {
    // Holds whether this axis is sorted and each side's last answer, so it must not outlive or be
    // reused beyond this axis.
    NumpyOrderSearch search(axis);
    return find_windows(axis, sigma, factor, search, rows, entries);
}

bool entries_fit(std::int64_t n, std::int64_t entries) noexcept {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell; multiplied in, that would refuse matrices that fit.
    if (pages <= 0 || page_size <= 0) {
        return true;
    }
    // Doubles, since the product can overflow a 32-bit long.
    const double physical = double(pages) * double(page_size);
    // For n = 1000 and 50000 entries: 8008 + 600000 = 608008 bytes.
    const double needed = 8.0 * double(n + 1) + 12.0 * double(entries);
    return needed <= physical;
#else
    static_cast<void>(n);
    static_cast<void>(entries);
    return true;
#endif
}

}  // namespace deconv
