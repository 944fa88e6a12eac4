// Builds against the installed headers and library only, and touches each exported family.
#include <qn/core.hpp>

#include <iostream>

int main() {
    qn::Object element(qn::Object::Type::Node);
    element.setName("consumer");
    std::cout << "linked " << element.objectPath() << '\n';

    qn::FpsCounter counter(10);
    // The very first trigger() of a new counter must give exactly 0.
    const bool timed = counter.trigger() == 0.0f && qn::timestamp_us() > 0;
    const qn::types::Mat<double, 3, 3> rotation =
        qn::math::rodrigues(qn::types::Mat<double, 3, 1>{0, 0, 0});
    // A zero rotation vector gives the identity matrix, and converting that back gives a zero
    // vector. Both results are compared exactly, without a tolerance.
    const bool rotated = rotation(0, 0) == 1.0 && qn::math::rodrigues(rotation)(2, 0) == 0.0;
    const bool pooled = static_cast<bool>(qn::globalMemoryPool().acquire(16));
    sigslot::signal<int> changed;
    int seen = 0;
    changed.connect([&seen](int value) { seen += value; });
    changed(2);

    if (!qn::filesystem::isFile(qn::filesystem::executablePath()) ||
        qn::filesystem::extension("settings.json") != ".json") {
        return 1;
    }
    // With no parent the object's path is its bare name, and seen is 2 because the slot ran once
    // with 2.
    return element.objectPath() == "consumer" && timed && rotated && pooled && seen == 2 ? 0 : 1;
}
