// A first client: a signal announces each subscription of an output, and the output delivers one
// message to two inputs.
#include <qn/core.hpp>

#include <iostream>
#include <memory>
#include <string>

namespace {

struct Greeting : qn::MessageBase {
    explicit Greeting(std::string text) : text(std::move(text)) {}
    std::string messageType() const override { return "Greeting"; }
    void serialize(std::ostream& out) const override { out << text; }
    void deserialize(std::istream& in) override { in >> text; }
    std::string text;
};

struct GreetingOutput : qn::OutputBase {
    std::string messageType() const override { return "Greeting"; }
};

// Prints every greeting it receives, prefixed with its own name.
struct PrintingInput : qn::InputBase {
    void receive(const std::shared_ptr<qn::MessageBase>& message) override {
        // The cast is unchecked, so whoever calls this must pass a Greeting; main sends nothing
        // else.
        std::cout << name() << " received \"" << static_cast<const Greeting&>(*message).text << "\""
                  << std::endl;
    }
    std::string messageType() const override { return "Greeting"; }
    std::string description() const override { return description_; }
    void setDescription(const std::string& d) override { description_ = d; }
    std::string displayName() const override { return displayName_; }
    void setDisplayName(const std::string& d) override { displayName_ = d; }

private:
    std::string description_;
    std::string displayName_;
};

} // namespace

int main() {
    GreetingOutput output;
    output.setName("greeter.out");
    // Connected before the first subscribe, because a signal reaches only the slots connected when
    // it fires. The scoped connection removes the slot when it goes out of scope at the end of
    // main.
    sigslot::scoped_connection announce = output.onSubscriberAdded(
        [](unsigned long id) { std::cout << "subscriber " << id << " added" << std::endl; });

    PrintingInput left;
    left.setName("left");
    PrintingInput right;
    right.setName("right");
    for (PrintingInput* input : {&left, &right}) {
        // The lambda copies the pointer of this round, so each subscription keeps its own input.
        // It does not keep that input alive: left and right must exist for as long as the output
        // may send.
        output.subscribe([input](const std::shared_ptr<qn::MessageBase>& m) { input->receive(m); });
    }

    output.send(std::make_shared<Greeting>("hello from " + output.objectPath()));
    // The exit status is 0 only when exactly two subscriptions are counted; it says nothing about
    // delivery.
    return output.subscriberCount() == 2 ? 0 : 1;
}
