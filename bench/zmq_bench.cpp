// The message bridge against raw cppzmq with the same socket pattern (push/pull), payload and
// transport, each side with a ZeroMQ context of its own as two processes have: throughput (a
// batch of messages streamed until all have arrived) and one-way latency (from the send to the
// receiving code). Ours serializes each message into its frames and builds and fills a message
// object on the other side. Raw rows run twice: with the payload alone, and with a header frame
// of the bridge's size before it, which is what raw code carrying the same type name, sequence
// number and time sends.
#include <qn/zmq/bridge.hpp>

#include <qn/connection.hpp>
#include <qn/messageregistry.hpp>

#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Bytes that travel as they are.
struct Blob : qn::Message<Blob> {
    static constexpr const char* typeName = "bench::Blob";
    void serialize(std::ostream& out) const override {
        out.write(data.get(), static_cast<std::streamsize>(size));
    }
    void deserialize(std::istream& in) override {
        size = static_cast<std::size_t>(in.rdbuf()->in_avail());
        data.reset(new char[size]);
        in.read(data.get(), static_cast<std::streamsize>(size));
    }
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
};

// The bridge's header frame for the type name "bench::Blob".
constexpr std::size_t headerSize = 30 + 11;

std::shared_ptr<Blob> makeBlob(std::size_t size) {
    auto blob = std::make_shared<Blob>();
    blob->size = size;
    blob->data.reset(new char[size]);
    std::memset(blob->data.get(), 'x', size);
    return blob;
}

// Messages per timed batch: enough to stream, few enough for the large ones.
std::int64_t batchFor(std::int64_t size) { return size <= 4096 ? 2000 : 20; }

// Counts what arrives, keeps the time of the last arrival, and lets the benchmark thread wait.
class Arrivals {
public:
    void add() {
        last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        const long now = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
        if (now >= target_.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lock(mutex_);
            condition_.notify_one();
        }
    }
    void waitFor(long total) {
        target_.store(total, std::memory_order_release);
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [&] { return count_.load(std::memory_order_acquire) >= total; });
    }
    Clock::time_point last() const {
        return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<long> count_{0};
    std::atomic<long> target_{0};
    std::atomic<Clock::rep> last_{0};
    std::mutex mutex_;
    std::condition_variable condition_;
};

std::string endpointFor(std::int64_t transport, const qn::test::TempDir& dir) {
    return transport == 0 ? "ipc://" + dir / "bench.sock" : "tcp://127.0.0.1:*";
}

void setText(qn::NodeBase& node, const char* name, const std::string& value) {
    node.property(name)->value().setFromString(value);
}

// One hop of the bridge: a sender binding the endpoint and a receiver connected to it, fed by
// `source` and delivering to `arrivals`.
class Hop {
public:
    Hop(std::int64_t transport, const qn::test::TempDir& dir)
        : sink_([this](const std::shared_ptr<const Blob>&) { arrivals.add(); }) {
        if (!qn::MessageRegistry::defaultRegistry()->isRegistered(Blob::typeName)) {
            qn::MessageRegistry::defaultRegistry()->registerMessage<Blob>();
        }
        for (qn::NodeBase* node :
             {static_cast<qn::NodeBase*>(&sender_), static_cast<qn::NodeBase*>(&receiver_)}) {
            setText(*node, "pattern", "pushpull");
            setText(*node, "highWaterMark", "10000");
        }
        setText(sender_, "queueSize", "100000");
        setText(sender_, "endpoint", endpointFor(transport, dir));
        sender_.start();
        setText(receiver_, "endpoint", sender_.boundEndpoint());
        receiver_.start();
        in_ = qn::ScopedConnection(qn::connect(&source, sender_.input("in")));
        out_ = qn::ScopedConnection(qn::connect(receiver_.output("out"), &sink_));
    }
    ~Hop() {
        in_.disconnect();
        receiver_.stop();
        sender_.stop();
        out_.disconnect();
    }

    qn::Output<Blob> source;
    Arrivals arrivals;

private:
    qn::zmq::Sender<Blob> sender_;
    qn::zmq::Receiver<Blob> receiver_;
    qn::Input<Blob> sink_;
    qn::ScopedConnection in_;
    qn::ScopedConnection out_;
};

// The raw counterpart: a push socket for the benchmark thread, a pull socket read on a thread of
// its own, each in its own context.
class RawHop {
public:
    RawHop(std::int64_t transport, const qn::test::TempDir& dir)
        : sendContext_(1), receiveContext_(1), push(sendContext_, zmq::socket_type::push) {
        push.set(zmq::sockopt::sndhwm, 10000);
        push.bind(endpointFor(transport, dir));
        const std::string endpoint = push.get(zmq::sockopt::last_endpoint);
        receiver_ = std::thread([this, endpoint] {
            zmq::socket_t pull(receiveContext_, zmq::socket_type::pull);
            pull.set(zmq::sockopt::rcvhwm, 10000);
            pull.set(zmq::sockopt::rcvtimeo, 100);
            pull.connect(endpoint);
            zmq::message_t message;
            while (!done_.load()) {
                if (pull.recv(message) && !message.more()) {
                    arrivals.add();
                }
            }
        });
    }
    ~RawHop() {
        done_ = true;
        receiver_.join();
    }
    // One message: the header frame first when `withHeader`.
    void send(const std::vector<char>& header, const std::vector<char>& payload, bool withHeader) {
        if (withHeader) {
            push.send(zmq::buffer(header), zmq::send_flags::sndmore);
        }
        push.send(zmq::buffer(payload), zmq::send_flags::none);
    }

private:
    zmq::context_t sendContext_;
    zmq::context_t receiveContext_;

public:
    zmq::socket_t push;
    Arrivals arrivals;

private:
    std::atomic<bool> done_{false};
    std::thread receiver_;
};

// Arguments: transport (0 ipc, 1 tcp), payload bytes.
void BM_Bridge_Throughput(benchmark::State& state) {
    qn::test::TempDir dir;
    Hop hop(state.range(0), dir);
    const std::shared_ptr<Blob> blob = makeBlob(static_cast<std::size_t>(state.range(1)));
    const std::int64_t batch = batchFor(state.range(1));
    long total = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            hop.source.send(blob);
        }
        total += batch;
        hop.arrivals.waitFor(total);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// Arguments: transport, payload bytes, header frame (0 or 1).
void BM_RawZmq_Throughput(benchmark::State& state) {
    qn::test::TempDir dir;
    RawHop hop(state.range(0), dir);
    const std::vector<char> payload(static_cast<std::size_t>(state.range(1)), 'x');
    const std::vector<char> header(headerSize, 'h');
    const std::int64_t batch = batchFor(state.range(1));
    long total = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            hop.send(header, payload, state.range(2) != 0);
        }
        total += batch;
        hop.arrivals.waitFor(total);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

// One message at a time; the time is from the send to its arrival at the receiving code, so the
// benchmark thread's own wake-up is not counted on either side.
void BM_Bridge_Latency(benchmark::State& state) {
    qn::test::TempDir dir;
    Hop hop(state.range(0), dir);
    const std::shared_ptr<Blob> blob = makeBlob(static_cast<std::size_t>(state.range(1)));
    long total = 0;
    for (auto _ : state) {
        const Clock::time_point sent = Clock::now();
        hop.source.send(blob);
        hop.arrivals.waitFor(++total);
        state.SetIterationTime(std::chrono::duration<double>(hop.arrivals.last() - sent).count());
    }
}

void BM_RawZmq_Latency(benchmark::State& state) {
    qn::test::TempDir dir;
    RawHop hop(state.range(0), dir);
    const std::vector<char> payload(static_cast<std::size_t>(state.range(1)), 'x');
    const std::vector<char> header(headerSize, 'h');
    long total = 0;
    for (auto _ : state) {
        const Clock::time_point sent = Clock::now();
        hop.send(header, payload, state.range(2) != 0);
        hop.arrivals.waitFor(++total);
        state.SetIterationTime(std::chrono::duration<double>(hop.arrivals.last() - sent).count());
    }
}

template <bool Raw>
void cases(benchmark::internal::Benchmark* b) {
    for (const std::int64_t transport : {0, 1}) {
        for (const std::int64_t size : {64, 1 << 20}) {
            if constexpr (Raw) {
                b->Args({transport, size, 0});
                b->Args({transport, size, 1});
            } else {
                b->Args({transport, size});
            }
        }
    }
    if constexpr (Raw) {
        b->ArgNames({"tcp", "bytes", "header"});
    } else {
        b->ArgNames({"tcp", "bytes"});
    }
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Bridge_Throughput)->Apply(cases<false>)->UseRealTime();
BENCHMARK(BM_RawZmq_Throughput)->Apply(cases<true>)->UseRealTime();
BENCHMARK(BM_Bridge_Latency)->Apply(cases<false>)->UseManualTime();
BENCHMARK(BM_RawZmq_Latency)->Apply(cases<true>)->UseManualTime();

} // namespace
