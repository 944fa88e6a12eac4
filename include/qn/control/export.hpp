// Export macro for the symbols of libquenor_control; everything else is built with hidden
// visibility.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QN_CONTROL_API __attribute__((visibility("default")))
#else
#define QN_CONTROL_API
#endif
