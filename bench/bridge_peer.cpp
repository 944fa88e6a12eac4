// The receiving process of the bridge benchmark, connected to ENDPOINT: a bridge receiver feeding
// an input ("bridge"), a raw cppzmq pull socket that reads the bridge's frames as raw code would,
// its header checked and read, its payload filled into a message handed to a handler
// ("rawblob"), or one that only counts messages ("raw"). Every EVERY messages it writes an
// acknowledgement (bridge_blob.hpp) on descriptor 3; it writes one at once when ready and ends
// when its standard input closes.
//   quenor_bench_bridge_peer bridge|rawblob|raw ENDPOINT EVERY
#include "bridge_blob.hpp"

#include <qn/connection.hpp>
#include <qn/messageregistry.hpp>
#include <qn/zmq/bridge.hpp>

#include <zmq.hpp>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// Where the acknowledgements go; the standard output carries the library's log lines.
constexpr int ackFd = 3;

long long nowNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void ack(long long count) {
    qn::bench::Ack record;
    record.count = count;
    record.arrivalNs = nowNs(CLOCK_MONOTONIC);
    record.cpuNs = nowNs(CLOCK_PROCESS_CPUTIME_ID);
    if (::write(ackFd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
        std::_Exit(3);
    }
}

// Returns when the standard input closes.
void waitForTheEnd() {
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const std::string mode = argv[1];
    const std::string endpoint = argv[2];
    const long long every = std::atoll(argv[3]);
    if (mode == "bridge") {
        qn::MessageRegistry::defaultRegistry()->registerMessage<qn::bench::Blob>();
        qn::zmq::Receiver<qn::bench::Blob> receiver;
        receiver.property("pattern")->value().setFromString("pushpull");
        receiver.property("endpoint")->value().setFromString(endpoint);
        long long count = 0;
        qn::Input<qn::bench::Blob> sink([&](const qn::bench::Blob&) {
            if (++count % every == 0) {
                ack(count);
            }
        });
        qn::ScopedConnection connection(qn::connect(receiver.output("out"), &sink));
        receiver.start();
        ack(0);
        waitForTheEnd();
        receiver.stop();
        return 0;
    }
    zmq::context_t context(1);
    zmq::socket_t pull(context, zmq::socket_type::pull);
    pull.set(zmq::sockopt::rcvtimeo, 100);
    pull.connect(endpoint);
    std::atomic<bool> done{false};
    std::thread ending([&] {
        waitForTheEnd();
        done = true;
    });
    ack(0);
    long long count = 0;
    if (mode == "raw") {
        zmq::message_t message;
        while (!done.load()) {
            if (pull.recv(message) && !message.more() && ++count % every == 0) {
                ack(count);
            }
        }
    } else {
        // What raw code taking these messages does: the header frame checked and read, a message
        // made and filled from the payload, handed to the code that uses it.
        const std::function<void(const std::shared_ptr<const qn::bench::Blob>&)> handler =
            [&](const std::shared_ptr<const qn::bench::Blob>&) {
                if (++count % every == 0) {
                    ack(count);
                }
            };
        std::uint64_t sequence = 0;
        std::int64_t timestampUs = 0;
        unsigned long malformed = 0;
        zmq::message_t header, payload;
        while (!done.load()) {
            if (!pull.recv(header)) {
                continue;
            }
            if (!header.more() || !pull.recv(payload) || payload.more() ||
                !qn::bench::rawheader::read(static_cast<const char*>(header.data()), header.size(),
                                            sequence, timestampUs)) {
                ++malformed;
                continue;
            }
            auto blob = std::make_shared<qn::bench::Blob>();
            blob->size = payload.size();
            blob->data.reset(new char[blob->size]);
            std::memcpy(blob->data.get(), payload.data(), blob->size);
            handler(blob);
        }
        ending.join();
        return malformed == 0 ? 0 : 4;
    }
    ending.join();
    return 0;
}
