// One ML-EM pass cut into blocks of rows that threads can run at once, with the bits of one thread.
//
// Rows are cut into blocks of about equal entries. Block b owns the columns [owned_begin,
// owned_end): those no earlier block touches, up to the last column its own rows touch. A
// block adds its rows into its own columns exactly as one thread would. An entry in a column
// that an earlier block owns (a seam) is kept aside as its product, in row order; once every
// block is done, the kept products are added block after block, so each column still takes its
// rows in row order, one rounded addition each, and every ratio, sum and update is the one
// thread's value.
//
// Within a block the pass is one sweep, as for banded matrices: a row's back projection runs
// as soon as the ratios of all its columns are final, so a block reads its part of the matrix
// once. A row that reaches into a seam column waits until the seams are joined (a few rows at
// each block boundary of a banded matrix). Where the processor has vector lanes, a block of
// column runs whose rows with seams come first and whose waiting rows come last runs the lanes'
// pass after those first rows, confined to its own columns.
//
// A pass is three stages, each a task a block that may run in any order and at once: sweep(b),
// join_seams(b), and settle(b), which may run together with the next pass's sweep(b) as one
// task. No Python object, no allocation after the plan.
#pragma once
#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "reconstruction/sweeps/sweep_rows.hpp"

namespace deconv {

/// The plan is made in three steps, the second of which threads may share out by rows:
/// prepare (the problem's form and room for the plan), plan_rows for every row, then
/// finish_plan (the blocks). It applies when all arrays are contiguous and apart, of one
/// length, and every row lies in place with every column inside; it takes about 13 bytes a
/// row and 12 a seam entry.
class BlockedSweep : private SweepRows {
public:
    using SweepRows::plan_rows;
    using SweepRows::prepare;
    using SweepRows::rows;

    /// Seams of at most a quarter of the entries: beyond that, joining them on one thread
    /// costs more than the other threads gain.
    bool seams_pay() const noexcept { return seam_entries_ <= entries_ / 4; }

    /// The last step of the plan, once every row is planned: `blocks` blocks of rows.
    bool finish_plan(unsigned blocks) noexcept {
        finish_rows();
        if (blocks == 0) {
            return false;
        }
        try {
            split(blocks);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    unsigned blocks() const noexcept { return static_cast<unsigned>(blocks_.size()); }

    /// Block b's forward rows, the ratios of its columns that no other block touches, and the
    /// back projection and update of its rows that read only those columns.
    Kernel sweep(unsigned b) noexcept {
        Block& block = blocks_[b];
        std::fill(d_.predicted + block.owned_begin, d_.predicted + block.owned_end, 0.0);
        block.seams_used = 0;
        if (block.in_lanes) {
            return sweep_in_lanes(block);
        }
        std::int64_t ratio_done = block.owned_begin;  // ratio[j] is this pass's up to here
        std::int64_t next_back = block.first_row;     // rows below are back-projected or waiting
        for (std::int64_t i = block.first_row; i < block.end_row;) {
            const bool grouped = i + group <= block.end_row && plain_group(block, i);
            if (!(grouped ? add_runs<group>(i) : add_row(block, i))) {
                return Kernel::forward;
            }
            i += grouped ? group : 1;
            settle_ratios(ratio_done, std::min<std::int64_t>(ready_[i - 1], block.settled_end));
            if (!back_project_ready(block, next_back, i, ratio_done)) {
                return Kernel::back_project_row;
            }
        }
        settle_ratios(ratio_done, block.settled_end);
        return back_project_ready(block, next_back, block.end_row, ratio_done) ? Kernel::none
                                                                               : Kernel::back_project_row;
    }

    /// Adds the kept products into the seam columns and settles their ratios. When every
    /// block's seams lie in the block just before it, task b joins block b's seams alone and the
    /// tasks may run at once; otherwise task 0 joins all of them, block after block.
    void join_seams(unsigned b) noexcept {
        if (!adjacent_seams_) {
            if (b == 0) {
                for (unsigned block = 1; block < blocks(); ++block) {
                    add_kept(blocks_[block]);
                }
                for (const Block& block : blocks_) {
                    std::int64_t j = block.settled_end;
                    settle_ratios(j, block.owned_end);
                }
            }
            return;
        }
        if (b > 0) {
            add_kept(blocks_[b]);
            std::int64_t j = blocks_[b - 1].settled_end;
            settle_ratios(j, blocks_[b - 1].owned_end);
        }
    }

    /// Back projection and update of block b's rows that read a seam column.
    Kernel settle(unsigned b) noexcept {
        const std::vector<std::int32_t>& rows = blocks_[b].waiting_rows;
        for (std::size_t w = 0; w < rows.size();) {
            const std::int64_t i = rows[w];
            const bool grouped = w + group <= rows.size() && rows[w + group - 1] == i + group - 1 && runs_only(i);
            if (!(grouped ? back_project_runs_at<group>(i) : back_project_row_at(i))) {
                return Kernel::back_project_row;
            }
            w += grouped ? group : 1;
        }
        return Kernel::none;
    }

private:
    struct Block {
        std::int64_t first_row = 0, end_row = 0;
        std::int64_t owned_begin = 0, owned_end = 0;
        std::int64_t settled_end = 0;  // ratios of [owned_begin, settled_end) are final in sweep()
        std::vector<std::int32_t> waiting_rows;
        std::vector<std::int32_t> seam_columns;
        std::vector<double> seam_products;
        std::size_t seams_used = 0;
        bool in_lanes = false;  // rows from runs.row_begin on run in lanes
        BandedRuns runs;
    };

    /// The rows with seams one by one, then the lanes' pass over the rest of the block.
    Kernel sweep_in_lanes(Block& block) noexcept {
        for (std::int64_t i = block.first_row; i < block.runs.row_begin; ++i) {
            if (!add_row(block, i)) {
                return Kernel::forward;
            }
        }
        return lanes_(block.runs);
    }

    /// Block b runs in lanes when the processor has them, its rows from the first without a
    /// seam on are column runs within its own columns, and its waiting rows are the ones with
    /// seams and a run at its end: the lanes then add, settle and back-project exactly what
    /// the scalar sweep would.
    void choose_lanes(Block& block) noexcept {
        block.in_lanes = false;
        if (lanes_ == nullptr) {
            return;
        }
        std::int64_t lanes_begin = block.first_row;
        while (lanes_begin < block.end_row && has_seam(block, lanes_begin)) {
            ++lanes_begin;
        }
        std::int64_t back_end = block.end_row;
        while (back_end > lanes_begin && waits(block, back_end - 1)) {
            --back_end;
        }
        for (std::int64_t i = lanes_begin; i < block.end_row; ++i) {
            if (scattered_[i] || has_seam(block, i) || (i < back_end && waits(block, i))) {
                return;
            }
        }
        block.runs = banded_runs(lanes_begin, block.end_row, back_end, block.owned_begin, block.owned_end,
                                 block.settled_end);
        block.in_lanes = true;
    }

    bool has_seam(const Block& block, std::int64_t i) const noexcept {
        return need_[i] > 0 && first_[i] < block.owned_begin;
    }

    /// Blocks of about equal entries, their columns, waiting rows and room for their seams.
    void split(unsigned count) {
        const std::int64_t n = d_.n;
        const std::int64_t* offsets = d_.csr.offsets.data;
        const std::int64_t entries = offsets[n] - offsets[0];
        blocks_.assign(count, Block{});
        adjacent_seams_ = true;
        std::int64_t row = 0, owned = 0, seams = 0;
        for (unsigned b = 0; b < count; ++b) {
            Block& block = blocks_[b];
            block.first_row = row;
            block.end_row = n;
            if (b + 1 < count) {
                const std::int64_t target = offsets[0] + entries / count * (b + 1);
                block.end_row = std::lower_bound(offsets + row, offsets + n, target) - offsets;
            }
            block.owned_begin = owned;
            std::int64_t reach = owned;
            for (std::int64_t i = block.first_row; i < block.end_row; ++i) {
                reach = std::max<std::int64_t>(reach, need_[i]);
            }
            block.owned_end = b + 1 < count ? reach : n;
            const std::int64_t later_first = block.end_row > 0 ? ready_[block.end_row - 1] : untouched_;
            block.settled_end = std::clamp(later_first, block.owned_begin, block.owned_end);
            std::int64_t block_seams = 0;
            for (std::int64_t i = block.first_row; i < block.end_row; ++i) {
                if (b > 0 && need_[i] > 0 && first_[i] < blocks_[b - 1].owned_begin) {
                    adjacent_seams_ = false;
                }
                if (waits(block, i)) {
                    block.waiting_rows.push_back(static_cast<std::int32_t>(i));
                }
                block_seams += seam_entries(block, i);
            }
            block.seam_columns.resize(static_cast<std::size_t>(block_seams));
            block.seam_products.resize(static_cast<std::size_t>(block_seams));
            choose_lanes(block);
            seams += block_seams;
            row = block.end_row;
            owned = block.owned_end;
        }
        entries_ = entries;
        seam_entries_ = seams;
    }

    /// Row i touches a column an earlier block owns, or one a later block touches.
    bool waits(const Block& block, std::int64_t i) const noexcept {
        return has_seam(block, i) || need_[i] > block.settled_end;
    }

    std::int64_t seam_entries(const Block& block, std::int64_t i) const noexcept {
        if (!has_seam(block, i)) {
            return 0;
        }
        const std::int64_t start = d_.csr.offsets.data[i], end = d_.csr.offsets.data[i + 1];
        if (!scattered_[i]) {
            return std::min<std::int64_t>(need_[i], block.owned_begin) - first_[i];
        }
        std::int64_t seams = 0;
        for (std::int64_t k = start; k < end; ++k) {
            std::int64_t j = d_.csr.indices.data[k];
            wrap_index(j, d_.n);
            seams += j < block.owned_begin ? 1 : 0;
        }
        return seams;
    }

    void add_kept(const Block& block) noexcept {
        for (std::size_t s = 0; s < block.seams_used; ++s) {
            const std::int32_t j = block.seam_columns[s];
            d_.predicted[j] = block.seam_products[s] + d_.predicted[j];
        }
    }

    /// Rows i..i+3 are column runs.
    bool runs_only(std::int64_t i) const noexcept {
        for (int g = 0; g < group; ++g) {
            if (scattered_[i + g]) {
                return false;
            }
        }
        return true;
    }

    /// Rows i..i+3 are column runs inside the block's own columns.
    bool plain_group(const Block& block, std::int64_t i) const noexcept {
        for (int g = 0; g < group; ++g) {
            if (scattered_[i + g] || (need_[i + g] > 0 && first_[i + g] < block.owned_begin)) {
                return false;
            }
        }
        return true;
    }

    bool keep_seam(Block& block, std::int64_t column, double product) noexcept {
        if (block.seams_used == block.seam_columns.size()) {
            return false;
        }
        block.seam_columns[block.seams_used] = static_cast<std::int32_t>(column);
        block.seam_products[block.seams_used] = product;
        ++block.seams_used;
        return true;
    }

    /// The forward projection of row i; entries in earlier blocks' columns are kept aside.
    bool add_row(Block& block, std::int64_t i) noexcept {
        const double bin = d_.estimate[i];
        const double* values = d_.csr.values.data;
        std::int64_t start = 0;
        if (run_now(i, start)) {
            const std::int64_t first = first_[i];
            const std::int64_t count = run_length(i);
            const std::int64_t seams = std::clamp<std::int64_t>(block.owned_begin - first, 0, count);
            for (std::int64_t t = 0; t < seams; ++t) {
                if (!keep_seam(block, first + t, bin * values[start + t])) {
                    return false;
                }
            }
            add_scaled_run(d_.predicted + first + seams, values + start + seams, count - seams, bin);
            return true;
        }
        return visit_scattered(i, [&](std::int64_t k, std::int64_t j) {
            const double product = bin * values[k];
            if (j < block.owned_begin) {
                return keep_seam(block, j, product);
            }
            d_.predicted[j] = product + d_.predicted[j];
            return true;
        });
    }

    /// Back-projects the rows from next_back on whose columns are settled, skipping those
    /// that wait for the seams; stops at the first row not yet settled.
    bool back_project_ready(const Block& block, std::int64_t& next_back, std::int64_t limit,
                            std::int64_t ratio_done) noexcept {
        while (next_back < limit) {
            const std::int64_t i = next_back;
            if (waits(block, i)) {
                ++next_back;
                continue;
            }
            if (need_[i] > ratio_done) {
                return true;
            }
            if (i + group <= limit && plain_ready_group(block, i, ratio_done)) {
                if (!back_project_runs_at<group>(i)) {
                    return false;
                }
                next_back += group;
                continue;
            }
            if (!back_project_row_at(i)) {
                return false;
            }
            ++next_back;
        }
        return true;
    }

    bool plain_ready_group(const Block& block, std::int64_t i, std::int64_t ratio_done) const noexcept {
        for (int g = 0; g < group; ++g) {
            if (scattered_[i + g] || waits(block, i + g) || need_[i + g] > ratio_done) {
                return false;
            }
        }
        return true;
    }

    /// Back projection and update of row i, a column run or a scattered row.
    bool back_project_row_at(std::int64_t i) noexcept {
        if (back_project_runs_at<1>(i)) {
            return true;
        }
        double sum = 0.0;
        const bool read = visit_scattered(i, [&](std::int64_t k, std::int64_t j) {
            sum = sum + d_.csr.values.data[k] * d_.ratio[j];
            return true;
        });
        if (read) {
            update(i, sum);
        }
        return read;
    }

    /// Calls visit(k, column) for the entries of scattered row i in storage order, each column
    /// read once and checked against the planned ones; false at the first that left them, or
    /// when visit returns false.
    template <class Visit>
    bool visit_scattered(std::int64_t i, Visit visit) const noexcept {
        std::int64_t start = 0, end = 0;
        if (!scattered_[i] || !d_.csr.plain_range(i, start, end)) {
            return false;
        }
        for (std::int64_t k = start; k < end; ++k) {
            std::int64_t j = d_.csr.indices.data[k];
            if (!wrap_index(j, d_.n) || j < first_[i] || j >= need_[i] || !visit(k, j)) {
                return false;
            }
        }
        return true;
    }

    std::int64_t entries_ = 0, seam_entries_ = 0;
    std::vector<Block> blocks_;
    LanePass lanes_ = lane_pass();
    bool adjacent_seams_ = true;  // every block's seams lie in the columns of the block before
};

}  // namespace deconv
