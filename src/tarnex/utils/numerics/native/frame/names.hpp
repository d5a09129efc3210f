// The module's dotted name, source path and the source lines that traceback entries report.
#pragma once

#define DECONV_MODULE_NAME "tarnex.utils.numerics.native.deconvolution"

namespace deconv {

inline constexpr const char module_name[] = DECONV_MODULE_NAME;
inline constexpr const char module_short_name[] = "deconvolution";
inline constexpr const char source_path[] = "tarnex/utils/numerics/native/deconvolution";
inline constexpr const char init_entry_name[] = "init " DECONV_MODULE_NAME;

/// Lines of the import step that failed (traceback entries of "init <module>").
namespace init_line {
inline constexpr int numpy_interface = 1;
inline constexpr int registration = 1;
inline constexpr int numpy_classes = 1;
inline constexpr int numpy_import = 6;
}  // namespace init_line

/// Kernel entries: name and line reported when a pass stops at a bad index.
namespace kernel_line {
inline constexpr int forward = 100;
inline constexpr int compute_ratio = 115;
inline constexpr int back_project_row = 125;
inline constexpr int apply_sensitivity = 145;
inline constexpr int multiply_update = 152;
}  // namespace kernel_line

/// ML_EM_cy: definition line, then the lines of its body's steps.
namespace ml_em_line {
inline constexpr int definition = 162;
inline constexpr int holds = 173;
inline constexpr int estimate = 175;
inline constexpr int predicted = 176;
inline constexpr int ratio = 177;
inline constexpr int correction = 178;
inline constexpr int views = 180;
inline constexpr int passes = 183;
}  // namespace ml_em_line

namespace gaussian_line {
inline constexpr int definition = 260;
inline constexpr int axis_size = 265;
inline constexpr int row_read = 270;
inline constexpr int search_left = 272;
inline constexpr int search_right = 273;
inline constexpr int entries = 276;
inline constexpr int asarray_offsets = 290;
inline constexpr int asarray_indices = 291;
inline constexpr int asarray_values = 292;
}  // namespace gaussian_line

namespace richardson_lucy_line {
inline constexpr int definition = 307;
inline constexpr int width_array = 319;
inline constexpr int width_loop = 322;
inline constexpr int view_x = 325;
inline constexpr int view_width = 326;
inline constexpr int builder = 328;
inline constexpr int solver = 331;
}  // namespace richardson_lucy_line

}  // namespace deconv
