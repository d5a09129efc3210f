// The worker threads of the process, shared by every call, and the budget that keeps the
// threads of all calls together within the usable cores.
//
// A call asks for a crew: itself and up to `wanted - 1` helpers. The budget is one running
// thread a usable core, every call's own thread counted, so concurrent calls share the cores
// instead of multiplying threads. Helpers are made on first need and kept, idle, for later
// calls; a helper that cannot be made is simply not in the crew. No Python object here.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>

namespace deconv {

/// No call runs on more threads than this: beyond it a pass is bound by memory, not cores.
inline constexpr unsigned max_threads = 8;

/// The cores the calling thread may run on, as its CPU affinity mask counts them; at least one.
unsigned usable_cores() noexcept;

/// Waits until `value` is no longer `old`: spinning for up to 200 us, since the threads of one
/// call usually meet again within microseconds and waking a sleeping thread costs more, then
/// sleeping on the value.
template <class T>
void wait_while_equal(const std::atomic<T>& value, T old) noexcept {
    constexpr auto spin_for = std::chrono::microseconds(200);
    const auto started = std::chrono::steady_clock::now();
    for (unsigned spin = 1;; ++spin) {
        if (value.load(std::memory_order_acquire) != old) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (spin % 64 == 0 && std::chrono::steady_clock::now() - started > spin_for) {
            break;
        }
    }
    while (value.load(std::memory_order_acquire) == old) {
        value.wait(old, std::memory_order_acquire);
    }
}

class Pool;
struct Helper;

/// The threads lent to one call for its lifetime, the calling thread counted as the first.
class Crew {
public:
    /// Up to `wanted` threads (at most max_threads), fewer when the budget or thread creation
    /// falls short; always at least the calling thread.
    explicit Crew(unsigned wanted) noexcept;
    ~Crew();
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    /// Threads in the crew, the caller included.
    unsigned size() const noexcept { return 1 + helper_count_; }

    /// The most threads it may have: wanted, max_threads and the usable cores, whichever is least.
    unsigned limit() const noexcept { return limit_; }

    /// Gives back all helpers beyond the first `threads - 1`.
    void shrink_to(unsigned threads) noexcept;

    /// Runs body(context, t) on thread t of the crew for every t < size(), t = 0 here, and
    /// returns when all have returned. The helpers run under the caller's affinity mask.
    void run(void (*body)(void* context, unsigned thread), void* context) noexcept;

    /// From inside run(), on the calling thread: takes up to limit() - size() more helpers if
    /// the budget has room now (another call has given its helpers back), and starts each on
    /// the body of the run with the next thread number.
    void grow() noexcept;

private:
    void start(unsigned first_helper) noexcept;

    Pool* pool_ = nullptr;
    unsigned cores_ = 1;
    unsigned limit_ = 1;
    Helper* helpers_[max_threads - 1] = {};
    std::uint32_t tickets_[max_threads - 1] = {};
    unsigned helper_count_ = 0;
    void (*body_)(void*, unsigned) = nullptr;
    void* context_ = nullptr;
};

}  // namespace deconv
