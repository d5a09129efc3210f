// Which pass runs in lanes on this processor: decided once, when the module is loaded.
#include <cstdlib>
#include <cstring>

#include "reconstruction/lane_pass.hpp"

namespace deconv {
namespace {

LanePass chosen_at_load() noexcept {
    const char* asked = std::getenv("TARNEX_DECONVOLUTION_LANES");
    if (asked != nullptr && std::strcmp(asked, "scalar") == 0) {
        return nullptr;
    }
#if defined(DECONVOLUTION_AVX2_LANES)
    __builtin_cpu_init();  // this runs among the library's constructors, maybe before libgcc's own
    if (__builtin_cpu_supports("avx2")) {
        return &banded_pass_avx2;
    }
#endif
    return nullptr;
}

const LanePass chosen = chosen_at_load();

}  // namespace

LanePass lane_pass() noexcept { return chosen; }

}  // namespace deconv
