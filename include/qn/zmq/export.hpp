// Export macro for the symbols of libquenor_zmq; everything else is built with hidden visibility.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QN_ZMQ_API __attribute__((visibility("default")))
#else
#define QN_ZMQ_API
#endif
