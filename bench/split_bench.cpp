// The split example as whole processes: one source at its fastest and 1, 2 or 4 analyzing
// processes sharing its frames over push/pull on ipc. The time is the source's run divided by the
// frames analysed over all analyzers, so it falls as analyzers are added while cores are free.
#include "temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

// Declared outside the unnamed namespace so that it refers to the C library's variable; inside, it
// would have internal linkage.
extern char** environ;

namespace {

constexpr long frames = 1000;

// Starts the program and returns without waiting; the caller must pass the pid to finish() once.
// The first argument becomes argv[0], while the path of the program comes from QN_BENCH_SPLIT.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& output,
            const std::string& home) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Actions run in the order they were added: standard output is opened on the file first, then
    // standard error follows it there. The other way round, errors would go to the parent's
    // output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // The halves keep their configuration files below HOME: a scratch one.
    std::vector<std::string> variables{"HOME=" + home};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // The inherited values are dropped so that they cannot compete with the scratch HOME. The
        // lengths include the equals sign, so a variable such as HOMEDIR is still passed on.
        if (std::strncmp(*variable, "HOME=", 5) != 0 &&
            std::strncmp(*variable, "XDG_CONFIG_HOME=", 16) != 0) {
            variables.emplace_back(*variable);
        }
    }
    std::vector<char*> envp;
    // Pointers are taken only once the list is complete, since growing the vector can move its
    // strings.
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the message is built from this value and not
    // from errno.
    const int error =
        posix_spawn(&pid, QN_BENCH_SPLIT, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error(std::string("cannot start " QN_BENCH_SPLIT ": ") +
                                 std::strerror(error));
    }
    return pid;
}

void finish(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("cannot wait for " QN_BENCH_SPLIT);
        }
    }
    // A process ended by a signal counts as failed too, as it has no exit status to check.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(QN_BENCH_SPLIT " failed");
    }
}

// The frames the analyzer's monitor counted ("monitor: N frames received, ...").
long analysed(const std::string& output) {
    // The first matching line wins. A file that cannot be opened or has no such line gives 0.
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        long count = 0;
        if (std::sscanf(line.c_str(), "monitor: %ld frames received", &count) == 1) {
            return count;
        }
    }
    return 0;
}

// Argument: analyzing processes.
void BM_SplitPipeline(benchmark::State& state) {
    qn::test::TempDir dir;
    const std::string endpoint = "--link_endpoint=ipc://" + dir / "frames.sock";
    const std::string link = "--link_highWaterMark=4";
    long total = 0;
    for (auto _ : state) {
        std::vector<pid_t> analyzers;
        for (long i = 0; i < state.range(0); ++i) {
            analyzers.push_back(spawn({"split", "analyzer", endpoint, link, "--idleExit=0.3",
                                       "--analyzer_statistic=deviation"},
                                      dir / ("analyzer" + std::to_string(i)), dir.path()));
        }
        // The analyzers have been spawned by now, but the source has not, so its start-up is part
        // of the time.
        const auto start = std::chrono::steady_clock::now();
        finish(spawn({"split", "source", endpoint, link, "--link_queueSize=16",
                      "--waitForAnalyzers=" + std::to_string(state.range(0)),
                      "--source_frames=" + std::to_string(frames), "--source_rate=10000",
                      "--source_width=960", "--source_height=720"},
                     dir / "source", dir.path()));
        // Taken as soon as the source has exited, so waiting for the analyzers to end is not
        // timed.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long count = 0;
        for (long i = 0; i < state.range(0); ++i) {
            // The analyzer must have exited before its file is read, or the monitor's line might
            // not be there yet.
            finish(analyzers[static_cast<std::size_t>(i)]);
            count += analysed(dir / ("analyzer" + std::to_string(i)));
        }
        // Also keeps the division below from dividing by zero.
        if (count == 0) {
            state.SkipWithError("no frame analysed");
            return;
        }
        total += count;
        // A run of 0.5 s with 1000 frames counted is reported as 500 us.
        state.SetIterationTime(seconds / static_cast<double>(count));
    }
    state.counters["analysed"] =
        benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
}
// One iteration is a whole pipeline run but reports only the time per frame. Left to choose, the
// library would repeat the run a great many times to fill its minimum time, so the count is fixed
// and the spread comes from the repetitions.
BENCHMARK(BM_SplitPipeline)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

} // namespace
