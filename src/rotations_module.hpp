// The interface between the core and the module holding its rotation conversions: the core opens
// the module on the first conversion and calls it through this table of functions.
#pragma once

#include <string>

namespace qn::detail {

// Changed whenever the table changes, so that a core never calls into a module of another layout.
inline constexpr int kRotationsInterface = 1;

// The file the core opens, next to itself or on the library search path.
inline constexpr const char* kRotationsModule = "quenor_core_rotations.so";
// The module's one exported function, returning its table.
inline constexpr const char* kRotationsEntry = "quenor_core_rotations";

// Elements row by row, as the library's matrices and OpenCV's fixed-size matrices hold them.
struct RotationFunctions {
    int interface;
    void (*matrixToVectorFloat)(const float* matrix, float* vector);
    void (*vectorToMatrixFloat)(const float* vector, float* matrix);
    void (*matrixToVectorDouble)(const double* matrix, double* vector);
    void (*vectorToMatrixDouble)(const double* vector, double* matrix);
};

using RotationsEntry = const RotationFunctions* (*)();

// Opens `file` (a path, or a name for the library search path), once per call, and returns its
// table. Throws std::runtime_error naming the file and saying why it cannot be used.
const RotationFunctions& openRotations(const std::string& file);

// The table of the module beside the library (or on the search path), opened on the first call;
// later calls return it at once. Throws as openRotations, and tries again on the next call.
const RotationFunctions& rotations();

} // namespace qn::detail

// The module's entry, the one symbol it exports (named by kRotationsEntry).
extern "C" __attribute__((visibility("default"))) const qn::detail::RotationFunctions*
quenor_core_rotations();
