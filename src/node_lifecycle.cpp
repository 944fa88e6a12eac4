/*
 * Moves a node and its children between Uninitialized, Idle and Running, and back again. Each
 * transition holds an in-between state while callbacks and children run, and asking for another
 * transition from such a state throws. Asking for a state the node is already in does nothing.
 * start() initializes first when needed, deinit() stops first, and each state change is announced
 * through stateChanged.
 */
#include <qn/node.hpp>

#include <qn/log.hpp>

#include <functional>
#include <stdexcept>
#include <string>

namespace qn {

namespace {

const char* const kInitStateError = "initializing failed: state != Uninitialized";
const char* const kStartStateError = "starting failed: state != Idle";
const char* const kStopStateError = "stopping failed: state != Running";
const char* const kDeinitStateError = "deinitializing failed: state != Idle";

void reportChildFailure(const char* what, const std::string& childName) {
    // The name is appended directly, so `what` needs its trailing space. A failure is logged once
    // per level: if a holds b and b holds c, a failing c makes b log c, and then a logs b.
    logLine(LogKind::Failure, what + childName);
}

// Enters `entered`, runs the node's own step, then `step` of every child in name order, and
// settles in `reached` when all of them succeed; the first failure ends the walk.
bool advance(NodeBase& node, NodeBase::State entered, NodeBase::State reached,
             const std::function<bool()>& ownStep, bool (NodeBase::*step)(), const char* failure) {
    node.setState(entered);
    // A false from here or from a child leaves the node in `entered`. Children already done keep
    // their new state; nothing is rolled back.
    if (ownStep && !ownStep()) {
        return false;
    }
    for (const auto& [name, child] : node.nodes()) {
        if (!(child.get()->*step)()) {
            reportChildFailure(failure, name);
            return false;
        }
    }
    node.setState(reached);
    return true;
}

// Enters `entered`, runs the node's own step if it has one and `step` of every child otherwise,
// then settles in `reached`.
void retreat(NodeBase& node, NodeBase::State entered, NodeBase::State reached,
             const std::function<void()>& ownStep, void (NodeBase::*step)()) {
    node.setState(entered);
    // Unlike in advance(), a callback replaces the walk over the children, so they stay as they
    // are unless the callback moves them itself.
    if (ownStep) {
        ownStep();
    } else {
        for (const auto& entry : node.nodes()) {
            (entry.second.get()->*step)();
        }
    }
    node.setState(reached);
}

} // namespace

NodeBase::State NodeBase::state() const { return state_; }

void NodeBase::setState(State state) {
    // Stored before the signal, so slots that call state() see the new value.
    state_ = state;
    stateChanged();
}

bool NodeBase::init() {
    if (state_ == State::Idle) {
        return true;
    }
    if (state_ != State::Uninitialized) {
        throw std::runtime_error(kInitStateError);
    }
    return advance(*this, State::Initializing, State::Idle, initCallback, &NodeBase::init,
                   "failed to initialize node ");
}

bool NodeBase::start() {
    if (state_ == State::Running) {
        return true;
    }
    // A successful start from Uninitialized announces four states in turn: Initializing, Idle,
    // Starting, Running.
    if (state_ == State::Uninitialized && !init()) {
        return false;
    }
    if (state_ != State::Idle) {
        throw std::runtime_error(kStartStateError);
    }
    return advance(*this, State::Starting, State::Running, startCallback, &NodeBase::start,
                   "failed to start node ");
}

void NodeBase::stop() {
    if (state_ == State::Idle) {
        return;
    }
    if (state_ != State::Running) {
        throw std::runtime_error(kStopStateError);
    }
    retreat(*this, State::Stopping, State::Idle, stopCallback, &NodeBase::stop);
}

void NodeBase::deinit() {
    if (state_ == State::Uninitialized) {
        return;
    }
    // A completed stop() leaves the node in Idle, which the check below requires.
    if (state_ == State::Running) {
        stop();
    }
    if (state_ != State::Idle) {
        throw std::runtime_error(kDeinitStateError);
    }
    retreat(*this, State::Deinitializing, State::Uninitialized, deinitCallback, &NodeBase::deinit);
}

void NodeBase::setInitCallback(const std::function<bool()>& callback) { initCallback = callback; }

void NodeBase::setStartCallback(const std::function<bool()>& callback) { startCallback = callback; }

void NodeBase::setStopCallback(const std::function<void()>& callback) { stopCallback = callback; }

void NodeBase::setSettingsCheck(const std::function<std::vector<std::string>()>& check) {
    settingsCheck = check;
}

std::vector<std::string> NodeBase::checkSettings() const {
    // Without a check the list is empty, just as when a check returns nothing. The children's
    // checks are not consulted here.
    return settingsCheck ? settingsCheck() : std::vector<std::string>{};
}

void NodeBase::setDeinitCallback(const std::function<void()>& callback) {
    deinitCallback = callback;
}

sigslot::connection NodeBase::onStateChanged(const std::function<void()>& slot) {
    return stateChanged.connect(slot);
}

} // namespace qn
