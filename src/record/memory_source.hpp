// A stream buffer reading bytes in place, seekable so that a reader can tell how much is left.
#pragma once

#include <cstddef>
#include <ios>
#include <streambuf>

namespace qn::record::detail {

class MemorySource : public std::streambuf {
public:
    // The bytes are not copied, so they must outlive the buffer. The cast is there because setg
    // takes non-const pointers.
    MemorySource(const void* data, std::size_t size) {
        char* begin = const_cast<char*>(static_cast<const char*>(data));
        setg(begin, begin, begin + size);
    }

protected:
    // Seeking to the end itself is allowed: over 10 bytes, position 10 is valid and 11 gives -1,
    // leaving the read position where it was.
    pos_type seekoff(off_type offset, std::ios_base::seekdir way,
                     std::ios_base::openmode) override {
        char* target = way == std::ios_base::beg   ? eback() + offset
                       : way == std::ios_base::cur ? gptr() + offset
                                                   : egptr() + offset;
        if (target < eback() || target > egptr()) {
            return pos_type(off_type(-1));
        }
        setg(eback(), target, egptr());
        return pos_type(target - eback());
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
        return seekoff(off_type(position), std::ios_base::beg, mode);
    }
};

} // namespace qn::record::detail
