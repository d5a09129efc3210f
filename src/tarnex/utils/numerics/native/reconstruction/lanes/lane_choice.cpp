// Which pass runs in lanes on this processor: decided once, when the module is loaded.
#include <cstdlib>
#include <cstring>

#include "reconstruction/lanes/lane_pass.hpp"

namespace deconv {
namespace {

/// The widest pass this processor runs, no wider than TARNEX_DECONVOLUTION_LANES asks
/// ("scalar", "avx2"; anything else or nothing: the widest).
LanePass chosen_at_load() noexcept {
    const char* asked = std::getenv("TARNEX_DECONVOLUTION_LANES");
    const bool scalar = asked != nullptr && std::strcmp(asked, "scalar") == 0;
    const bool at_most_avx2 = asked != nullptr && std::strcmp(asked, "avx2") == 0;
    if (scalar) {
        return nullptr;
    }
#if defined(DECONVOLUTION_LANES_X86)
    __builtin_cpu_init();  // this runs among the library's constructors, maybe before libgcc's own
    if (!at_most_avx2 && __builtin_cpu_supports("avx512f")) {
        return &banded_pass_avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
        return &banded_pass_avx2;
    }
#else
    static_cast<void>(at_most_avx2);
#endif
    return nullptr;
}

const LanePass chosen = chosen_at_load();

}  // namespace

LanePass lane_pass() noexcept { return chosen; }

}  // namespace deconv
