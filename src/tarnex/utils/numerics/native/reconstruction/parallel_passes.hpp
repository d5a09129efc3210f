// The passes of one solve on as many threads as pay: blocked sweeps on a crew, or one thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "reconstruction/blocked_sweep.hpp"
#include "reconstruction/interruption.hpp"
#include "reconstruction/passes.hpp"
#include "reconstruction/pool.hpp"

namespace deconv {

/// Each thread beyond the first needs about this many entries of its own to repay the two
/// synchronisations of a pass and the rows that wait at the seams.
inline constexpr std::int64_t entries_per_thread = std::int64_t(1) << 16;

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

    /// Pass k is stage 2k - 1 (settle pass k - 1, then sweep) and stage 2k (join the seams);
    /// the last stage only settles. Between passes, with the other threads waiting, the
    /// interruption is asked.
    void lead() noexcept {
        const std::uint32_t blocks = sweep_.blocks();
        for (std::uint32_t stage = 1; stage <= 2 * iterations_ + 1; ++stage) {
            done_.store(0, std::memory_order_relaxed);
            claim_.store(std::uint64_t(stage) << 32, std::memory_order_relaxed);
            stage_.store(stage, std::memory_order_release);
            stage_.notify_all();
            work(stage);
            for (std::uint32_t finished = done_.load(std::memory_order_acquire); finished < blocks;
                 finished = done_.load(std::memory_order_acquire)) {
                wait_while_equal(done_, finished);
            }
            if (failed_.load(std::memory_order_relaxed) != 0) {
                break;
            }
            if (stage % 2 == 0 && stage < 2 * iterations_) {
                if (interruption_.requested()) {
                    break;
                }
                crew_.grow();  // cores another call has given back join from the next pass
            }
        }
        stage_.store(stopped, std::memory_order_release);
        stage_.notify_all();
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

/// `iterations` passes, on several threads when the matrix is large enough and the process has
/// cores to spare, else on this one; the same bits either way. The rows are cut into as many
/// blocks as the matrix is worth threads, so that a call short of helpers at its start takes up
/// those that other calls give back; a call without any that could use at most a few stays on the
/// one-thread sweep, which is quicker alone.
inline Kernel solve(const Problem& problem, std::int32_t iterations, Interruption& interruption) noexcept {
    const std::int64_t worth = iterations > 0 ? problem.matrix.values.length / entries_per_thread : 0;
    Crew crew(static_cast<unsigned>(std::clamp<std::int64_t>(worth, 1, max_threads)));
    if (crew.size() > 1 || crew.limit() == max_threads) {
        BlockedSweep sweep;
        if (sweep.prepare(problem) && plan_rows_on(crew, sweep) && sweep.finish_plan(crew.limit()) &&
            sweep.seams_pay()) {
            StagedPasses staged(sweep, crew, iterations, interruption);
            return staged.run();
        }
        crew.shrink_to(1);
    }
    return run_passes(problem, iterations, interruption);
}

}  // namespace deconv
