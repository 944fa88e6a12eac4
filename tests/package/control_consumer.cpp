// Builds against the installed control headers and library only: an application whose tree
// gets the endpoint node, with its settings as properties, and the systemd watchdog where the
// library has it.
#include <qn/application.hpp>
#include <qn/control/control.hpp>
#include <qn/control/watchdog.hpp>

#include <iostream>
#include <memory>

int main() {
    char name[] = "control_consumer";
    char* argv[] = {name, nullptr};
    qn::Application app(1, argv, std::make_unique<qn::NodeBase>());
    qn::control::ControlNode& control = qn::control::enableControl(app);
    if (control.property("port")->value().getAsString() != "0" || !control.address().empty()) {
        std::cerr << "control consumer: unexpected endpoint settings\n";
        return 1;
    }
    if (qn::control::watchdogAvailable()) {
        qn::control::enableWatchdog(app);
    }
    std::cout << "control consumer: ok\n";
    return 0;
}
