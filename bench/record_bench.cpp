// Recording and replay: 1 MiB frames into a tmpfs file against a bare write(2) loop of the same
// bytes, five camera-sized streams at 30 frames a second with nothing lost, the cost of a send
// with the recorder (continuous and snapshot) attached against the same send without it, and
// the spacing of a 1 kHz stream played back at its recorded pace.
#include <qn/connection.hpp>
#include <qn/memorypool.hpp>
#include <qn/messageregistry.hpp>
#include <qn/queued_input.hpp>
#include <qn/record/mcap.hpp>
#include <qn/record/player.hpp>
#include <qn/record/recorder.hpp>
#include <qn/typed.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A frame whose pixels live in a pool buffer, as a camera's do.
struct BenchFrame : qn::Message<BenchFrame> {
    static constexpr const char* typeName = "bench::Frame";
    BenchFrame() = default;
    explicit BenchFrame(std::size_t bytes) : pixels(qn::globalMemoryPool().acquire(bytes)) {}
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("index", "pixels"), index, pixels);
    }
    std::uint64_t index = 0;
    qn::PoolBuffer pixels;
};

struct Tick : qn::Message<Tick> {
    static constexpr const char* typeName = "bench::Tick";
    template <class Fields>
    void fields(Fields& f) {
        f(qn::fieldNames("n"), n);
    }
    std::uint64_t n = 0;
};

void registerTypes() {
    auto* registry = qn::MessageRegistry::defaultRegistry();
    if (!registry->isRegistered(BenchFrame::typeName)) {
        registry->registerMessage<BenchFrame>();
        registry->registerMessage<Tick>();
    }
}

// tmpfs when the machine has it, so the figures are of the code and not of a disk.
std::string scratchFile(const char* name) {
    const std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return dir + "/quenor-bench-" + std::to_string(::getpid()) + "-" + name;
}

constexpr std::size_t kMiB = 1024 * 1024;
// Files are started again after this much, so tmpfs holds at most one of them.
constexpr std::uint64_t kFileLimit = 256 * kMiB;

void BM_Write_Frames1MiB(benchmark::State& state) {
    const std::string path = scratchFile("write");
    std::vector<char> frame(kMiB + 64, 'x'); // a frame with its record's head
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::uint64_t written = 0;
    for (auto _ : state) {
        if (written >= kFileLimit) {
            ::close(fd);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            written = 0;
        }
        std::size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
            if (n <= 0) {
                state.SkipWithError("write failed");
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        written += frame.size();
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_Write_Frames1MiB)->UseRealTime();

// Each frame serialised into the chunk (its pixels copied once), its CRC, and the chunk's write.
void BM_Record_Frames1MiB(benchmark::State& state) {
    const std::string path = scratchFile("record");
    BenchFrame frame(kMiB);
    qn::record::WriterOptions options;
    options.chunkSize = static_cast<std::size_t>(state.range(0)) * kMiB;
    options.backgroundWrites = state.range(1) == 1;
    auto writer = std::make_unique<qn::record::McapWriter>(path, options);
    auto channel = writer->addChannel(0, "camera.frames", "quenor");
    std::uint64_t time = 0;
    for (auto _ : state) {
        if (writer->bytesWritten() >= kFileLimit) {
            writer->close();
            writer = std::make_unique<qn::record::McapWriter>(path, options);
            channel = writer->addChannel(0, "camera.frames", "quenor");
        }
        ++time;
        writer->addMessage(channel, 0, time, time, [&](std::string& out) {
            struct Sink : std::streambuf {
                explicit Sink(std::string& o) : s(o) {}
                std::streamsize xsputn(const char* d, std::streamsize n) override {
                    s.append(d, static_cast<std::size_t>(n));
                    return n;
                }
                std::string& s;
            } sink(out);
            std::ostream stream(&sink);
            frame.serialize(stream);
        });
    }
    writer->close();
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kMiB + 64)));
}
// Arguments: the chunk size in MiB, and whether the writer's I/O thread writes the chunks.
BENCHMARK(BM_Record_Frames1MiB)->Args({4, 0})->Args({4, 1})->UseRealTime();

// Five 1080x720x3 streams at 30 frames a second for 2/3 of a second through the recorder, with
// losses allowed: the counter says how many it could not keep.
void BM_Record_FiveCameras30fps(benchmark::State& state) {
    registerTypes();
    const std::string path = scratchFile("cameras");
    constexpr std::size_t frameBytes = 1080 * 720 * 3;
    double lost = 0;
    double recorded = 0;
    for (auto _ : state) {
        qn::NodeBase root;
        std::vector<qn::Output<BenchFrame>*> outputs;
        for (int i = 0; i < 5; ++i) {
            auto* camera = root.emplaceNode<qn::NodeBase>("camera" + std::to_string(i));
            outputs.push_back(camera->emplaceOutput<qn::Output<BenchFrame>>("frames"));
        }
        auto* recorder = root.emplaceNode<qn::record::Recorder>("recorder");
        recorder->setFile(path);
        root.init();
        const auto start = std::chrono::steady_clock::now();
        for (int tick = 0; tick < 20; ++tick) {
            std::this_thread::sleep_until(start + tick * std::chrono::microseconds(33333));
            for (auto* out : outputs) {
                out->send(std::make_shared<BenchFrame>(frameBytes));
            }
        }
        recorder->drain();
        lost += static_cast<double>(recorder->lost());
        recorded += static_cast<double>(recorder->recorded());
        root.deinit();
        ::unlink(path.c_str());
    }
    state.counters["lost"] = lost;
    state.counters["recorded"] = recorded;
}
BENCHMARK(BM_Record_FiveCameras30fps)->Iterations(1)->Repetitions(3)->UseRealTime();

// One send of a frame to a queued input, with the recorder attached in `mode` or not at all; the
// frames are small so the cost of the send shows. First argument: 0 sends one message again and
// again (its count is then touched by the sender's and the writer's cores), 1 a new message each
// time, as a source does (made through the pool in both runs). Second argument (recorder runs
// only): 1 gives the writer time to write what was sent every 4096 sends, outside the timing, as
// the gaps between a source's messages do, so that nothing is lost and each send takes the kept
// path (the writer's passes over the lines the sender uses still weigh on the sends after them);
// 0 sends without a pause, faster than any writer serialises, so the budget fills and the
// figure mixes kept and lost sends (counters: lost, recorded).
void sendToQueue(benchmark::State& state, const char* mode, bool releasedElsewhere = false) {
    registerTypes();
    const std::string path = scratchFile(mode == nullptr ? "plain" : mode);
    qn::NodeBase root;
    auto* camera = root.emplaceNode<qn::NodeBase>("camera");
    auto* out = camera->emplaceOutput<qn::Output<BenchFrame>>("frames");
    auto* consumer = root.emplaceNode<qn::NodeBase>("consumer");
    auto* in = consumer->emplaceInput<qn::QueuedInput<BenchFrame>>("frames", 1024);
    qn::Connection connection = qn::connect(out, in);
    qn::record::Recorder* recorder = nullptr;
    if (mode != nullptr) {
        recorder = root.emplaceNode<qn::record::Recorder>("recorder");
        recorder->setFile(path);
        recorder->setOutputs({"camera.frames"});
        recorder->property("mode")->value().setFromString(mode);
        recorder->property("snapshotLength")->value().setFromString("1s");
        recorder->property("snapshotBytes")->value().setFromString("16777216");
        recorder->property("budget")->value().setFromString("1073741824");
        recorder->init();
    }
    auto frame = std::shared_ptr<qn::MessageBase>(std::make_shared<BenchFrame>(64));
    std::size_t sent = 0;
    std::size_t sinceDrain = 0;
    const bool fresh = state.range(0) == 1;
    const bool paced = recorder != nullptr && state.range(1) == 1;
    for (auto _ : state) {
        if (fresh) {
            frame = std::make_shared<BenchFrame>(64);
        }
        out->send(frame);
        if (++sent == 512) {
            state.PauseTiming();
            if (releasedElsewhere) {
                auto cleared = std::async(std::launch::async, [in] { in->clear(); });
                while (cleared.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                }
            } else {
                in->clear();
            }
            sent = 0;
            if (paced && (sinceDrain += 512) == 4096) {
                // Another thread waits in drain() while this one spins: a thread put to sleep
                // would come back to cold caches or another core, which the baseline never does.
                auto drained = std::async(std::launch::async, [recorder] { recorder->drain(); });
                while (drained.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                }
                sinceDrain = 0;
            }
            state.ResumeTiming();
        }
    }
    if (recorder != nullptr) {
        recorder->drain();
        state.counters["lost"] = static_cast<double>(recorder->lost());
        state.counters["recorded"] = static_cast<double>(recorder->recorded());
        recorder->deinit();
    }
    connection.disconnect();
    ::unlink(path.c_str());
}
void BM_Send_QueuedFrame(benchmark::State& state) { sendToQueue(state, nullptr); }
// The plain send again, its messages released by another thread (as a consumer on a thread of its
// own does, and as the recorder's writer does): the allocator then serves the sender's next
// messages from memory freed elsewhere.
void BM_Send_QueuedFrameReleasedElsewhere(benchmark::State& state) {
    sendToQueue(state, nullptr, true);
}
void BM_Send_QueuedFrameRecorded(benchmark::State& state) { sendToQueue(state, "continuous"); }
void BM_Send_QueuedFrameSnapshot(benchmark::State& state) { sendToQueue(state, "snapshot"); }
BENCHMARK(BM_Send_QueuedFrame)->Arg(0)->Arg(1);
BENCHMARK(BM_Send_QueuedFrameReleasedElsewhere)->Arg(1);
// The paced runs write every message they send, in the pauses: a fixed count of sends keeps a
// repetition to a fraction of a second.
BENCHMARK(BM_Send_QueuedFrameRecorded)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(262144);
BENCHMARK(BM_Send_QueuedFrameSnapshot)->Args({0, 1})->Args({1, 1})->Iterations(262144);

// A 1 kHz stream written with exact 1 ms spacing, played at its pace: the 99th percentile of
// how far each message's spacing is from 1 ms, in microseconds.
void BM_Replay_1kHzSpacing(benchmark::State& state) {
    registerTypes();
    const std::string path = scratchFile("replay");
    {
        qn::record::McapWriter writer(path);
        const auto channel =
            writer.addChannel(0, "clock.ticks", "quenor", {{"type", Tick::typeName}});
        for (std::uint64_t i = 0; i < 500; ++i) {
            Tick t;
            t.n = i;
            writer.addMessage(channel, static_cast<std::uint32_t>(i), 1'000'000'000 + i * 1'000'000,
                              1'000'000'000 + i * 1'000'000, [&](std::string& out) {
                                  out.append(reinterpret_cast<const char*>(&t.n), sizeof t.n);
                              });
        }
    }
    double p99 = 0;
    for (auto _ : state) {
        qn::NodeBase root;
        auto* clock = root.emplaceNode<qn::NodeBase>("clock");
        auto* out = clock->emplaceOutput<qn::Output<Tick>>("ticks");
        std::vector<std::chrono::steady_clock::time_point> arrivals;
        arrivals.reserve(600);
        out->subscribe([&](const std::shared_ptr<qn::MessageBase>&) {
            arrivals.push_back(std::chrono::steady_clock::now());
        });
        auto* player = root.emplaceNode<qn::record::Player>("player");
        player->setFile(path);
        std::atomic<bool> done{false};
        player->setFinishedHandler([&] { done = true; });
        root.start();
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        root.stop();
        root.deinit();
        std::vector<double> errors;
        for (std::size_t i = 1; i < arrivals.size(); ++i) {
            const double spacing =
                std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count();
            errors.push_back(std::abs(spacing - 1000.0));
        }
        std::sort(errors.begin(), errors.end());
        p99 = std::max(p99, errors.empty() ? 0.0 : errors[errors.size() * 99 / 100]);
    }
    ::unlink(path.c_str());
    state.counters["p99_us"] = p99;
}
BENCHMARK(BM_Replay_1kHzSpacing)->Iterations(1)->Repetitions(3)->UseRealTime();

} // namespace
