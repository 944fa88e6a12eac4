// A stream buffer that appends what is written to a string, so a message serialises straight
// into a chunk's bytes.
#pragma once

#include <ios>
#include <streambuf>
#include <string>

namespace qn::record::detail {

class StringSink : public std::streambuf {
public:
    explicit StringSink(std::string& out) : out_(out) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        out_.append(data, static_cast<std::size_t>(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            out_.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

private:
    std::string& out_;
};

} // namespace qn::record::detail
