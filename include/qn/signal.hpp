// A small thread-safe signal facility: slots connected to a signal, called on emission.
//
// Slots are shared objects, held strongly by their signal (and by running emissions) and weakly
// by connection handles. The slot list is copy-on-write: an emission copies the list handle
// under the signal's mutex and then calls every slot with no lock held, so slots may connect to,
// disconnect from or emit the very signal that calls them. A disconnected slot is removed by
// moving the last slot of its group into its place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace sigslot {

namespace trait {

/// A list of types, used to name the argument types of a signal.
template <typename...>
struct typelist {};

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

/// True when `F` can be called with arguments of the types in `List`.
template <typename F, typename List>
constexpr bool is_callable_v = detail::is_callable<F, List>::value;

} // namespace trait

namespace detail {

/// An opaque identity of a function or call operator, comparable for equality.
struct func_ptr {
    unsigned char data[2 * sizeof(void*)] = {};
    std::size_t size = 0;

    friend bool operator==(const func_ptr& a, const func_ptr& b) noexcept {
        return a.size == b.size && std::memcmp(a.data, b.data, a.size) == 0;
    }
    friend bool operator!=(const func_ptr& a, const func_ptr& b) noexcept { return !(a == b); }
};

template <typename P>
func_ptr make_func_ptr(const P& pointer) noexcept {
    static_assert(sizeof(P) <= sizeof(func_ptr::data), "pointer too large for func_ptr");
    func_ptr result;
    std::memcpy(result.data, &pointer, sizeof(P));
    result.size = sizeof(P);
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

    /// Disconnects at most once, whoever gets here first; true for the call that did it.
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

    // Position in its group's vector; read and written only under the owning signal's mutex.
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
    slot_base(cleanable& cleaner, int group) noexcept : slot_state(group), cleaner(cleaner) {}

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
    slot(cleanable& cleaner, F&& f, int group)
        : slot_base<T...>(cleaner, group), callable(std::forward<F>(f)) {}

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

/// A shared payload that is copied only when it is changed while somebody else still reads it.
template <typename T>
class copy_on_write {
    struct payload {
        payload() = default;
        explicit payload(const T& v) : value(v) {}
        std::atomic<std::size_t> count{1};
        T value;
    };

public:
    copy_on_write() : data(new payload) {}
    explicit copy_on_write(const T& value) : data(new payload(value)) {}
    copy_on_write(const copy_on_write& other) noexcept : data(other.data) {
        data->count.fetch_add(1, std::memory_order_relaxed);
    }
    copy_on_write(copy_on_write&& other) noexcept : data(other.data) { other.data = nullptr; }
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

    void swap(copy_on_write& other) noexcept { std::swap(data, other.data); }

    const T& read() const noexcept { return data->value; }

    /// The value for modification, copied first if another handle shares it.
    T& write() {
        if (data->count.load(std::memory_order_acquire) != 1) {
            copy_on_write copy(read());
            swap(copy);
        }
        return data->value;
    }

private:
    void release() noexcept {
        if (data != nullptr && data->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete data;
        }
    }

    payload* data;
};

} // namespace detail

template <typename Lockable, typename... T>
class signal_base;

/// A weak handle on one connected slot. Destroying it leaves the slot connected.
///
/// Copies share the slot. Safe to use from any thread; a handle whose slot is gone is inert.
class connection {
public:
    connection() noexcept = default;
    virtual ~connection() = default;

    /// Copies stand for the same slot; a moved-from handle is inert.
    /// @{
    connection(const connection&) noexcept = default;
    connection& operator=(const connection&) noexcept = default;
    connection(connection&&) noexcept = default;
    connection& operator=(connection&&) noexcept = default;
    /// @}

    /// True while the slot exists and has not been disconnected.
    bool connected() const noexcept {
        const auto state = state_.lock();
        return state && state->connected();
    }

    /// Disconnects the slot; true when this call did it. Does nothing for a gone slot.
    bool disconnect() {
        const auto state = state_.lock();
        return state && state->disconnect();
    }

    /// Makes emissions skip (or no longer skip) the slot without disconnecting it, and tells
    /// whether they do.
    /// @{
    void block() noexcept {
        if (const auto state = state_.lock()) {
            state->block();
        }
    }
    void unblock() noexcept {
        if (const auto state = state_.lock()) {
            state->unblock();
        }
    }
    bool blocked() const noexcept {
        const auto state = state_.lock();
        return state && state->blocked();
    }
    /// @}

protected:
    template <typename, typename...>
    friend class signal_base;

    /// A handle on the slot behind `state`; made by `signal_base::connect`.
    explicit connection(std::weak_ptr<detail::slot_state> state) noexcept
        : state_(std::move(state)) {}

    /// The slot's state, watched without keeping it alive.
    std::weak_ptr<detail::slot_state> state_;
};

/// A connection that disconnects its slot when it is destroyed or reassigned. Move-only.
class scoped_connection final : public connection {
public:
    scoped_connection() noexcept = default;
    ~scoped_connection() override { disconnect(); }

    /// Takes over the slot of `c`.
    scoped_connection(connection&& c) noexcept : connection(std::move(c)) {}
    scoped_connection(const scoped_connection&) = delete;
    scoped_connection& operator=(const scoped_connection&) = delete;
    /// Takes over the slot of `other`, which is left inert.
    scoped_connection(scoped_connection&& other) noexcept = default;

    /// Disconnects the slot held so far, then takes over the slot of `other`.
    scoped_connection& operator=(scoped_connection&& other) {
        if (&other != this) {
            disconnect();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    /// Disconnects the slot held so far, then takes over the slot of `c`.
    scoped_connection& operator=(connection&& c) {
        disconnect();
        static_cast<connection&>(*this) = std::move(c);
        return *this;
    }
};

/// A signal with arguments `T...`, guarded by a lock of type `Lockable`.
///
/// Connecting, disconnecting and emitting are safe from any thread. Slots run synchronously on
/// the emitting thread with no lock held; an exception from a slot ends the emission and reaches
/// the emitter. The signal must outlive the emissions running on it.
template <typename Lockable, typename... T>
class signal_base final : public detail::cleanable {
    using slot_ptr = std::shared_ptr<detail::slot_base<T...>>;

    struct group_type {
        std::vector<slot_ptr> slots;
        int group;
    };
    using list_type = std::vector<group_type>;
    using lock_type = std::lock_guard<Lockable>;

public:
    /// The argument types of the signal.
    using arg_list = trait::typelist<T...>;

    signal_base() = default;
    ~signal_base() override { disconnect_all(); }

    signal_base(const signal_base&) = delete;
    signal_base& operator=(const signal_base&) = delete;
    signal_base(signal_base&&) = delete;
    signal_base& operator=(signal_base&&) = delete;

    /// Connects a copy of `callable` to group `group` (lower groups are called first).
    template <typename Callable>
    std::enable_if_t<trait::is_callable_v<Callable, arg_list>, connection>
    connect(Callable&& callable, int group = 0) {
        using slot_type = detail::slot<Callable, T...>;
        auto s = std::make_shared<slot_type>(*this, std::forward<Callable>(callable), group);
        connection handle{std::weak_ptr<detail::slot_state>(s)};
        add_slot(std::move(s));
        return handle;
    }

    /// Calls every connected, unblocked slot of the current list, groups in ascending order.
    template <typename... U>
    void operator()(U&&... args) {
        if (block_flag.load()) {
            return;
        }
        emit(detail::emission_value<T>(std::forward<U>(args))...);
    }

    /// Removes every slot; emissions already running still call their snapshot.
    void disconnect_all() {
        detail::copy_on_write<list_type> removed;
        {
            lock_type lock(mutex);
            slots.swap(removed);
        }
        // The slots (and what their callables hold) are released here, outside the lock.
    }

    /// The number of slots listed now.
    std::size_t slot_count() const {
        const detail::copy_on_write<list_type> snapshot = slots_reference();
        std::size_t count = 0;
        for (const auto& group : snapshot.read()) {
            count += group.slots.size();
        }
        return count;
    }

    /// While blocked, emission does nothing.
    /// @{
    void block() noexcept { block_flag.store(true); }
    void unblock() noexcept { block_flag.store(false); }
    bool blocked() const noexcept { return block_flag.load(); }
    /// @}

    /// Removes a slot that has just been disconnected, moving the last slot of its group into
    /// its place.
    void clean(detail::slot_state* state) override {
        slot_ptr removed; // released after the lock, so a slot's destructor may use this signal
        lock_type lock(mutex);
        const std::size_t index = state->index();
        const int group_id = state->group();
        auto& groups = slots.write();
        for (auto& group : groups) {
            if (group.group != group_id) {
                continue;
            }
            auto& list = group.slots;
            if (index < list.size() && list[index].get() == state) {
                std::swap(list[index], list.back());
                list[index]->index() = index;
                removed = std::move(list.back());
                list.pop_back();
            }
            return;
        }
    }

private:
    void emit(detail::emission_arg<T>... args) {
        const detail::copy_on_write<list_type> snapshot = slots_reference();
        for (const auto& group : snapshot.read()) {
            for (const auto& s : group.slots) {
                (*s)(static_cast<detail::emission_arg<T>>(args)...);
            }
        }
    }

    detail::copy_on_write<list_type> slots_reference() const {
        lock_type lock(mutex);
        return slots;
    }

    void add_slot(slot_ptr&& s) {
        const int group_id = s->group();
        lock_type lock(mutex);
        auto& groups = slots.write();
        auto it = groups.begin();
        while (it != groups.end() && it->group < group_id) {
            ++it;
        }
        if (it == groups.end() || it->group != group_id) {
            it = groups.insert(it, group_type{{}, group_id});
        }
        s->index() = it->slots.size();
        it->slots.push_back(std::move(s));
    }

    mutable Lockable mutex;
    detail::copy_on_write<list_type> slots;
    std::atomic<bool> block_flag{false};
};

/// The signal type the library uses: slots guarded by a `std::mutex`.
template <typename... T>
using signal = signal_base<std::mutex, T...>;

} // namespace sigslot
