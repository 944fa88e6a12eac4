// The control endpoint's cost on the road of a message: delivery to eight inputs with the endpoint
// off, with it on and idle (it counts the output's messages), and with a client reading the tree
// a thousand times a second meanwhile.
#include <qn/application.hpp>
#include <qn/connection.hpp>
#include <qn/control/control.hpp>
#include <qn/log.hpp>
#include <qn/typed.hpp>

#include "http_client.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Tick : qn::Message<Tick> {
    static constexpr const char* typeName = "bench::Tick";
    unsigned long value = 0;
};

class Fan : public qn::NodeBase {
public:
    explicit Fan(int inputs) {
        output = emplaceOutput<qn::Output<Tick>>("ticks");
        for (int i = 0; i < inputs; ++i) {
            auto* sink = emplaceNode<qn::NodeBase>("sink" + std::to_string(i));
            // Every sink adds to the same plain counter, so the handlers must not run
            // concurrently. One message of value 1 sent to eight inputs raises total by 8.
            sink->emplaceInput<qn::Input<Tick>>("ticks",
                                                [this](const Tick& t) { total += t.value; });
            connections.emplace_back(qn::connect(this, "ticks", sink, "ticks"));
        }
    }
    qn::Output<Tick>* output = nullptr;
    unsigned long total = 0;
    // Destroyed before the NodeBase part of Fan, through which the output and the sinks were made.
    std::vector<qn::ScopedConnection> connections;
};

// Off never enables the endpoint, Quiet enables it without a client, and Reading adds a thread
// that requests the tree.
enum class Endpoint { Off, Quiet, Reading };

void deliver(benchmark::State& state, Endpoint endpoint) {
    // Drops log lines during the run; the empty handler at the end replaces this one.
    qn::setLogHandler([](qn::LogKind, const std::string&) {});
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    auto made = std::make_unique<Fan>(static_cast<int>(state.range(0)));
    // Taken before the move below, as the application then owns the node; valid while app lives.
    Fan* fan = made.get();
    qn::Application app(1, argv, std::move(made));
    // Null for Off, so it may be dereferenced only where the endpoint is on, as the Reading branch
    // does.
    qn::control::ControlNode* control =
        endpoint == Endpoint::Off ? nullptr : &qn::control::enableControl(app);
    app.loadProperties();
    app.run();
    std::atomic<bool> done{false};
    std::atomic<unsigned long> reads{0};
    std::thread reader;
    if (endpoint == Endpoint::Reading) {
        const std::string address = control->address();
        // The address is copied into the thread; done, reads and the rest are used by reference,
        // so the thread must be joined before this function returns.
        reader = std::thread([&, address] {
            auto next = std::chrono::steady_clock::now();
            while (!done.load()) {
                qn::test::httpRequest(address, boost::beast::http::verb::get, "/tree",
                                      {{"Host", qn::test::hostOf(address)}});
                reads.fetch_add(1);
                // Advances from the planned time, not from now, so request time does not stretch
                // the period. After a 3 ms request the next two follow without a pause, until the
                // schedule is caught up.
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
    }
    const auto message = std::make_shared<Tick>();
    message->value = 1;
    // Converted once to the base pointer, so the loop sends the same message without a conversion
    // or allocation per send.
    const std::shared_ptr<qn::MessageBase> sent = message;
    for (auto _ : state) {
        fan->output->send(sent);
    }
    // The reader is stopped and joined before app.quit(), so no request is under way while the
    // application shuts down.
    done.store(true);
    if (reader.joinable()) {
        reader.join();
    }
    // A total, not a rate; it stays 0 for Off and Quiet, and for Reading shows how many requests
    // really completed.
    state.counters["tree_reads"] = static_cast<double>(reads.load());
    benchmark::DoNotOptimize(fan->total);
    app.quit();
    qn::setLogHandler({});
}

void BM_Control_Delivery_Off(benchmark::State& state) { deliver(state, Endpoint::Off); }
// The argument is the number of sinks. At one read per millisecond, 0.3 seconds leaves room for
// about 300 reads in the Reading case.
BENCHMARK(BM_Control_Delivery_Off)->Arg(8)->MinTime(0.3);
void BM_Control_Delivery_Quiet(benchmark::State& state) { deliver(state, Endpoint::Quiet); }
BENCHMARK(BM_Control_Delivery_Quiet)->Arg(8)->MinTime(0.3);
void BM_Control_Delivery_Reading(benchmark::State& state) { deliver(state, Endpoint::Reading); }
BENCHMARK(BM_Control_Delivery_Reading)->Arg(8)->MinTime(0.3);

} // namespace
