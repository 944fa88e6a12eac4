// The program the process benchmarks start: it fills one frame, stays a given number of
// milliseconds, prints one line and exits. Built twice: linked to the shared library as a client
// is, and plain (QN_BENCH_PLAIN), the same program without it.
//   process_child [frame|pool|rotation] [milliseconds]
// "frame" takes the frame from malloc, "pool" from the process-wide pool, neither takes none;
// "rotation" converts one rotation vector, which loads the rotations' module and OpenCV.
#ifndef QN_BENCH_PLAIN
#include <qn/math.hpp>
#include <qn/memorypool.hpp>
#include <qn/time.hpp>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const long milliseconds = argc > 2 ? std::atol(argv[2]) : 0;
    constexpr std::size_t kFrame = 1 << 20;
    long result = 0;
    if (mode == "frame") {
        char* frame = static_cast<char*>(std::malloc(kFrame));
        if (frame == nullptr) {
            return 1;
        }
        std::memset(frame, 1, kFrame);
        result += frame[0];
        std::free(frame);
    }
#ifndef QN_BENCH_PLAIN
    // A call into the library, so that it is loaded however the linker treats unused libraries.
    result += qn::timestamp_us() > 0 ? 1 : 0;
    if (mode == "pool") {
        // The pool and its thread then exist until the exit, where the pool prints its report.
        auto buffer = qn::globalMemoryPool().acquire(kFrame);
        std::memset(buffer.data(), 1, buffer.size());
        result += buffer.data()[0];
    }
    if (mode == "rotation") {
        const auto matrix = qn::math::rodrigues(qn::types::Mat<double, 3, 1>{0, 0, 1});
        result += matrix(2, 2) == 1.0 ? 1 : 0;
    }
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    std::cout << mode << ' ' << result << std::endl;
    return 0;
}
