// The message the bridge tests send: a number and a line of text, in a plain text form.
#pragma once

#include <qn/messageregistry.hpp>
#include <qn/typed.hpp>

#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>

namespace qn::test {

struct Note : qn::Message<Note> {
    static constexpr const char* typeName = "test::Note";

    Note() = default;
    Note(long n, std::string t) : number(n), text(std::move(t)) {}

    void serialize(std::ostream& out) const override { out << number << ' ' << text; }
    /// Throws for a payload that is not "NUMBER TEXT", and for the text "refuse".
    void deserialize(std::istream& in) override {
        in >> number;
        in.get();
        std::getline(in, text);
        if (in.bad() || (in.fail() && !in.eof())) {
            throw std::runtime_error("not a note");
        }
        if (text == "refuse") {
            throw std::runtime_error("refused on purpose");
        }
    }

    long number = 0;
    std::string text;
};

/// Registers `Note` in the default message registry once per process.
inline void registerNote() {
    if (!qn::MessageRegistry::defaultRegistry()->isRegistered(Note::typeName)) {
        qn::MessageRegistry::defaultRegistry()->registerMessage<Note>();
    }
}

} // namespace qn::test
