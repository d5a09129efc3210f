// Reading the matrix ahead of the sweep, so that memory keeps streaming while a pass computes.
//
// A sweep reads the values once a pass, front to back; the hardware's own prefetching stops
// short of that stream while the back projections run, and a pass then waits on memory. Asking
// for the lines a little ahead measured a fifth faster on a 320 MB matrix, and a few per cent
// slower on one that the caches hold, so only large matrices ask. Prefetches change no bit.
// Internal linkage: the lanes' files, built for wider instruction sets, include it too.
#pragma once
#include <cstdint>

namespace deconv {

/// Values arrays above this size come from memory, not from the caches, every pass.
inline constexpr std::int64_t prefetched_bytes = std::int64_t(8) << 20;

inline bool worth_prefetching(std::int64_t values) noexcept {
    return values > prefetched_bytes / static_cast<std::int64_t>(sizeof(double));
}

namespace {  // NOLINT: one copy per instruction set, on purpose

/// Asks for the cache lines 2 KiB beyond [from, to). Never faults, whatever the address.
inline void prefetch_ahead(const double* from, const double* to) noexcept {
    constexpr std::uintptr_t ahead = 2048, line = 64;
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(to) + ahead;
    for (std::uintptr_t at = reinterpret_cast<std::uintptr_t>(from) + ahead; at < end; at += line) {
        __builtin_prefetch(reinterpret_cast<const void*>(at));
    }
}

}  // namespace
}  // namespace deconv
