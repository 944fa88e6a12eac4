// Builds against the installed bridge headers and library only: a sender and a receiver for a
// message type of the consumer's own, the wire header, and a message sent between them over ipc.
#include <qn/connection.hpp>
#include <qn/messageregistry.hpp>
#include <qn/zmq/bridge.hpp>
#include <qn/zmq/framing.hpp>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <istream>
#include <ostream>
#include <thread>

namespace {

// The two methods must mirror each other: 7 goes out as the text "7" and is parsed back into
// value.
struct Ping : qn::Message<Ping> {
    static constexpr const char* typeName = "consumer::Ping";
    void serialize(std::ostream& out) const override { out << value; }
    void deserialize(std::istream& in) override { in >> value; }
    int value = 0;
};

} // namespace

int main() {
    qn::MessageRegistry::defaultRegistry()->registerMessage<Ping>();
    qn::zmq::Header header;
    header.typeName = Ping::typeName;
    const std::string frame = qn::zmq::encodeHeader(header);
    // Encoding and decoding the header without a socket tests the framing apart from the
    // transport.
    if (qn::zmq::decodeHeader(frame.data(), frame.size()).header.typeName != "consumer::Ping") {
        return 1;
    }

    qn::zmq::Sender<Ping> sender;
    qn::zmq::Receiver<Ping> receiver;
    const std::string endpoint = "ipc:///tmp/quenor-consumer-" + std::to_string(::getpid());
    // Both ends need the same pattern and endpoint, and get them before start() is called.
    for (qn::NodeBase* node :
         {static_cast<qn::NodeBase*>(&sender), static_cast<qn::NodeBase*>(&receiver)}) {
        node->property("pattern")->value().setFromString("pushpull");
        node->property("endpoint")->value().setFromString(endpoint);
    }
    int seen = 0;
    qn::Input<Ping> input([&seen](const std::shared_ptr<const Ping>& ping) { seen = ping->value; });
    qn::Output<Ping> output;
    // The connections are declared after the nodes and ports they join, so they are destroyed
    // before them.
    qn::ScopedConnection in(qn::connect(&output, sender.input("in")));
    qn::ScopedConnection out(qn::connect(receiver.output("out"), &input));
    if (!sender.start() || !receiver.start()) {
        return 1;
    }
    auto ping = std::make_shared<Ping>();
    ping->value = 7;
    output.send(ping);
    // Delivery is asynchronous, so this polls up to 1000 times with 10 ms between, about 10
    // seconds at most, and leaves as soon as one message is counted.
    for (int i = 0; i < 1000 && receiver.received() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The receiver is stopped before seen is read below, and the sender after it.
    receiver.stop();
    sender.stop();
    ::unlink(endpoint.substr(6).c_str());
    std::cout << "bridged " << seen << '\n';
    return seen == 7 ? 0 : 1;
}
