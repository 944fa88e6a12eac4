// Threads that belong to a node: a function run periodically, and a worker emptying a queued input.
#pragma once

#include <qn/export.hpp>
#include <qn/live.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>
#include <qn/signal.hpp>
#include <qn/typed.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

/// @file
/// An activity is a thread of a node that runs exactly while the node is `Running`: it starts
/// when the node's `start` reaches `Running` (after the start callback and the children) and is
/// stopped and joined as soon as the node leaves `Running` (before the stop callback runs). An
/// activity is a member of the node's class, declared after everything its function uses, so it
/// is joined before those go:
/// @code
/// class Camera : public qn::NodeBase {
/// public:
///     Camera() { addProperty("rate", grab_.makeRateProperty("frames per second")); }
/// private:
///     bool grabOne();
///     qn::PeriodicActivity grab_{*this, [this] { return grabOne(); }, 30};
/// };
/// @endcode
/// An exception thrown by an activity's function is reported as one failure line
/// ("<node path>: <what>", see `qn::logLine`), counted, and the activity goes on. A node ends
/// the program from its activity with `qn::Application::requestQuit()`. A function that stops
/// its own node does not deadlock: that stop cannot wait for the thread it runs on, which ends
/// when the function returns and is joined by the next start or by the destructor.

namespace qn {

/// The clock an activity reads and waits on: the monotonic clock, or one a test moves by hand.
class QN_API ActivityClock {
public:
    /// A point in time of the monotonic clock's kind.
    using TimePoint = std::chrono::steady_clock::time_point;
    /// A span of time of the monotonic clock's kind.
    using Duration = std::chrono::steady_clock::duration;

    virtual ~ActivityClock();

    /// The current time of this clock. Called from the activities' threads.
    virtual TimePoint now() const = 0;
    /// Waits on `wake` with `lock` held (as `std::condition_variable::wait_until` does) until this
    /// clock reaches `deadline`, until `wake` is notified, or spuriously; the caller checks its
    /// condition and the time again after every return.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                           TimePoint deadline) = 0;

    /// Called on the activity's thread with `lock` held, before a run due at once (the first
    /// run after the start, or after running as fast as it could): waits on `wake`, as
    /// `waitUntil` does, until the run may go. Returns at once by default; a replay's clock
    /// returns when it is the activity's turn, so that such runs go one at a time.
    virtual void waitForTurn(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                             TimePoint deadline);
    /// Told, on the thread that starts it and before it runs, that a periodic activity begins
    /// following this clock: it runs at once, then waits on `wake` (which names it in the calls
    /// that follow) for each deadline. Does nothing unless a clock needs to know (a replay's
    /// clock wakes its activities one at a time and waits for them to be done).
    virtual void activityStarts(std::condition_variable& wake);
    /// Told, on the activity's thread, that the activity waiting on `wake` no longer follows
    /// this clock: it has ended, or runs as fast as it can without waiting.
    virtual void activityEnds(std::condition_variable& wake);

    /// `std::chrono::steady_clock`.
    static ActivityClock& steady();
    /// The clock of every activity given no other: it reads and waits on the steady clock, or on
    /// the clock given to `setProgramClock`.
    static ActivityClock& program();
    /// Makes the activities that follow `program()` run on `clock` (not owned; it must outlive
    /// them), or on the steady clock again for null. Throws `std::logic_error` ("the program
    /// clock cannot change while N activities run on it") while any activity follows it.
    static void setProgramClock(ActivityClock* clock);
};

/// What the activities share: the thread, its binding to the node's state, the counters.
///
/// The counters and `isRunning` may be read from any thread. An activity must be destroyed
/// before its node (a member of the node's class is), and not from its own thread.
class QN_API Activity {
public:
    virtual ~Activity();

    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    /// Whether the thread is running the activity (false again once it has ended by itself).
    bool isRunning() const;
    /// Calls of the function since construction, those that threw included.
    unsigned long runCount() const;
    /// Calls of the function that threw, since construction.
    unsigned long errorCount() const;
    /// The node the activity belongs to.
    NodeBase& node() const;
    /// Where the properties marked `qn::live(..., liveSettings())` take their changes while the
    /// node runs: between two calls of the function.
    LiveSettings& liveSettings() { return live_; }

protected:
    /// Follows the state of `node`: started when it becomes `Running`, stopped when it leaves it.
    explicit Activity(NodeBase& node);

    /// Stops and joins the thread; the destructor of every concrete activity calls it first, so
    /// that no thread runs into a half-destroyed object.
    void halt();

    /// Runs `function` once on the activity's thread and counts the call; an exception is
    /// reported as a failure line and counted. False when it threw.
    template <class F>
    bool invoke(F&& function) {
        // Only the activity's thread counts: a plain store, with no locked instruction.
        runs_.store(runs_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        try {
            if (live_.inUse()) {
                const std::lock_guard<std::mutex> changesWait(live_.workLock());
                function();
            } else {
                function();
            }
            return true;
        } catch (...) {
            reportError(std::current_exception());
        }
        return false;
    }

    /// The activity's lock: `stopRequested()` and anything a concrete activity shares with
    /// other threads are read and written under it.
    std::mutex& mutex() const { return mutex_; }
    /// Notified, after a change under `mutex()`, when the thread must look again.
    std::condition_variable& wake() const { return wake_; }
    /// Whether the thread must end; call with `mutex()` held.
    bool stopRequested() const { return stopRequested_; }

private:
    /// The thread's whole work; returns when `stopRequested()` (or when it is done).
    virtual void body() = 0;
    /// Prepares a start, on the lifecycle thread, before the thread exists.
    virtual void beforeStart() {}
    /// Wakes the thread for a stop in ways of its own (closing a queue), after the stop flag is
    /// set and `wake` notified.
    virtual void wakeForStop() {}

    void follow();
    void start();
    void stop();
    void reportError(std::exception_ptr error);

    NodeBase& node_;
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    bool stopRequested_ = false;
    std::atomic<bool> running_{false};
    std::atomic<unsigned long> runs_{0};
    std::atomic<unsigned long> errors_{0};
    // The thread and whether it was started for the node's current Running; read by a stop from
    // the activity's own function as well as by the lifecycle's thread.
    std::mutex threadMutex_;
    bool started_ = false;
    std::thread thread_;
    sigslot::scoped_connection stateConnection_;
    LiveSettings live_;
};

/// Runs a function at a fixed rate (or as fast as it can) on a thread of its own.
///
/// The deadlines lie on one grid on the activity's clock: the first run at the start, then one
/// every period, so runs never drift however long each takes. A run that ends after the next
/// deadline is an overrun: the next run follows at once, late, and deadlines that passed entirely
/// meanwhile are skipped (and counted) rather than run in a burst. The rate may change at any
/// time from any thread; the next deadline is then one new period after the last run's.
class QN_API PeriodicActivity final : public Activity {
public:
    /// Runs `function` `rate` times a second (0: as fast as it can) while `node` is `Running`.
    /// `function` returns nothing, or `bool`: false ends the activity until the node starts
    /// again. Throws `std::invalid_argument` for a bad rate (see `setRate`) or an empty function.
    template <class F>
    PeriodicActivity(NodeBase& node, F function, double rate = 0,
                     ActivityClock& clock = ActivityClock::program())
        : PeriodicActivity(node, toLoopFunction(std::move(function)), rate, clock, Tag{}) {}
    /// Stops and joins the thread.
    ~PeriodicActivity() override;

    /// Runs a second; 0 means as fast as it can.
    double rate() const;
    /// Replaces the rate; takes effect at the next deadline. Throws `std::invalid_argument`
    /// ("activity rate must be a finite number of at least 0, not <rate>") otherwise, with the
    /// rate unchanged. A rate so low that its period is longer than the clock can hold (below
    /// about one run in 292 years) waits that longest span between runs, however it is set.
    void setRate(double rate);
    /// A property of type `double` reading and setting the rate, for the node to add; it must
    /// not be used after the activity is gone (a property of the same node is not).
    std::unique_ptr<PropertyBase> makeRateProperty(std::string description = {});
    /// As above, the property refusing rates outside `constraint` wherever they are set
    /// (`qn::above(0.0).atMost(120.0)`); `setRate` itself checks only its own rule.
    std::unique_ptr<PropertyBase> makeRateProperty(std::string description,
                                                   Constraint<double> constraint);

    /// Runs that ended after the next deadline, since construction.
    unsigned long overrunCount() const;
    /// Deadlines skipped after overruns, since construction.
    unsigned long skippedCount() const;

private:
    struct Tag {};
    using LoopFunction = std::function<bool()>;

    template <class F>
    struct IsNullable : std::is_pointer<F> {};
    template <class R, class... A>
    struct IsNullable<std::function<R(A...)>> : std::true_type {};

    template <class F>
    static LoopFunction toLoopFunction(F function) {
        using Result = std::invoke_result_t<F&>;
        static_assert(std::is_void_v<Result> || std::is_same_v<Result, bool>,
                      "qn::PeriodicActivity: the function returns void or bool");
        if constexpr (IsNullable<F>::value) {
            if (!function) {
                return {}; // an empty std::function or a null pointer, refused by the constructor
            }
        }
        if constexpr (std::is_void_v<Result>) {
            return [f = std::move(function)]() mutable {
                f();
                return true;
            };
        } else {
            return LoopFunction(std::move(function));
        }
    }

    PeriodicActivity(NodeBase& node, LoopFunction function, double rate, ActivityClock& clock, Tag);

    void beforeStart() override;
    void body() override;

    LoopFunction function_;
    ActivityClock& clock_;
    std::atomic<double> rate_;
    bool rateChanged_ = false; // under mutex()
    std::atomic<unsigned long> overruns_{0};
    std::atomic<unsigned long> skipped_{0};
};

/// Empties a queued input on a thread of its own, calling a handler for every message.
///
/// The input is opened when the activity starts. When the node leaves `Running` the input is
/// closed and the thread handles what is queued at that moment, then ends; the stop returns
/// after it. Messages arriving after the stop stay queued for the next start.
template <class M>
class WorkerActivity final : public Activity {
public:
    /// Called on the worker's thread with each message, oldest first; the handler may let go of
    /// the message early (a frame's pool block can be reused while its result travels on).
    using Handler = std::function<void(std::shared_ptr<const M>)>;

    /// Handles the messages of `input` (which must outlive the activity; an input of the same
    /// node does) while `node` is `Running`. Throws `std::invalid_argument` for an empty handler.
    WorkerActivity(NodeBase& node, QueuedInput<M>& input, Handler handler)
        : Activity(node), input_(input), handler_(std::move(handler)) {
        if (!handler_) {
            throw std::invalid_argument("activity function is empty");
        }
    }
    /// Stops and joins the thread.
    ~WorkerActivity() override { halt(); }

private:
    void beforeStart() override {
        {
            std::lock_guard<std::mutex> lock(mutex());
            drainSet_.store(false, std::memory_order_relaxed);
        }
        input_.open();
    }
    void wakeForStop() override {
        // A closed queue still takes messages: the thread handles those queued now and ends,
        // however fast new ones come. One more covers a message the thread popped just before it
        // read the limit.
        {
            std::lock_guard<std::mutex> lock(mutex());
            drainLimit_ = input_.size() + 1;
            drainSet_.store(true, std::memory_order_release);
        }
        input_.close();
    }
    void body() override {
        bool stopping = false;
        std::size_t left = 0;
        while (std::shared_ptr<const M> message =
                   input_.pop(std::chrono::steady_clock::duration::max())) {
            // The flag alone is read for every message; the limit under the lock once it is set.
            if (!stopping && drainSet_.load(std::memory_order_acquire)) {
                std::lock_guard<std::mutex> lock(mutex());
                stopping = true;
                left = drainLimit_;
            }
            invoke([this, &message] { handler_(std::move(message)); });
            message.reset(); // released now, not while the next one is awaited
            TraceHooks::handled();
            if (stopping && --left == 0) {
                return; // what arrives from now on stays queued for the next start
            }
        }
    }

    QueuedInput<M>& input_;
    Handler handler_;
    // Under mutex(): how many more messages the thread handles once the stop has set it; the
    // flag is written under it too, and read without it by the thread.
    std::size_t drainLimit_ = 0;
    std::atomic<bool> drainSet_{false};
};

} // namespace qn
