// Export macro for the symbols of libquenor_record; everything else is built with hidden
// visibility.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QN_RECORD_API __attribute__((visibility("default")))
#else
#define QN_RECORD_API
#endif
