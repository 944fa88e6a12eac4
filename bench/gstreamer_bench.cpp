// A source -> queue -> sink pipeline, the library's against GStreamer's appsrc -> queue -> appsink:
// the source sends as fast as it can into a queue of 64 that makes it wait when full, and a thread
// of the queue hands every message to the sink, which reads it. The library's is the road users
// wire: an output feeding a node's queued input, whose worker activity is the sink. GStreamer's
// is the application's: appsrc (blocking when full) and a queue element of 64 buffers, appsink
// calling back on the queue's thread, pulling each sample. Messages of 64 bytes, and frames of
// 1 MiB filled or with only a 64-byte header written, each taken fresh: from the memory pool in
// the library, from GStreamer's default allocator there. Time per message (real) and cpu_ns, the
// processor time per message of the whole process.
#include <qn/activity.hpp>
#include <qn/connection.hpp>
#include <qn/memorypool.hpp>
#include <qn/node.hpp>
#include <qn/typed.hpp>

#include <benchmark/benchmark.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kQueue = 64;
constexpr std::size_t kHeader = 64;

double processCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Arguments: the message size (64: the bytes in the message itself), then 1 for every byte
// written, 0 for the header only.
struct Shape {
    std::size_t size;
    std::size_t written;
    explicit Shape(const benchmark::State& state)
        : size(static_cast<std::size_t>(state.range(0))),
          written(state.range(1) != 0 ? size : std::min(size, kHeader)) {}
};

struct SmallMessage : qn::Message<SmallMessage> {
    static constexpr const char* typeName = "bench::SmallMessage";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    std::array<char, 64> bytes{};
};

struct FrameMessage : qn::Message<FrameMessage> {
    static constexpr const char* typeName = "bench::FrameMessage";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
    qn::MemoryPool<std::allocator<char>>::Buffer bytes;
};

// The library's road: the sink reads the first and the last byte written.
template <class M>
class LibraryPipeline {
public:
    explicit LibraryPipeline(std::size_t written) : written_(written) {
        queue_.setPolicy(qn::QueuePolicy::Block);
        queue_.setBlockTimeout(10s);
        connection_ = qn::connect(&source_, &queue_);
        node_.start();
    }
    void send(std::shared_ptr<M> message) { source_.send(std::move(message)); }
    std::uint64_t finish() {
        node_.stop();
        return count_;
    }

private:
    void take(const M& m) {
        if constexpr (std::is_same_v<M, SmallMessage>) {
            sum_ += static_cast<unsigned char>(m.bytes[0]) +
                    static_cast<unsigned char>(m.bytes[written_ - 1]);
        } else {
            sum_ += static_cast<unsigned char>(m.bytes.data()[0]) +
                    static_cast<unsigned char>(m.bytes.data()[written_ - 1]);
        }
        ++count_;
    }

    std::size_t written_;
    std::uint64_t sum_ = 0;
    std::uint64_t count_ = 0;
    qn::Output<M> source_;
    qn::NodeBase node_;
    qn::QueuedInput<M> queue_{kQueue};
    qn::ScopedConnection connection_;
    qn::WorkerActivity<M> worker_{node_, queue_, [this](std::shared_ptr<const M> m) { take(*m); }};
};

void runLibrary(benchmark::State& state) {
    const Shape shape(state);
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    const double before = processCpuNs();
    if (shape.size <= kHeader) {
        LibraryPipeline<SmallMessage> pipeline(shape.written);
        for (auto _ : state) {
            auto m = std::make_shared<SmallMessage>();
            std::memset(m->bytes.data(), static_cast<int>(++sent), shape.written);
            pipeline.send(std::move(m));
        }
        received = pipeline.finish();
    } else {
        LibraryPipeline<FrameMessage> pipeline(shape.written);
        for (auto _ : state) {
            auto m = std::make_shared<FrameMessage>();
            m->bytes = qn::globalMemoryPool().acquire(shape.size);
            std::memset(m->bytes.data(), static_cast<int>(++sent), shape.written);
            pipeline.send(std::move(m));
        }
        received = pipeline.finish();
    }
    state.counters["cpu_ns"] = (processCpuNs() - before) / static_cast<double>(sent);
    if (received != sent) {
        state.SkipWithError("messages were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

// GStreamer's road, built for one run and taken down after it.
class GstPipeline {
public:
    explicit GstPipeline(std::size_t written) : written_(written) {
        pipeline_ = gst_pipeline_new(nullptr);
        source_ = gst_element_factory_make("appsrc", nullptr);
        GstElement* queue = gst_element_factory_make("queue", nullptr);
        sink_ = gst_element_factory_make("appsink", nullptr);
        if (pipeline_ == nullptr || source_ == nullptr || queue == nullptr || sink_ == nullptr) {
            throw std::runtime_error("GStreamer's appsrc, queue or appsink is not installed");
        }
        GstCaps* caps = gst_caps_new_empty_simple("application/octet-stream");
        g_object_set(source_, "caps", caps, "block", TRUE, "max-bytes", guint64{0}, "max-buffers",
                     guint64{kQueue}, "format", GST_FORMAT_BYTES, nullptr);
        gst_caps_unref(caps);
        g_object_set(queue, "max-size-buffers", guint{kQueue}, "max-size-bytes", guint{0},
                     "max-size-time", guint64{0}, nullptr);
        g_object_set(sink_, "sync", FALSE, "emit-signals", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.eos = [](GstAppSink*, gpointer self) {
            static_cast<GstPipeline*>(self)->ended();
        };
        callbacks.new_sample = [](GstAppSink* sink, gpointer self) {
            return static_cast<GstPipeline*>(self)->take(sink);
        };
        gst_app_sink_set_callbacks(GST_APP_SINK(sink_), &callbacks, this, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_), source_, queue, sink_, nullptr);
        if (!gst_element_link_many(source_, queue, sink_, nullptr) ||
            gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
            gst_object_unref(pipeline_);
            throw std::runtime_error("the GStreamer pipeline does not start");
        }
    }
    ~GstPipeline() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    GstPipeline(const GstPipeline&) = delete;
    GstPipeline& operator=(const GstPipeline&) = delete;

    void send(std::size_t size, int fill) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_WRITE);
        std::memset(map.data, fill, written_);
        gst_buffer_unmap(buffer, &map);
        gst_app_src_push_buffer(GST_APP_SRC(source_), buffer); // takes the buffer
    }
    std::uint64_t finish() {
        gst_app_src_end_of_stream(GST_APP_SRC(source_));
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, 60s, [this] { return ended_; })) {
            throw std::runtime_error("the GStreamer pipeline did not end");
        }
        return count_;
    }

private:
    GstFlowReturn take(GstAppSink* sink) {
        GstSample* sample = gst_app_sink_pull_sample(sink);
        if (sample == nullptr) {
            return GST_FLOW_EOS;
        }
        GstMapInfo map;
        gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ);
        sum_ += static_cast<unsigned char>(map.data[0]) +
                static_cast<unsigned char>(map.data[written_ - 1]);
        gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
        gst_sample_unref(sample);
        ++count_;
        return GST_FLOW_OK;
    }
    void ended() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        done_.notify_all();
    }

    std::size_t written_;
    GstElement* pipeline_ = nullptr;
    GstElement* source_ = nullptr;
    GstElement* sink_ = nullptr;
    std::uint64_t sum_ = 0;
    std::uint64_t count_ = 0; // on the queue's thread until the end of the stream
    std::mutex mutex_;
    std::condition_variable done_;
    bool ended_ = false;
};

void runGStreamer(benchmark::State& state) {
    static const bool initialised = [] {
        gst_init(nullptr, nullptr);
        return true;
    }();
    static_cast<void>(initialised);
    const Shape shape(state);
    std::uint64_t sent = 0;
    const double before = processCpuNs();
    std::uint64_t received = 0;
    {
        GstPipeline pipeline(shape.written);
        for (auto _ : state) {
            pipeline.send(shape.size, static_cast<int>(++sent));
        }
        received = pipeline.finish();
    }
    state.counters["cpu_ns"] = (processCpuNs() - before) / static_cast<double>(sent);
    if (received != sent) {
        state.SkipWithError("messages were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}

void shapes(benchmark::internal::Benchmark* b) {
    b->Args({64, 1})->Args({1 << 20, 1})->Args({1 << 20, 0})->ArgNames({"bytes", "filled"});
    b->UseRealTime();
}

void BM_SourceQueueSink_Library(benchmark::State& state) { runLibrary(state); }
BENCHMARK(BM_SourceQueueSink_Library)->Apply(shapes);

void BM_SourceQueueSink_GStreamer(benchmark::State& state) { runGStreamer(state); }
BENCHMARK(BM_SourceQueueSink_GStreamer)->Apply(shapes);

} // namespace
