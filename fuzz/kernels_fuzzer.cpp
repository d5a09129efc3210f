// libFuzzer harness for the projection kernels. Every input builds a compressed-row matrix and
// the kernels' vectors with fuzzed lengths, strides (negative and zero included) and contents,
// each in its own exactly sized allocation, runs the five kernels and compares their outputs
// and returned status with plain checked loops written here from the index rule. The rest of
// the input then builds a banded problem, and passes by the single sweep must give the bits
// of passes by the five kernels; so must passes cut into a fuzzed number of blocks, the tasks
// of each stage run in a fuzzed order, with seams wherever the blocks happen to fall.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reconstruction/sweeps/banded_sweep.hpp"
#include "reconstruction/sweeps/blocked_sweep.hpp"
#include "reconstruction/kernels/passes.hpp"

namespace {

using deconv::Kernel;
using deconv::Strided;

/// Elements of one strided vector in a malloc'd block that covers exactly the bytes it spans.
template <class T>
struct Vector {
    // Base address for free(). It is kept apart from data, which points inside the block when
    // there is a shift or a negative stride.
    char* block = nullptr;
    // Address of element 0, which is the highest element in memory when the stride is negative. It
    // stays null for an empty vector.
    char* data = nullptr;
    std::int64_t length = 0;
    // Counted in bytes, not elements, and not necessarily a multiple of sizeof(T).
    std::int64_t stride = 0;

    Vector() = default;
    // The destructor frees the block, so a copied Vector would free the same memory twice.
    Vector(const Vector&) = delete;
    Vector& operator=(const Vector&) = delete;
    ~Vector() { std::free(block); }

    /// `step` counts elements; a step of 2 adds 3 bytes, and `shift` moves the data off its
    /// alignment, since exporters may hand out any address and any stride.
    void allocate(std::int64_t n, std::int64_t step, std::int64_t shift) {
        length = n;
        // For doubles a step of 2 gives 2 * 8 + 3 = 19 bytes, so neighbouring elements cannot both
        // be aligned; a step of -3 gives -24.
        stride = step * static_cast<std::int64_t>(sizeof(T)) + (step == 2 ? 3 : 0);
        if (n == 0) {
            return;  // an empty view has no data at all, as for None
        }
        // The distance from the first to the last element plus one element. Four doubles at stride
        // -24 span 3 * 24 + 8 = 80 bytes; a zero stride spans just one element, shared by all
        // indices.
        const std::int64_t span = (n - 1) * (stride < 0 ? -stride : stride) + sizeof(T);
        block = static_cast<char*>(std::malloc(static_cast<std::size_t>(span + shift)));
        // Gives the gaps and the shifted byte a defined content as well as the elements.
        std::memset(block, 0xA5, static_cast<std::size_t>(span + shift));
        // A negative stride walks down from the top of the block: in the 80-byte example element 0
        // sits at offset 72 and element 3 at offset 0, so all accesses stay inside.
        data = block + shift + (stride < 0 ? span - sizeof(T) : 0);
    }
    // Goes through memcpy because the address may not be aligned for T, which rules out
    // dereferencing a T pointer. The caller must keep i within [0, length).
    T get(std::int64_t i) const {
        T value;
        std::memcpy(&value, data + i * stride, sizeof value);
        return value;
    }
    // With a zero stride each call overwrites the same bytes, so the last value set is the one
    // that all indices read back.
    void set(std::int64_t i, T value) { std::memcpy(data + i * stride, &value, sizeof value); }
    // The view borrows the block, so the Vector must outlive it.
    Strided<T> view() { return Strided<T>{data, length, stride}; }
    Strided<const T> const_view() const { return Strided<const T>{data, length, stride}; }
    // A contiguous snapshot in index order. The reference loops work on these copies and so do not
    // depend on strides or alignment.
    std::vector<T> contents() const {
        std::vector<T> out;
        for (std::int64_t i = 0; i < length; ++i) {
            out.push_back(get(i));
        }
        return out;
    }
};

/// The index rule: negative counts from the end; false when outside [0, length).
bool wrap(std::int64_t& i, std::int64_t length) {
    // The length is added once at most: with length 5, -1 becomes 4, while -6 becomes -1 and is
    // refused. The sum cannot overflow, since a negative number meets a non-negative one. On
    // refusal i may already have been changed.
    if (i < 0) {
        i += length;
    }
    return i >= 0 && i < length;
}

// Three picks in eight give the matching length; the others give zero, one off, or an unrelated
// length up to 40, so that kernels meet vectors that are too short or too long.
std::int64_t fuzzed_length(FuzzedDataProvider& fdp, std::int64_t around) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            return 0;
        case 1:
            return around > 0 ? around - 1 : 0;
        case 2:
        case 3:
        case 4:
            return around;
        case 5:
            return around + 1;
        default:
            return fdp.ConsumeIntegralInRange<std::int64_t>(0, 40);
    }
}

/// Steps of a vector that is only read: a zero step (every element the same) is allowed.
std::int64_t input_step(FuzzedDataProvider& fdp) {
    // Repeated entries weight the draw: half of the picks are contiguous.
    constexpr std::int64_t steps[] = {1, 1, 1, 1, -1, 2, -3, 0};
    return steps[fdp.ConsumeIntegralInRange<int>(0, 7)];
}

/// Steps of a vector that a kernel writes: never zero, as the solver's working arrays.
std::int64_t output_step(FuzzedDataProvider& fdp) {
    // With a zero step all outputs would share one element, and the result could not match a
    // reference that keeps them apart; a step of 3 takes that place.
    constexpr std::int64_t steps[] = {1, 1, 1, 1, -1, 2, -3, 3};
    return steps[fdp.ConsumeIntegralInRange<int>(0, 7)];
}

// One pick in four moves the data by a single byte.
std::int64_t shift(FuzzedDataProvider& fdp) { return fdp.ConsumeIntegralInRange<int>(0, 3) == 0 ? 1 : 0; }

double fuzzed_double(FuzzedDataProvider& fdp) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
        // Any bit pattern is possible here, including NaNs, infinities and subnormals.
        case 0: {
            std::uint64_t bits = fdp.ConsumeIntegral<std::uint64_t>();
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        case 1:
            // A predicted value of -1e-12 cancels the 1e-12 added in the ratio, making the
            // denominator exactly zero.
            return -1e-12;
        case 2:
            return 0.0;
        default:
            return fdp.ConsumeFloatingPointInRange<double>(-4.0, 100.0);
    }
}

// Mixes arbitrary values and both ends of the int64 range, where careless index arithmetic would
// overflow, with positions up to two past either end: for length 10 the default draws from -12 to
// 12, while -10 to 9 are valid.
std::int64_t fuzzed_position(FuzzedDataProvider& fdp, std::int64_t length) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            return fdp.ConsumeIntegral<std::int64_t>();
        case 1:
            return INT64_MIN + fdp.ConsumeIntegralInRange<std::int64_t>(0, 2);
        case 2:
            return INT64_MAX - fdp.ConsumeIntegralInRange<std::int64_t>(0, 2);
        default:
            return fdp.ConsumeIntegralInRange<std::int64_t>(-length - 2, length + 2);
    }
}

template <class T>
void fill_doubles(FuzzedDataProvider& fdp, Vector<T>& v) {
    // Writes through set, so a vector with a zero step ends up holding the last value drawn.
    for (std::int64_t i = 0; i < v.length; ++i) {
        v.set(i, fuzzed_double(fdp));
    }
}

/// The inputs of one run: matrix, the vectors the kernels read and the ones they write.
struct Problem {
    Vector<std::int64_t> offsets;
    Vector<std::int32_t> indices;
    Vector<double> values, estimate, y, sensitivity, predicted, ratio, correction;

    // The views point into this Problem's vectors, so the matrix must not outlive it.
    deconv::CsrMatrix matrix() const {
        return deconv::CsrMatrix{offsets.const_view(), indices.const_view(), values.const_view()};
    }
};

void build(FuzzedDataProvider& fdp, Problem& p) {
    const std::int64_t n = fdp.ConsumeIntegralInRange<std::int64_t>(0, 24);
    const std::int64_t nnz = fdp.ConsumeIntegralInRange<std::int64_t>(0, 64);
    // Row i needs offsets i and i + 1, hence n + 1 entries for n rows; a shorter draw makes a late
    // row fail.
    p.offsets.allocate(fuzzed_length(fdp, n + 1), input_step(fdp), shift(fdp));
    // The lengths of indices and values are drawn separately, so an entry can exist in one and be
    // missing from the other.
    p.indices.allocate(fuzzed_length(fdp, nnz), input_step(fdp), shift(fdp));
    p.values.allocate(fuzzed_length(fdp, nnz), input_step(fdp), shift(fdp));
    p.y.allocate(fuzzed_length(fdp, n), input_step(fdp), shift(fdp));
    p.sensitivity.allocate(fuzzed_length(fdp, n), input_step(fdp), shift(fdp));
    // Has exactly n elements, as it sets the number of rows in the forward projection. It takes an
    // output step because the last kernel writes it.
    p.estimate.allocate(n, output_step(fdp), shift(fdp));
    p.predicted.allocate(fuzzed_length(fdp, n), output_step(fdp), shift(fdp));
    p.ratio.allocate(fuzzed_length(fdp, n), output_step(fdp), shift(fdp));
    p.correction.allocate(fuzzed_length(fdp, n), output_step(fdp), shift(fdp));
    // Offsets: mostly a plausible running count, sometimes anything.
    std::int64_t running = fdp.ConsumeIntegralInRange<std::int64_t>(-3, 3);
    for (std::int64_t i = 0; i < p.offsets.length; ++i) {
        // An outlier replaces one offset without disturbing the running count, so the following
        // offsets are plausible again.
        if (fdp.ConsumeIntegralInRange<int>(0, 5) == 0) {
            p.offsets.set(i, fuzzed_position(fdp, nnz));
        } else {
            // A step of -1 makes a row start after its end, for instance 7 to 6, which the loops
            // treat as empty, just like a repeated offset.
            running += fdp.ConsumeIntegralInRange<std::int64_t>(-1, 5);
            p.offsets.set(i, running);
        }
    }
    for (std::int64_t k = 0; k < p.indices.length; ++k) {
        const int pick = fdp.ConsumeIntegralInRange<int>(0, 9);
        // INT32_MIN remains negative after the length is added and must be refused. The usual
        // range reaches two past the valid columns on both sides: with n = 24 it is -26 to 26.
        std::int32_t column = pick == 0   ? fdp.ConsumeIntegral<std::int32_t>()
                              : pick == 1 ? INT32_MIN
                                          : fdp.ConsumeIntegralInRange<std::int32_t>(
                                                -static_cast<std::int32_t>(n) - 2,
                                                static_cast<std::int32_t>(n) + 2);
        p.indices.set(k, column);
    }
    fill_doubles(fdp, p.values);
    fill_doubles(fdp, p.estimate);
    fill_doubles(fdp, p.y);
    fill_doubles(fdp, p.sensitivity);
    // The output vectors get contents too, so that a kernel which leaves an element unwritten, or
    // writes one it should not, shows up in the comparison.
    fill_doubles(fdp, p.predicted);
    fill_doubles(fdp, p.ratio);
    fill_doubles(fdp, p.correction);
}

// ---- reference loops, one per kernel, on copies of the vectors ----------------------------

struct Csr {
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> indices;
    std::vector<double> values;

    // Both positions follow the index rule against the length of offsets. With 4 offsets, row 2
    // reads positions 2 and 3, and row 3 fails because position 4 does not exist. On failure start
    // and end are left unset.
    bool row(std::int64_t i, std::int64_t& start, std::int64_t& end) const {
        std::int64_t a = i, b = i + 1;
        const auto n = static_cast<std::int64_t>(offsets.size());
        if (!wrap(a, n) || !wrap(b, n)) {
            return false;
        }
        start = offsets[a];
        end = offsets[b];
        return true;
    }
    // Wraps k separately for the two arrays, since their lengths may differ: with 5 indices and 4
    // values, k = -1 pairs indices[4] with values[3], and k = 4 fails. The outputs count only when
    // the result is true.
    bool entry(std::int64_t k, std::int64_t columns, double& weight, std::int64_t& column) const {
        std::int64_t ki = k, kv = k;
        if (!wrap(ki, static_cast<std::int64_t>(indices.size())) ||
            !wrap(kv, static_cast<std::int64_t>(values.size()))) {
            return false;
        }
        weight = values[kv];
        column = indices[ki];
        return wrap(column, columns);
    }
};

bool reference_forward(const Csr& m, const std::vector<double>& estimate, std::vector<double>& predicted) {
    // Clearing comes before the first row is looked up, so a failure in row 0 still leaves zeros
    // behind.
    for (double& p : predicted) {
        p = 0.0;
    }
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(estimate.size()); ++i) {
        std::int64_t start, end;
        if (!m.row(i, start, end)) {
            return false;
        }
        // Wild offsets cannot make this loop run long: it stops at the first k outside the arrays,
        // so it visits at most the negative and the non-negative positions once.
        for (std::int64_t k = start; k < end; ++k) {
            double weight;
            std::int64_t j;
            if (!m.entry(k, static_cast<std::int64_t>(predicted.size()), weight, j)) {
                // The sums added so far stay in place; the caller compares this partial output as
                // well as the status.
                return false;
            }
            const double product = estimate[i] * weight;
            // Contributions are added in row and entry order. Another order could round
            // differently and fail the bitwise comparison.
            predicted[j] = product + predicted[j];
        }
    }
    return true;
}

bool reference_ratio(const std::vector<double>& y, const std::vector<double>& predicted,
                     std::vector<double>& ratio) {
    // The length of y decides how far to go. Elements before a failing j are already written, and
    // a longer ratio keeps its old tail.
    for (std::size_t j = 0; j < y.size(); ++j) {
        if (j >= predicted.size() || j >= ratio.size()) {
            return false;
        }
        // The added constant keeps a zero prediction from dividing by zero: y = 2 with predicted 0
        // gives about 2e12.
        ratio[j] = y[j] / (predicted[j] + 1e-12);
    }
    return true;
}

bool reference_backward(const Csr& m, const std::vector<double>& ratio, std::vector<double>& correction) {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(correction.size()); ++i) {
        std::int64_t start, end;
        if (!m.row(i, start, end)) {
            return false;
        }
        // The sum stays local until the row is complete, so a row that fails midway leaves
        // correction[i] at its old value, while an empty row stores 0.
        double sum = 0.0;
        for (std::int64_t k = start; k < end; ++k) {
            double weight;
            std::int64_t j;
            if (!m.entry(k, static_cast<std::int64_t>(ratio.size()), weight, j)) {
                return false;
            }
            sum = sum + weight * ratio[j];
        }
        correction[i] = sum;
    }
    return true;
}

bool reference_sensitivity(const std::vector<double>& sensitivity, std::vector<double>& correction) {
    for (std::size_t j = 0; j < correction.size(); ++j) {
        if (j >= sensitivity.size()) {
            return false;
        }
        // The floor limits division by tiny or negative sensitivities: a correction of 3 over 0
        // becomes about 3e12. fmax ignores a NaN operand, so a NaN sensitivity also counts as
        // 1e-12.
        correction[j] = correction[j] / std::fmax(sensitivity[j], 1e-12);
    }
    return true;
}

bool reference_update(const std::vector<double>& correction, std::vector<double>& estimate) {
    // The estimate sets the count; if correction is shorter, the leading elements are already
    // updated when this fails.
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        if (i >= correction.size()) {
            return false;
        }
        estimate[i] = estimate[i] * correction[i];
    }
    return true;
}

// ---- comparison ---------------------------------------------------------------------------

bool same(double a, double b) {
    // NaNs match whatever their sign and payload, which may depend on operand order. Other values
    // must match in every bit, so 0.0 and -0.0 differ.
    if (std::isnan(a) && std::isnan(b)) {
        return true;
    }
    return std::memcmp(&a, &b, sizeof a) == 0;
}

[[noreturn]] void report(const char* kernel, const char* what) {
    std::fprintf(stderr, "kernel %s: %s\n", kernel, what);
    // Aborting makes libFuzzer record the input as a crash.
    std::abort();
}

// Expects want to have been made from got's own contents before the call, so that both have the
// same length. Values are printed with %a to show them exactly.
void expect_equal(const char* kernel, const std::vector<double>& want, const Vector<double>& got) {
    std::vector<double> have = got.contents();
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!same(want[i], have[i])) {
            std::fprintf(stderr, "element %zu: expected %a, got %a\n", i, want[i], have[i]);
            report(kernel, "output differs from the reference loop");
        }
    }
}

// Takes the expected failure code as a separate argument because it need not bear the kernel's
// name: backward reports Kernel::back_project_row.
void expect_status(const char* kernel, bool reference_ok, Kernel got, Kernel failing) {
    if (reference_ok && got != Kernel::none) {
        report(kernel, "reported an index error the reference did not meet");
    }
    if (!reference_ok && got != failing) {
        report(kernel, "did not report the index error the reference met");
    }
}

/// Inputs must come back untouched, byte for byte.
template <class T>
void expect_unchanged(const char* kernel, const std::vector<T>& before, const Vector<T>& after) {
    std::vector<T> now = after.contents();
    // Comparing bytes also covers NaNs, which == would call different. An empty vector is skipped
    // because its data() may be null, which memcmp does not accept.
    if (!before.empty() && std::memcmp(before.data(), now.data(), before.size() * sizeof(T)) != 0) {
        report(kernel, "wrote to an input");
    }
}

// ---- the banded sweep against the kernels ------------------------------------------------

/// Contiguous vectors of one banded solve; each pass route gets its own working copies.
struct Banded {
    std::vector<std::int64_t> offsets;
    std::vector<std::int32_t> indices;
    std::vector<double> values, y, sensitivity;
    bool weighted = true;

    // The vectors that passes write. Copying a Work gives another route the same starting point,
    // while the inputs in Banded are shared.
    struct Work {
        std::vector<double> estimate, predicted, ratio, correction;
    };

    template <class T>
    static Strided<const T> in(const std::vector<T>& v) {
        // Strided counts its stride in bytes over a char pointer, hence the cast. The view borrows
        // the vector, which must not be resized or destroyed while in use.
        return Strided<const T>{reinterpret_cast<const char*>(v.data()), static_cast<std::int64_t>(v.size()),
                                static_cast<std::int64_t>(sizeof(T))};
    }
    static Strided<double> out(std::vector<double>& v) {
        return Strided<double>{reinterpret_cast<char*>(v.data()), static_cast<std::int64_t>(v.size()),
                               static_cast<std::int64_t>(sizeof(double))};
    }
    // The result points into both this Banded and w, so both must stay alive and keep their sizes
    // during the passes.
    deconv::Problem problem(Work& w) const {
        return deconv::Problem{deconv::CsrMatrix{in(offsets), in(indices), in(values)},
                               in(y),
                               in(sensitivity),
                               weighted,
                               out(w.estimate),
                               out(w.predicted),
                               out(w.ratio),
                               out(w.correction)};
    }
};

/// Rows are runs of columns around the diagonal, mostly in band order, sometimes not (a row
/// far off, an empty row, a run with a gap), so the sweep's planning meets every case.
void build_banded(FuzzedDataProvider& fdp, Banded& b, Banded::Work& w) {
    const std::int64_t n = fdp.ConsumeIntegralInRange<std::int64_t>(1, 40);
    const std::int64_t width = fdp.ConsumeIntegralInRange<std::int64_t>(0, 6);
    // The leading 0 lets row i run from offsets[i] to offsets[i + 1].
    b.offsets.assign(1, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        // With width 2, row 4 nominally covers columns 2 to 6; both its start and its length may
        // then vary by one.
        std::int64_t first = i - width + fdp.ConsumeIntegralInRange<std::int64_t>(-1, 1);
        std::int64_t count = 2 * width + 1 + fdp.ConsumeIntegralInRange<std::int64_t>(-1, 1);
        switch (fdp.ConsumeIntegralInRange<int>(0, 15)) {
            case 0: count = 0; break;
            case 1: first = fdp.ConsumeIntegralInRange<std::int64_t>(0, n - 1); break;
            case 2: first = 0; count = n; break;
            // Stretches the run to the left while its end becomes i plus the former count. For i =
            // 4, first = 2 and count = 5, moving back by 1 gives first = 1 and count = 8, columns
            // 1 to 8.
            case 3: first -= fdp.ConsumeIntegralInRange<std::int64_t>(0, n); count += i - first; break;
            default: break;
        }
        // The start may be clamped to n itself, in which case the next line leaves a count of 0.
        // Together the two clamps keep the columns within 0 to n - 1.
        first = std::clamp<std::int64_t>(first, 0, n);
        count = std::clamp<std::int64_t>(count, 0, n - first);
        for (std::int64_t t = 0; t < count; ++t) {
            b.indices.push_back(static_cast<std::int32_t>(first + t));
        }
        if (count > 2 && fdp.ConsumeIntegralInRange<int>(0, 30) == 0) {
            b.indices.back() = static_cast<std::int32_t>(first);  // breaks the run
        }
        if (count > 0 && fdp.ConsumeIntegralInRange<int>(0, 30) == 0) {
            // With n = 10, column 7 is stored as -3, which the index rule turns back into 7.
            b.indices.back() -= static_cast<std::int32_t>(n);  // the same column, counted from the end
        }
        // Pushed for empty rows too, which then repeat the previous offset, so there are always n
        // + 1 offsets.
        b.offsets.push_back(static_cast<std::int64_t>(b.indices.size()));
    }
    b.weighted = fdp.ConsumeBool();
    auto doubles = [&](std::vector<double>& v, std::size_t size) {
        v.resize(size);
        for (double& x : v) {
            x = fuzzed_double(fdp);
        }
    };
    doubles(b.values, b.indices.size());
    doubles(b.y, static_cast<std::size_t>(n));
    doubles(b.sensitivity, static_cast<std::size_t>(n));
    doubles(w.estimate, static_cast<std::size_t>(n));
    w.predicted.assign(static_cast<std::size_t>(n), 0.0);
    w.ratio.assign(static_cast<std::size_t>(n), 0.0);
    w.correction.assign(static_cast<std::size_t>(n), 0.0);
}

// Compares the estimates alone; the other working vectors are left out and may differ between
// routes.
void expect_same_estimate(const char* route, const Banded::Work& want, const Banded::Work& got) {
    for (std::size_t i = 0; i < want.estimate.size(); ++i) {
        if (!same(want.estimate[i], got.estimate[i])) {
            std::fprintf(stderr, "estimate %zu: kernels %a, %s %a\n", i, want.estimate[i], route, got.estimate[i]);
            report(route, "estimate differs from the kernels' passes");
        }
    }
}

/// The blocks' tasks of one stage, in an order the input chooses.
std::vector<unsigned> task_order(FuzzedDataProvider& fdp, unsigned blocks) {
    std::vector<unsigned> order(blocks);
    for (unsigned b = 0; b < blocks; ++b) {
        order[b] = b;
    }
    // A Fisher-Yates shuffle, so the result is a permutation and no block is skipped or run twice.
    // Once the input is used up the draws are 0, and three blocks come out as 1, 2, 0.
    for (unsigned b = blocks; b > 1; --b) {
        std::swap(order[b - 1], order[fdp.ConsumeIntegralInRange<unsigned>(0, b - 1)]);
    }
    return order;
}

/// Passes by blocks, run stage by stage on this thread as a crew would run them: sweep (after
/// settling the pass before), join the seams, and at the end settle.
void check_blocked(FuzzedDataProvider& fdp, const Banded& b, const Banded::Work& start, const Banded::Work& want,
                   int passes) {
    // Works on its own copy, which must outlive the sweep because the problem below points into
    // it.
    Banded::Work by_blocks = start;
    const auto blocks = fdp.ConsumeIntegralInRange<unsigned>(1, 9);
    deconv::BlockedSweep sweep;
    const deconv::Problem problem = b.problem(by_blocks);
    // A problem that the sweep declines leaves nothing to compare, so this ends the check without
    // a report.
    if (!sweep.prepare(problem)) {
        return;
    }
    // The rows are planned in two pieces, as two threads would plan them.
    const std::int64_t cut = fdp.ConsumeIntegralInRange<std::int64_t>(0, sweep.rows());
    // The short circuit keeps the order: both pieces are planned before the plan is finished. A
    // cut at 0 or at the last row makes one piece empty.
    if (!sweep.plan_rows(0, cut) || !sweep.plan_rows(cut, sweep.rows()) || !sweep.finish_plan(blocks)) {
        return;
    }
    for (int pass = 0; pass < passes; ++pass) {
        for (const unsigned block : task_order(fdp, blocks)) {
            // Settling the previous pass and sweeping this one form a single task per block, so
            // one block may already be sweeping before another has settled. The first pass has
            // nothing to settle.
            if ((pass > 0 && sweep.settle(block) != Kernel::none) || sweep.sweep(block) != Kernel::none) {
                report("blocks", "a planned sweep met an index error");
            }
        }
        // Starts once all blocks have been swept, and draws a new order, so that neither stage can
        // rely on the sequence of the other.
        for (const unsigned block : task_order(fdp, blocks)) {
            sweep.join_seams(block);
        }
    }
    // The loop settles a pass at the start of the next one, so the last pass is still open here.
    // Two passes run as sweep, join, settle and sweep, join, settle.
    for (const unsigned block : task_order(fdp, blocks)) {
        if (sweep.settle(block) != Kernel::none) {
            report("blocks", "a planned settle met an index error");
        }
    }
    expect_same_estimate("blocks", want, by_blocks);
}

void check_sweep(FuzzedDataProvider& fdp) {
    Banded b;
    Banded::Work by_kernels;
    build_banded(fdp, b, by_kernels);
    // Saved before any pass runs, because the kernels change by_kernels in place and the blocked
    // route must begin from the same values.
    const Banded::Work start = by_kernels;
    Banded::Work by_sweep = by_kernels;
    const int passes = fdp.ConsumeIntegralInRange<int>(1, 3);
    deconv::BandedSweep sweep;
    const bool banded = sweep.plan(b.problem(by_sweep));
    const deconv::Problem kernels = b.problem(by_kernels);
    for (int pass = 0; pass < passes; ++pass) {
        // The kernels run even when no plan was made, since their estimate is also the reference
        // for the blocked route. The matrix built above keeps its columns in range, so an index
        // error on either side is a failure.
        if ((banded && sweep.pass() != Kernel::none) || deconv::run_pass(kernels) != Kernel::none) {
            report("sweep", "a planned sweep met an index error");
        }
    }
    if (banded) {
        expect_same_estimate("sweep", by_kernels, by_sweep);
    }
    check_blocked(fdp, b, start, by_kernels, passes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The kernel checks and the banded check draw from this one provider, so the order of the
    // draws decides what an input means.
    FuzzedDataProvider fdp(data, size);
    Problem p;
    build(fdp, p);
    const deconv::CsrMatrix matrix = p.matrix();
    // Copied before any kernel runs. It feeds the reference loops and later serves as the "before"
    // state of the matrix.
    const Csr csr{p.offsets.contents(), p.indices.contents(), p.values.contents()};

    {
        const std::vector<double> estimate = p.estimate.contents();
        // The expected output starts from the present contents, so elements that a kernel should
        // leave alone are compared too.
        std::vector<double> want = p.predicted.contents();
        const bool ok = reference_forward(csr, estimate, want);
        const Kernel got = deconv::forward(matrix, p.estimate.const_view(), p.predicted.view());
        expect_status("forward", ok, got, Kernel::forward);
        expect_equal("forward", want, p.predicted);
        expect_unchanged("forward", estimate, p.estimate);
    }
    {
        // Takes predicted as the forward kernel left it, even if that stopped at an index error;
        // the kernels are chained like this to the end.
        const std::vector<double> y = p.y.contents(), predicted = p.predicted.contents();
        std::vector<double> want = p.ratio.contents();
        const bool ok = reference_ratio(y, predicted, want);
        const Kernel got = deconv::compute_ratio(p.y.const_view(), p.predicted.const_view(), p.ratio.view());
        expect_status("compute_ratio", ok, got, Kernel::compute_ratio);
        expect_equal("compute_ratio", want, p.ratio);
        expect_unchanged("compute_ratio", y, p.y);
        expect_unchanged("compute_ratio", predicted, p.predicted);
    }
    {
        const std::vector<double> ratio = p.ratio.contents();
        std::vector<double> want = p.correction.contents();
        const bool ok = reference_backward(csr, ratio, want);
        const Kernel got = deconv::backward(matrix, p.ratio.const_view(), p.correction.view());
        expect_status("backward", ok, got, Kernel::back_project_row);
        expect_equal("backward", want, p.correction);
        expect_unchanged("backward", ratio, p.ratio);
    }
    {
        const std::vector<double> sensitivity = p.sensitivity.contents();
        // This kernel reads and writes correction, so the reference must copy it before the call.
        std::vector<double> want = p.correction.contents();
        const bool ok = reference_sensitivity(sensitivity, want);
        const Kernel got = deconv::apply_sensitivity(p.sensitivity.const_view(), p.correction.view());
        expect_status("apply_sensitivity", ok, got, Kernel::apply_sensitivity);
        expect_equal("apply_sensitivity", want, p.correction);
        expect_unchanged("apply_sensitivity", sensitivity, p.sensitivity);
    }
    {
        const std::vector<double> correction = p.correction.contents();
        // The estimate, so far an input, is now the output and is updated in place.
        std::vector<double> want = p.estimate.contents();
        const bool ok = reference_update(correction, want);
        const Kernel got = deconv::multiply_update(p.correction.const_view(), p.estimate.view());
        expect_status("multiply_update", ok, got, Kernel::multiply_update);
        expect_equal("multiply_update", want, p.estimate);
        expect_unchanged("multiply_update", correction, p.correction);
    }
    // The matrix is only read.
    expect_unchanged("matrix", csr.offsets, p.offsets);
    expect_unchanged("matrix", csr.indices, p.indices);
    expect_unchanged("matrix", csr.values, p.values);
    // Comes last, using what input remains. When none is left the provider returns the low end of
    // its ranges, which gives a matrix of one empty row.
    check_sweep(fdp);
    return 0;
}
