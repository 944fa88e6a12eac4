// Internal: the slots of a signal, and the traits that choose what may be connected. Included
// by <qn/signal.hpp>; never include it directly.
#pragma once

#ifndef QN_SIGNAL_HPP_
#error "qn/detail/signal_slot.hpp is internal: include <qn/signal.hpp> instead"
#endif

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace sigslot {

namespace trait {

template <typename...>
struct typelist;

namespace detail {

template <typename F, typename List, typename = void>
struct is_callable : std::false_type {};

template <typename F, typename... A>
struct is_callable<F, typelist<A...>,
                   std::void_t<decltype(std::declval<F>()(std::declval<A>()...))>>
    : std::true_type {};

template <typename F, typename = void>
struct has_call_operator : std::false_type {};

template <typename F>
struct has_call_operator<F, std::void_t<decltype(&F::operator())>> : std::true_type {};

} // namespace detail
} // namespace trait

namespace detail {

/// An opaque identity of a function or call operator, comparable for equality.
struct func_ptr {
    unsigned char data_[2 * sizeof(void*)] = {};
    std::size_t size_ = 0;

    friend bool operator==(const func_ptr& a, const func_ptr& b) noexcept {
        return a.size_ == b.size_ && std::memcmp(a.data_, b.data_, a.size_) == 0;
    }
    friend bool operator!=(const func_ptr& a, const func_ptr& b) noexcept { return !(a == b); }
};

template <typename P>
func_ptr make_func_ptr(const P& pointer) noexcept {
    static_assert(sizeof(P) <= sizeof(func_ptr::data_), "pointer too large for func_ptr");
    func_ptr result;
    std::memcpy(result.data_, &pointer, sizeof(P));
    result.size_ = sizeof(P);
    return result;
}

/// Identity of what a callable of type `F` runs: its call operator, or the function pointed to.
template <typename F>
func_ptr callable_identity(const F& callable) noexcept {
    if constexpr (std::is_pointer_v<F> && std::is_function_v<std::remove_pointer_t<F>>) {
        return make_func_ptr(callable);
    } else if constexpr (trait::detail::has_call_operator<F>::value) {
        return make_func_ptr(&F::operator());
    } else {
        return func_ptr{};
    }
}

/// The part of a slot that its signal and its connection handles see.
class slot_state {
public:
    explicit slot_state(int group) noexcept : group_(group) {}
    virtual ~slot_state() = default;

    slot_state(const slot_state&) = delete;
    slot_state& operator=(const slot_state&) = delete;

    virtual bool connected() const noexcept { return connected_flag.load(); }

    /// Disconnects at most once, whoever gets here first; true for the call that did it. Safe
    /// from any thread; must not be called with the owning signal's lock held.
    bool disconnect() {
        const bool was_connected = connected_flag.exchange(false);
        if (was_connected) {
            do_disconnect();
        }
        return was_connected;
    }

    bool blocked() const noexcept { return blocked_flag.load(); }
    void block() noexcept { blocked_flag.store(true); }
    void unblock() noexcept { blocked_flag.store(false); }

    // Position in its group's vector; read and written only under the owning signal's lock.
    std::size_t& index() noexcept { return index_; }
    int group() const noexcept { return group_; }

protected:
    virtual void do_disconnect() {}

private:
    std::size_t index_ = 0;
    const int group_;
    std::atomic<bool> connected_flag{true};
    std::atomic<bool> blocked_flag{false};
};

/// What every signal is to its slots: the place a disconnected slot removes itself from.
class cleanable {
public:
    virtual ~cleanable() = default;
    /// Removes `state` from the slot list. Called once per slot, by `slot_state::disconnect`,
    /// on whatever thread disconnects it; the caller must not hold the signal's lock (this takes
    /// it).
    virtual void clean(slot_state* state) = 0;
};

// How an emission hands an argument of type `T` to each slot: a by-value argument is passed by
// const reference, so the one copy a slot gets is made where its callable takes it (see
// `slot::call_slot`); a reference argument is passed as it is.
template <typename T>
using emission_arg = std::conditional_t<std::is_reference_v<T>, T, const T&>;

// The argument `u` of an emission in the form every slot reads: `u` itself when it already has
// the signal's type `T` (or `T` is a reference), else converted to `T` once for the whole
// emission, so that a slot still costs one copy, not a conversion and a copy.
template <typename T, typename U>
decltype(auto) emission_value(U&& u) {
    if constexpr (std::is_reference_v<T> || std::is_same_v<std::decay_t<U>, T>) {
        return std::forward<U>(u);
    } else {
        T converted = std::forward<U>(u); // implicit conversions only, as a by-value call does
        return converted;
    }
}

/// A slot of a signal with arguments `T...`.
template <typename... T>
class slot_base : public slot_state {
public:
    slot_base(cleanable& owner, int group) noexcept : slot_state(group), cleaner(owner) {}

    virtual void call_slot(emission_arg<T>... args) = 0;
    virtual const void* get_object() const noexcept { return nullptr; }
    virtual func_ptr get_callable() const noexcept { return func_ptr{}; }
    virtual const std::type_info& get_callable_type() const noexcept { return typeid(void); }

    /// Runs the slot unless it has been disconnected or blocked meanwhile.
    void operator()(emission_arg<T>... args) {
        if (slot_state::connected() && !slot_state::blocked()) {
            call_slot(static_cast<emission_arg<T>>(args)...);
        }
    }

protected:
    void do_disconnect() final { cleaner.clean(this); }

private:
    cleanable& cleaner;
};

/// A slot holding its own copy of a callable.
template <typename Func, typename... T>
class slot final : public slot_base<T...> {
public:
    template <typename F>
    slot(cleanable& owner, F&& f, int group)
        : slot_base<T...>(owner, group), callable(std::forward<F>(f)) {}

    // Each slot gets its own copy of a by-value argument. The copy is a prvalue, so it is built
    // right in the callable's parameter (a by-value std::function parameter included) instead of
    // in a parameter of this function that would then be moved on.
    void call_slot(emission_arg<T>... args) override {
        callable(static_cast<T>(static_cast<emission_arg<T>>(args))...);
    }

    func_ptr get_callable() const noexcept override { return callable_identity(callable); }
    const std::type_info& get_callable_type() const noexcept override {
        return typeid(callable_type);
    }

private:
    using callable_type = std::decay_t<Func>;
    callable_type callable;
};

} // namespace detail
} // namespace sigslot
