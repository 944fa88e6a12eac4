// A small thread-safe signal facility: slots connected to a signal, called on emission.
//
// Slots are shared objects, held strongly by their signal (and by running emissions) and weakly
// by connection handles. The slot list is copy-on-write: an emission copies the list handle
// under the signal's lock and then calls every slot with no lock held, so slots may connect to,
// disconnect from or emit the very signal that calls them. A disconnected slot is removed by
// moving the last slot of its group into its place.
//
// The slots and the copy-on-write list live in qn/detail/, which only this header includes.
#pragma once
#define QN_SIGNAL_HPP_

#include <qn/detail/copy_on_write.hpp>
#include <qn/detail/signal_slot.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace sigslot {

namespace trait {

/// A list of types, used to name the argument types of a signal.
template <typename...>
struct typelist {};

/// True when `F` can be called with arguments of the types in `List`.
template <typename F, typename List>
constexpr bool is_callable_v = detail::is_callable<F, List>::value;

} // namespace trait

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

    /// Disconnects the slot; true when this call did it. Does nothing for a gone slot. Later
    /// emissions skip the slot; a call already under way on another thread is not waited for
    /// (see `scoped_connection`).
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
///
/// Disconnecting, by this handle's destruction or by `disconnect()`, does not wait for a call of
/// the slot that another thread is running, or is about to begin in an emission that started
/// before: such a call may still run after the handle is gone. A slot emitted from another
/// thread must therefore not use anything that goes with the handle. Either let the slot hold
/// what it uses, so that it lives as long as any call:
/// @code
/// auto seen = std::make_shared<std::atomic<int>>(0);
/// connection_ = property->onValueChanged([seen] { ++*seen; }); // not [this]
/// @endcode
/// or make sure no emission runs any more before the handle and what the slot uses go (stop
/// and join the threads that emit, as a node does when it stops).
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
            lock_type guard(lock);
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
        lock_type guard(lock);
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
        lock_type guard(lock);
        return slots;
    }

    void add_slot(slot_ptr&& s) {
        const int group_id = s->group();
        lock_type guard(lock);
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

    mutable Lockable lock;
    detail::copy_on_write<list_type> slots;
    std::atomic<bool> block_flag{false};
};

/// The signal type the library uses: slots guarded by a `std::mutex`.
template <typename... T>
using signal = signal_base<std::mutex, T...>;

} // namespace sigslot
