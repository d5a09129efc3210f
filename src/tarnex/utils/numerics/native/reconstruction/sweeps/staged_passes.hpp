// The passes of blocked sweeps on a crew: the stages of each pass, with the blocks as tasks.
#pragma once
#include <atomic>
#include <cstdint>

#include "reconstruction/sweeps/blocked_sweep.hpp"
#include "reconstruction/threads/interruption.hpp"
#include "reconstruction/kernels/passes.hpp"
#include "reconstruction/threads/pool.hpp"

namespace deconv {

/// Runs the stages of the blocked passes on a crew. In each stage the blocks are tasks that
/// whichever thread is free claims; a stage starts when every task of the one before is done.
class StagedPasses {
public:
    StagedPasses(BlockedSweep& sweep, Crew& crew, std::int32_t iterations, Interruption& interruption) noexcept
        : sweep_(sweep), crew_(crew), iterations_(static_cast<std::uint32_t>(iterations)),
          interruption_(interruption) {}

    Kernel run() noexcept {
        crew_.run(&StagedPasses::thread_body, this);
        return static_cast<Kernel>(failed_.load(std::memory_order_relaxed));
    }

private:
    static constexpr std::uint32_t stopped = UINT32_MAX;

    static void thread_body(void* self, unsigned thread) noexcept {
        auto& staged = *static_cast<StagedPasses*>(self);
        if (thread == 0) {
            staged.lead();
        } else {
            staged.help();
        }
    }

    void lead() noexcept {
        run_passes(static_cast<std::int32_t>(iterations_), interruption_,
                   [this](std::int64_t pass) { return staged_pass(static_cast<std::uint32_t>(pass)); });
        stage_.store(stopped, std::memory_order_release);
        stage_.notify_all();
    }

    /// Pass k is stage 2k - 1 (settle pass k - 1, then sweep) and stage 2k (join the seams);
    /// after the last pass a stage settles it. Cores another call has given back join from the
    /// second pass on.
    Kernel staged_pass(std::uint32_t pass) noexcept {
        if (pass > 1) {
            crew_.grow();
        }
        const std::uint32_t last_stage = pass == iterations_ ? 2 * pass + 1 : 2 * pass;
        for (std::uint32_t stage = 2 * pass - 1; stage <= last_stage; ++stage) {
            run_stage(stage);
            if (const int failed = failed_.load(std::memory_order_relaxed); failed != 0) {
                return static_cast<Kernel>(failed);
            }
        }
        return Kernel::none;
    }

    /// Starts `stage` on every thread, takes part, and returns once all its tasks are done.
    void run_stage(std::uint32_t stage) noexcept {
        const std::uint32_t blocks = sweep_.blocks();
        done_.store(0, std::memory_order_relaxed);
        claim_.store(std::uint64_t(stage) << 32, std::memory_order_relaxed);
        stage_.store(stage, std::memory_order_release);
        stage_.notify_all();
        work(stage);
        for (std::uint32_t finished = done_.load(std::memory_order_acquire); finished < blocks;
             finished = done_.load(std::memory_order_acquire)) {
            wait_while_equal(done_, finished);
        }
    }

    Kernel task(std::uint32_t stage, unsigned block) noexcept {
        if (stage % 2 == 0) {
            sweep_.join_seams(block);
            return Kernel::none;
        }
        const std::uint32_t pass = (stage + 1) / 2;
        Kernel failed = pass > 1 ? sweep_.settle(block) : Kernel::none;
        if (failed == Kernel::none && pass <= iterations_) {
            failed = sweep_.sweep(block);
        }
        return failed;
    }

    void help() noexcept {
        std::uint32_t seen = 0;
        for (;;) {
            wait_while_equal(stage_, seen);
            const std::uint32_t stage = stage_.load(std::memory_order_acquire);
            if (stage == stopped) {
                return;
            }
            work(stage);
            seen = stage;
        }
    }

    /// Claims and runs the tasks of `stage` until none is left.
    void work(std::uint32_t stage) noexcept {
        const std::uint32_t blocks = sweep_.blocks();
        std::uint64_t claim = claim_.load(std::memory_order_acquire);
        for (;;) {
            if ((claim >> 32) != stage || (claim & UINT32_MAX) >= blocks) {
                return;
            }
            if (!claim_.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel)) {
                continue;
            }
            const auto block = static_cast<unsigned>(claim & UINT32_MAX);
            const Kernel failed = task(stage, block);
            if (failed != Kernel::none) {
                note_failure(failed);
            }
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == blocks) {
                done_.notify_one();
            }
            claim = claim_.load(std::memory_order_acquire);
        }
    }

    /// Keeps the failure of the kernel that comes first in a pass.
    void note_failure(Kernel kernel) noexcept {
        int seen = failed_.load(std::memory_order_relaxed);
        const int mine = static_cast<int>(kernel);
        while ((seen == 0 || mine < seen) &&
               !failed_.compare_exchange_weak(seen, mine, std::memory_order_relaxed)) {
        }
    }

    BlockedSweep& sweep_;
    Crew& crew_;
    const std::uint32_t iterations_;
    Interruption& interruption_;
    std::atomic<std::uint64_t> claim_{0};  // the stage in the high half, the next block in the low
    std::atomic<std::uint32_t> stage_{0};
    std::atomic<std::uint32_t> done_{0};
    std::atomic<int> failed_{0};
};

/// The rows of the sweep's plan, shared out evenly between the crew's threads.
inline bool plan_rows_on(Crew& crew, BlockedSweep& sweep) noexcept {
    struct Job {
        BlockedSweep& sweep;
        unsigned threads;
        std::atomic<bool> planned{true};
    } job{sweep, crew.size()};
    crew.run(
        [](void* context, unsigned thread) noexcept {
            auto& shared = *static_cast<Job*>(context);
            const std::int64_t rows = shared.sweep.rows();
            const std::int64_t share = rows / shared.threads;
            if (!shared.sweep.plan_rows(share * thread, thread + 1 == shared.threads ? rows : share * (thread + 1))) {
                shared.planned.store(false, std::memory_order_relaxed);
            }
        },
        &job);
    return job.planned.load(std::memory_order_relaxed);
}

}  // namespace deconv
