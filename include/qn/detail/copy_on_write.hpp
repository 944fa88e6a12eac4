// Internal: the copy-on-write handle that holds a signal's slot list. Included by
// <qn/signal.hpp>; never include it directly.
#pragma once

#ifndef QN_SIGNAL_HPP_
#error "qn/detail/copy_on_write.hpp is internal: include <qn/signal.hpp> instead"
#endif

#include <atomic>
#include <cstddef>
#include <utility>

namespace sigslot {
namespace detail {

/// A shared payload that is copied only when it is changed while somebody else still reads it.
///
/// The payload's count is atomic, so handles sharing one payload may be copied and destroyed on
/// different threads. One handle is not itself thread-safe: the signal copies its handle (to take
/// an emission snapshot) and calls `write()` on it only while holding its lock; a snapshot is
/// read on one thread only, with `read()`.
template <typename T>
class copy_on_write {
    struct payload {
        payload() = default;
        explicit payload(const T& v) : value(v) {}
        std::atomic<std::size_t> count{1};
        T value;
    };

public:
    copy_on_write() : data_(new payload) {}
    explicit copy_on_write(const T& value) : data_(new payload(value)) {}
    copy_on_write(const copy_on_write& other) noexcept : data_(other.data_) {
        data_->count.fetch_add(1, std::memory_order_relaxed);
    }
    copy_on_write(copy_on_write&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
    ~copy_on_write() { release(); }

    copy_on_write& operator=(const copy_on_write& other) noexcept {
        if (&other != this) {
            copy_on_write copy(other);
            swap(copy);
        }
        return *this;
    }
    copy_on_write& operator=(copy_on_write&& other) noexcept {
        swap(other);
        return *this;
    }

    void swap(copy_on_write& other) noexcept { std::swap(data_, other.data_); }

    const T& read() const noexcept { return data_->value; }

    /// The value for modification, copied first if another handle shares it.
    T& write() {
        if (data_->count.load(std::memory_order_acquire) != 1) {
            copy_on_write copy(read());
            swap(copy);
        }
        return data_->value;
    }

private:
    void release() noexcept {
        if (data_ != nullptr && data_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete data_;
        }
    }

    payload* data_;
};

} // namespace detail
} // namespace sigslot
