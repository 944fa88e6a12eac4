// Whole processes, started and waited for: what every command-line tool, test and script run on
// the library pays before its first line and after its last, against the same program without
// the library. The programs are built beside this benchmark (process_child.cpp).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

// Runs `program mode milliseconds` with its output sent to /dev/null and waits for it; throws
// unless it exits with status 0.
void runToExit(const char* program, const char* mode, const std::string& milliseconds) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>(mode),
                          const_cast<char*>(milliseconds.c_str()), nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error(std::string("cannot start ") + program + ": " +
                                 std::strerror(error));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("cannot wait for ") + program);
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(std::string(program) + " " + mode + " failed");
    }
}

// Argument: how long the program stays after filling its frame, in milliseconds.
void processRuns(benchmark::State& state, const char* program, const char* mode) {
    const std::string milliseconds = std::to_string(state.range(0));
    for (auto _ : state) {
        runToExit(program, mode, milliseconds);
    }
}

void runTimes(benchmark::internal::Benchmark* b) {
    b->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// A plain C++ program: the floor of starting and ending a process here.
void BM_Process_Plain(benchmark::State& state) { processRuns(state, QN_BENCH_CHILD_PLAIN, ""); }
BENCHMARK(BM_Process_Plain)->Apply(runTimes);

// The same program linked to the library (and so to what the library links).
void BM_Process_Linked(benchmark::State& state) { processRuns(state, QN_BENCH_CHILD, ""); }
BENCHMARK(BM_Process_Linked)->Apply(runTimes);

// The linked program converting one rotation: its first conversion opens the rotations' module and
// the OpenCV libraries behind it, which a program converting none never loads.
void BM_Process_Rotation(benchmark::State& state) {
    processRuns(state, QN_BENCH_CHILD, "rotation");
}
BENCHMARK(BM_Process_Rotation)->Apply(runTimes);

// The linked program filling one frame from malloc, and the same taking its frame from the
// process-wide pool: the pool's thread starts, and at the exit the pool prints its report and
// ends its thread. Once at once, once after 50 ms, as a short tool run.
void BM_Process_MallocFrame(benchmark::State& state) {
    processRuns(state, QN_BENCH_CHILD, "frame");
}
BENCHMARK(BM_Process_MallocFrame)->Apply(runTimes)->Arg(50);

void BM_Process_PoolFrame(benchmark::State& state) { processRuns(state, QN_BENCH_CHILD, "pool"); }
BENCHMARK(BM_Process_PoolFrame)->Apply(runTimes)->Arg(50);

} // namespace
