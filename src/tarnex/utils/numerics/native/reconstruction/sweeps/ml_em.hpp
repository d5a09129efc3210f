// The ML-EM passes of one solve on as many threads as pay: blocked sweeps on a crew, else one
// thread's banded sweep or the kernels.
#pragma once
#include <algorithm>
#include <cstdint>

#include "reconstruction/sweeps/banded_sweep.hpp"
#include "reconstruction/sweeps/blocked_sweep.hpp"
#include "reconstruction/threads/interruption.hpp"
#include "reconstruction/kernels/passes.hpp"
#include "reconstruction/threads/pool.hpp"
#include "reconstruction/kernels/problem.hpp"
#include "reconstruction/sweeps/staged_passes.hpp"

namespace deconv {

/// Each thread beyond the first needs about this many entries of its own to repay the two
/// synchronisations of a pass and the rows that wait at the seams.
inline constexpr std::int64_t entries_per_thread = std::int64_t(1) << 16;

/// `iterations` passes on this thread, by sweeps when the matrix is banded, else by the kernels.
inline Kernel run_passes_on_one_thread(const Problem& problem, std::int32_t iterations,
                                       Interruption& interruption) noexcept {
    if (iterations <= 0) {
        return Kernel::none;  // no pass, and no plan for one
    }
    BandedSweep sweep;
    const bool banded = sweep.plan(problem);
    return run_passes(iterations, interruption,
                      [&](std::int64_t) { return banded ? sweep.pass() : run_pass(problem); });
}

/*
 * `iterations` ML-EM passes over the problem, on several threads when the matrix is large
 * enough and the process has cores to spare, else on this one; the same bits either way.
 * The rows are cut into as many blocks as the matrix is worth threads, so that a call short of
 * helpers at its start takes up those that other calls give back; a call without any that could
 * use at most a few stays on the one-thread sweep, which is quicker alone.
 *
 * Returns the first kernel that met a bad index (Kernel::none when none did); between passes
 * `interruption` may end the solve early, with no failure.
 */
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
    return run_passes_on_one_thread(problem, iterations, interruption);
}

}  // namespace deconv
