// Message types that must not compile as port types; tests/CMakeLists.txt compiles each case
// alone and expects the diagnostic that tells the user what to write.
#include <qn/typed.hpp>

#include <istream>
#include <ostream>

struct Named : qn::Message<Named> {
    static constexpr const char* typeName = "test::Named";
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};

#if QN_CASE == 1 // no typeName
struct Unnamed : qn::MessageBase {
    std::string messageType() const override { return "Unnamed"; }
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};
qn::Input<Unnamed> port;
#elif QN_CASE == 2 // derived from a message type without its own layer
struct Derived : Named {
    static constexpr const char* typeName = "test::Derived";
};
qn::Output<Derived> port;
#elif QN_CASE == 3 // its own layer, but the base's typeName
struct Derived : qn::Message<Derived, Named> {};
qn::QueuedInput<Derived> port(1);
#elif QN_CASE == 4 // not a message
struct NotAMessage {
    static constexpr const char* typeName = "test::NotAMessage";
};
qn::Method<Named, NotAMessage> port;
#elif QN_CASE == 5 // no typeName, through the helper
struct Unnamed : qn::Message<Unnamed> {
    void serialize(std::ostream&) const override {}
    void deserialize(std::istream&) override {}
};
Unnamed message;
#endif
