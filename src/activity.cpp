#include <qn/activity.hpp>

#include <qn/live.hpp>

#include <qn/log.hpp>
#include <qn/utility.hpp>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qn {

namespace {

const char* const kEmptyFunction = "activity function is empty";

class SteadyClock final : public ActivityClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   TimePoint deadline) override {
        wake.wait_until(lock, deadline);
    }
};

// Forwards to the steady clock or to the one the program chose; counts the activities that
// follow it, so that the choice never changes under one of them.
class ProgramClock final : public ActivityClock {
public:
    TimePoint now() const override { return target_.load()->now(); }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                   TimePoint deadline) override {
        target_.load()->waitUntil(lock, wake, deadline);
    }
    void waitForTurn(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                     TimePoint deadline) override {
        target_.load()->waitForTurn(lock, wake, deadline);
    }
    void activityStarts(std::condition_variable& wake) override {
        const std::lock_guard<std::mutex> guard(mutex_);
        ++followers_;
        target_.load()->activityStarts(wake);
    }
    void activityEnds(std::condition_variable& wake) override {
        const std::lock_guard<std::mutex> guard(mutex_);
        --followers_;
        target_.load()->activityEnds(wake);
    }
    void use(ActivityClock* clock) {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (followers_ != 0) {
            throw std::logic_error("the program clock cannot change while " +
                                   std::to_string(followers_) + " activities run on it");
        }
        target_.store(clock != nullptr ? clock : &ActivityClock::steady());
    }

private:
    std::atomic<ActivityClock*> target_{&ActivityClock::steady()};
    std::mutex mutex_;
    unsigned long followers_ = 0;
};

ProgramClock& programClock() {
    // Never destroyed, as the steady clock.
    static ProgramClock* clock = new ProgramClock;
    return *clock;
}

// Tells the clock whether the activity follows it (waits on it for deadlines), and that it no
// longer does when the activity's thread ends.
class Following {
public:
    Following(ActivityClock& clock, std::condition_variable& wake) : clock_(clock), wake_(wake) {}
    ~Following() { set(false); }
    Following(const Following&) = delete;
    Following& operator=(const Following&) = delete;
    void set(bool on) {
        if (on != on_) {
            on_ = on;
            if (on) {
                clock_.activityStarts(wake_);
            } else {
                clock_.activityEnds(wake_);
            }
        }
    }

private:
    ActivityClock& clock_;
    std::condition_variable& wake_;
    bool on_ = true; // the start told the clock
};

void checkRate(double rate) {
    if (!(rate >= 0) || !std::isfinite(rate)) {
        throw std::invalid_argument("activity rate must be a finite number of at least 0, not " +
                                    toString(rate));
    }
}

// The period of a positive rate, at least one tick (so that a rate too high for the clock still
// moves the deadline on) and at most the longest span the clock holds (about 292 years of
// nanoseconds): a lower rate waits that long, where converting its period would overflow.
ActivityClock::Duration periodOf(double rate) {
    using Duration = ActivityClock::Duration;
    const double ticks = 1.0 / rate * static_cast<double>(Duration::period::den) /
                         static_cast<double>(Duration::period::num);
    // The maximum count as a double rounds up to 2^63, so every smaller double converts.
    if (!(ticks < static_cast<double>(Duration::max().count()))) {
        return Duration::max();
    }
    return std::max(Duration(static_cast<Duration::rep>(ticks)), Duration(1));
}

// `from + period`, or the clock's last point where that would lie beyond it.
ActivityClock::TimePoint later(ActivityClock::TimePoint from, ActivityClock::Duration period) {
    const ActivityClock::Duration since = from.time_since_epoch();
    if (since > ActivityClock::Duration::zero() &&
        period > ActivityClock::Duration::max() - since) {
        return ActivityClock::TimePoint::max();
    }
    return from + period;
}

} // namespace

ActivityClock::~ActivityClock() = default;

void ActivityClock::waitForTurn(std::unique_lock<std::mutex>&, std::condition_variable&,
                                TimePoint) {}

void ActivityClock::activityStarts(std::condition_variable&) {}

void ActivityClock::activityEnds(std::condition_variable&) {}

ActivityClock& ActivityClock::program() { return programClock(); }

void ActivityClock::setProgramClock(ActivityClock* clock) { programClock().use(clock); }

ActivityClock& ActivityClock::steady() {
    // Never destroyed: activities of static nodes may still wait on it at process exit.
    static SteadyClock* clock = new SteadyClock;
    return *clock;
}

// --- Activity ---

Activity::Activity(NodeBase& node)
    : node_(node), stateConnection_(node.onStateChanged([this] { follow(); })) {}

Activity::~Activity() = default;

bool Activity::isRunning() const { return running_.load(); }

unsigned long Activity::runCount() const { return runs_.load(); }

unsigned long Activity::errorCount() const { return errors_.load(); }

NodeBase& Activity::node() const { return node_; }

void Activity::halt() {
    stateConnection_.disconnect();
    stop();
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) {
        // Destroyed from its own function: nobody can wait for this thread any more.
        thread_.detach();
    }
}

void Activity::follow() {
    const bool running = node_.state() == NodeBase::State::Running;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        started = started_;
    }
    if (running && !started) {
        start();
    } else if (!running && started) {
        stop();
    }
}

void Activity::start() {
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
            throw std::logic_error("activity of " + node_.objectPath() +
                                   " restarted from its own thread");
        }
        previous = std::move(thread_);
    }
    if (previous.joinable()) {
        // Ended by itself, or stopped from its own function: it has finished or is finishing.
        previous.join();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = false;
    }
    beforeStart();
    // Held until the thread is recorded: a stop from the new thread's own function reads it.
    std::lock_guard<std::mutex> lock(threadMutex_);
    running_.store(true);
    try {
        thread_ = std::thread([this] {
            if (TraceHooks::level.load(std::memory_order_relaxed) >= 2) {
                detail::traceThreadName(node_.objectPath()); // the track of its trace file
            }
            body();
            running_.store(false);
        });
    } catch (...) {
        running_.store(false);
        throw;
    }
    started_ = true;
}

void Activity::stop() {
    std::thread stopped;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        started_ = false;
        // A stop from the activity's own function cannot wait for itself: the thread ends when
        // the function returns, and is joined at the next start or by the destructor.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            stopped = std::move(thread_);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    wakeForStop();
    if (stopped.joinable()) {
        stopped.join();
    }
}

void Activity::reportError(std::exception_ptr error) {
    errors_.store(errors_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    const std::string path = node_.objectPath();
    logLine(LogKind::Failure, (path.empty() ? std::string("activity") : path) + ": " + what);
}

// --- PeriodicActivity ---

PeriodicActivity::PeriodicActivity(NodeBase& node, LoopFunction function, double rate,
                                   ActivityClock& clock, Tag)
    : Activity(node), function_(std::move(function)), clock_(clock), rate_(rate) {
    if (!function_) {
        throw std::invalid_argument(kEmptyFunction);
    }
    checkRate(rate);
}

PeriodicActivity::~PeriodicActivity() { halt(); }

double PeriodicActivity::rate() const { return rate_.load(); }

void PeriodicActivity::setRate(double rate) {
    checkRate(rate);
    {
        std::lock_guard<std::mutex> lock(mutex());
        rate_.store(rate);
        rateChanged_ = true;
    }
    wake().notify_all();
}

std::unique_ptr<PropertyBase> PeriodicActivity::makeRateProperty(std::string description) {
    // The rate is atomic and its change wakes the thread: settable at once, while running too.
    return live(makeProperty<double>([this] { return rate(); },
                                     [this](const double& r) { setRate(r); },
                                     std::move(description)));
}

std::unique_ptr<PropertyBase> PeriodicActivity::makeRateProperty(std::string description,
                                                                 Constraint<double> constraint) {
    return live(makeProperty<double>([this] { return rate(); },
                                     [this](const double& r) { setRate(r); },
                                     std::move(description), std::move(constraint)));
}

unsigned long PeriodicActivity::overrunCount() const { return overruns_.load(); }

unsigned long PeriodicActivity::skippedCount() const { return skipped_.load(); }

void PeriodicActivity::beforeStart() { clock_.activityStarts(wake()); }

void PeriodicActivity::body() {
    // Declared before the lock: the clock is told of the end with the lock released.
    Following following(clock_, wake());
    std::unique_lock<std::mutex> lock(mutex());
    rateChanged_ = false;
    // The deadlines form one grid, each one period after the last run's; `onGrid` is false while
    // the activity runs as fast as it can, and a rate set then starts a new grid at once.
    ActivityClock::TimePoint deadline{};
    ActivityClock::TimePoint lastDeadline{};
    bool onGrid = false;
    for (;;) {
        following.set(rate_.load() > 0); // as fast as it can, it never waits on the clock
        while (!stopRequested() && rate_.load() > 0) {
            if (!onGrid) {
                deadline = clock_.now();
                onGrid = true;
                clock_.waitForTurn(lock, wake(), deadline);
                break;
            }
            if (clock_.now() >= deadline) {
                break;
            }
            clock_.waitUntil(lock, wake(), deadline);
            if (rateChanged_) {
                rateChanged_ = false;
                if (rate_.load() > 0) {
                    deadline = later(lastDeadline, periodOf(rate_.load()));
                }
            }
        }
        if (stopRequested()) {
            return;
        }
        lastDeadline = deadline;
        lock.unlock();
        bool more = true;
        invoke([this, &more] { more = function_(); });
        lock.lock();
        if (!more) {
            return;
        }
        rateChanged_ = false;
        const double rate = rate_.load();
        if (!(rate > 0)) {
            onGrid = false;
            continue;
        }
        if (!onGrid) {
            continue; // the rate was set during this run: the next run starts the grid
        }
        const ActivityClock::Duration period = periodOf(rate);
        deadline = later(lastDeadline, period);
        const ActivityClock::TimePoint now = clock_.now();
        if (now > deadline) {
            // Late: the next run follows at once, on the last deadline of the grid that passed.
            overruns_.fetch_add(1, std::memory_order_relaxed);
            const auto passed = (now - deadline) / period;
            skipped_.fetch_add(static_cast<unsigned long>(passed), std::memory_order_relaxed);
            deadline += passed * period;
        }
    }
}

} // namespace qn
