// The message bridge against raw cppzmq, push/pull, as two processes: this one sends, a peer
// process (bridge_peer.cpp) receives on the same transport and acknowledges what arrived.
// Throughput: a continuous stream into the sender's bounded queue as users wire it (its default
// size, the sending node waiting when it is full; ZeroMQ's default high-water marks), time per
// message, and cpu_ns, the processor time per message of both processes. Latency: one message at
// a time, from the send to the receiving code (both processes read the same monotonic clock), the
// median of the iterations and p50_ns. Ours serializes each message into its frames and builds
// and fills a message object on the other side. Raw rows run twice: with the payload alone,
// counted on arrival (the floor), and doing the same work as ours (the baseline of the targets):
// the bridge's own header frame before the payload, its sequence number and time written for
// each message, and on the other side the header checked and read and a message made and filled
// from the payload for a handler, as raw code carrying the same message must.
#include "bridge_blob.hpp"

#include <qn/connection.hpp>
#include <qn/time.hpp>
#include <qn/zmq/bridge.hpp>

#include "temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <zmq.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using qn::bench::Ack;
using qn::bench::Blob;

long long cpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::shared_ptr<Blob> makeBlob(std::size_t size) {
    auto blob = std::make_shared<Blob>();
    blob->size = size;
    blob->data.reset(new char[size]);
    std::memset(blob->data.get(), 'x', size);
    return blob;
}

// Messages per timed stretch of the stream: enough to fill the queue, few enough for large ones.
std::int64_t batchFor(std::int64_t size) { return size <= 4096 ? 2000 : 20; }

std::string endpointFor(std::int64_t transport, const qn::test::TempDir& dir) {
    return transport == 0 ? "ipc://" + dir / "bench.sock" : "tcp://127.0.0.1:*";
}

// The receiving process, acknowledging every `every` messages; ended by closing its input.
class Peer {
public:
    Peer(const char* mode, const std::string& endpoint, std::int64_t every) {
        int toPeer[2], fromPeer[2];
        if (::pipe(toPeer) != 0 || ::pipe(fromPeer) != 0) {
            throw std::runtime_error("cannot make pipes");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], STDIN_FILENO);
        // The acknowledgements come on descriptor 3; the peer's log lines go nowhere.
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], 3);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, toPeer[1]);
        posix_spawn_file_actions_addclose(&actions, fromPeer[0]);
        const std::string everyText = std::to_string(every);
        char* const argv[] = {const_cast<char*>(QN_BENCH_BRIDGE_PEER), const_cast<char*>(mode),
                              const_cast<char*>(endpoint.c_str()),
                              const_cast<char*>(everyText.c_str()), nullptr};
        const int error =
            posix_spawn(&pid_, QN_BENCH_BRIDGE_PEER, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toPeer[0]);
        ::close(fromPeer[1]);
        input_ = toPeer[1];
        acks_ = fromPeer[0];
        if (error != 0) {
            ::close(input_);
            ::close(acks_);
            throw std::runtime_error(std::string("cannot start the peer: ") + std::strerror(error));
        }
        last = next(); // ready
    }
    ~Peer() {
        ::close(input_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(acks_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Reads acknowledgements until one counts at least `count` messages.
    const Ack& waitFor(long long count) {
        while (last.count < count) {
            last = next();
        }
        return last;
    }

    Ack last;

private:
    Ack next() {
        Ack ack;
        char* at = reinterpret_cast<char*>(&ack);
        for (std::size_t got = 0; got < sizeof ack;) {
            const ssize_t n = ::read(acks_, at + got, sizeof ack - got);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                throw std::runtime_error("the peer ended");
            }
            got += static_cast<std::size_t>(n);
        }
        return ack;
    }

    pid_t pid_ = 0;
    int input_ = -1;
    int acks_ = -1;
};

// The sending side of the bridge as users wire it: an output feeding a sender's queued input.
class BridgeSide {
public:
    BridgeSide(std::int64_t transport, const qn::test::TempDir& dir) {
        sender_.property("pattern")->value().setFromString("pushpull");
        sender_.property("dropPolicy")->value().setFromString("block");
        // A stalled peer (a busy machine) must not cost messages the count waits for.
        dynamic_cast<qn::QueuedInput<Blob>&>(*sender_.input("in"))
            .setBlockTimeout(std::chrono::hours(1));
        sender_.property("endpoint")->value().setFromString(endpointFor(transport, dir));
        sender_.start();
        connection_ = qn::ScopedConnection(qn::connect(&source_, sender_.input("in")));
    }
    ~BridgeSide() {
        connection_.disconnect();
        sender_.stop();
    }
    std::string endpoint() const { return sender_.boundEndpoint(); }
    void send(const std::shared_ptr<Blob>& blob) { source_.send(blob); }

private:
    qn::zmq::Sender<Blob> sender_;
    qn::Output<Blob> source_;
    qn::ScopedConnection connection_;
};

// The raw counterpart: a push socket with ZeroMQ's defaults, sending the payload alone or the
// bridge's frames.
class RawSide {
public:
    RawSide(std::int64_t transport, const qn::test::TempDir& dir, std::size_t size, bool header)
        : context_(1), push_(context_, zmq::socket_type::push), payload_(size, 'x'),
          header_(qn::bench::rawheader::size), withHeader_(header) {
        qn::bench::rawheader::prepare(header_.data(), 0x5eed);
        push_.bind(endpointFor(transport, dir));
    }
    std::string endpoint() const { return push_.get(zmq::sockopt::last_endpoint); }
    // The peer's mode reading what this side sends.
    const char* peerMode() const { return withHeader_ ? "rawblob" : "raw"; }
    void send() {
        if (withHeader_) {
            qn::bench::rawheader::stamp(header_.data(), sequence_++, qn::timestamp_us());
            push_.send(zmq::buffer(header_), zmq::send_flags::sndmore);
        }
        push_.send(zmq::buffer(payload_), zmq::send_flags::none);
    }

private:
    zmq::context_t context_;
    zmq::socket_t push_;
    std::vector<char> payload_;
    std::vector<char> header_;
    bool withHeader_;
    std::uint64_t sequence_ = 0;
};

// A continuous stream: each stretch of `batch` messages goes out while the previous one is still
// arriving; the last wait ends the run.
template <class Send>
void stream(benchmark::State& state, Peer& peer, std::int64_t batch, Send&& send) {
    const long long cpuBefore = cpuNs();
    const long long peerCpuBefore = peer.last.cpuNs;
    long long total = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            send();
        }
        peer.waitFor(total);
        total += batch;
    }
    const Ack& last = peer.waitFor(total);
    const double cpu = static_cast<double>(cpuNs() - cpuBefore + last.cpuNs - peerCpuBefore);
    state.counters["cpu_ns"] = cpu / static_cast<double>(total);
    state.SetItemsProcessed(total);
}

// One message at a time, timed from the send to its arrival at the receiving code.
template <class Send>
void oneByOne(benchmark::State& state, Peer& peer, Send&& send) {
    const long long cpuBefore = cpuNs();
    const long long peerCpuBefore = peer.last.cpuNs;
    std::vector<long long> times;
    long long total = 0;
    for (auto _ : state) {
        const long long sent = monotonicNs();
        send();
        const Ack& ack = peer.waitFor(++total);
        times.push_back(ack.arrivalNs - sent);
        state.SetIterationTime(static_cast<double>(ack.arrivalNs - sent) * 1e-9);
    }
    const double cpu = static_cast<double>(cpuNs() - cpuBefore + peer.last.cpuNs - peerCpuBefore);
    state.counters["cpu_ns"] = cpu / static_cast<double>(std::max(total, 1LL));
    if (!times.empty()) {
        std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2),
                         times.end());
        state.counters["p50_ns"] = static_cast<double>(times[times.size() / 2]);
    }
}

// Arguments: transport (0 ipc, 1 tcp), payload bytes.
void BM_Bridge_Throughput(benchmark::State& state) {
    qn::test::TempDir dir;
    BridgeSide side(state.range(0), dir);
    const std::int64_t batch = batchFor(state.range(1));
    Peer peer("bridge", side.endpoint(), batch);
    const std::shared_ptr<Blob> blob = makeBlob(static_cast<std::size_t>(state.range(1)));
    stream(state, peer, batch, [&] { side.send(blob); });
}

// Arguments: transport, payload bytes, header frame (0 or 1).
void BM_RawZmq_Throughput(benchmark::State& state) {
    qn::test::TempDir dir;
    RawSide side(state.range(0), dir, static_cast<std::size_t>(state.range(1)),
                 state.range(2) != 0);
    const std::int64_t batch = batchFor(state.range(1));
    Peer peer(side.peerMode(), side.endpoint(), batch);
    stream(state, peer, batch, [&] { side.send(); });
}

void BM_Bridge_Latency(benchmark::State& state) {
    qn::test::TempDir dir;
    BridgeSide side(state.range(0), dir);
    Peer peer("bridge", side.endpoint(), 1);
    const std::shared_ptr<Blob> blob = makeBlob(static_cast<std::size_t>(state.range(1)));
    oneByOne(state, peer, [&] { side.send(blob); });
}

void BM_RawZmq_Latency(benchmark::State& state) {
    qn::test::TempDir dir;
    RawSide side(state.range(0), dir, static_cast<std::size_t>(state.range(1)),
                 state.range(2) != 0);
    Peer peer(side.peerMode(), side.endpoint(), 1);
    oneByOne(state, peer, [&] { side.send(); });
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
