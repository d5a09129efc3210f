// One ML-EM pass on one thread as a single sweep, for banded matrices.
//
// A Gaussian response is banded: every row is a run of columns and later rows start no
// earlier. The sweep adds rows four at a time and back-projects each group of four as soon
// as the ratios of its columns are final.
#pragma once
#include <algorithm>
#include <cstdint>

#include "reconstruction/lanes/lane_pass.hpp"
#include "reconstruction/sweeps/sweep_rows.hpp"

namespace deconv {

class BandedSweep : private SweepRows {
public:
    /// True when the sweep applies: all arrays contiguous and apart, one length, every row a
    /// column run in place.
    bool plan(const Problem& p) noexcept {
        if (!prepare(p)) {
            return false;
        }
        for (std::int64_t i = 0; i < d_.n; ++i) {
            if (!plan_row(i) || scattered_[i]) {
                return false;
            }
        }
        finish_rows();
        lanes_ = lane_pass();
        runs_ = banded_runs(0, d_.n, d_.n, 0, d_.n, d_.n);
        return true;
    }

    /// One pass, in lanes where the processor has them.
    Kernel pass() noexcept {
        std::fill(d_.predicted, d_.predicted + d_.n, 0.0);
        if (lanes_ != nullptr) {
            return lanes_(runs_);
        }
        std::int64_t ratio_done = 0;  // ratio[j] is this pass's for j < ratio_done
        std::int64_t next_back = 0;   // rows below have been back-projected and updated
        for (std::int64_t i = 0; i < d_.n;) {
            const bool grouped = i + group <= d_.n;
            if (!(grouped ? add_runs<group>(i) : add_runs<1>(i))) {
                return Kernel::forward;
            }
            i += grouped ? group : 1;
            settle_ratios(ratio_done, ready_[i - 1]);
            while (next_back + group <= i && group_ready(next_back, ratio_done)) {
                if (!back_project_runs_at<group>(next_back)) {
                    return Kernel::back_project_row;
                }
                next_back += group;
            }
        }
        for (; next_back + group <= d_.n; next_back += group) {
            if (!back_project_runs_at<group>(next_back)) {
                return Kernel::back_project_row;
            }
        }
        for (; next_back < d_.n; ++next_back) {
            if (!back_project_runs_at<1>(next_back)) {
                return Kernel::back_project_row;
            }
        }
        return Kernel::none;
    }

private:
    bool group_ready(std::int64_t first_row, std::int64_t ratio_done) const noexcept {
        for (int r = 0; r < group; ++r) {
            if (need_[first_row + r] > ratio_done) {
                return false;
            }
        }
        return true;
    }

    LanePass lanes_ = nullptr;
    BandedRuns runs_;
};

}  // namespace deconv
