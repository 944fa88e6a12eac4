// Builds against the installed headers and library only, and touches each exported family.
#include <qn/core.hpp>

#include <iostream>

int main() {
    qn::Object element(qn::Object::Type::Node);
    element.setName("consumer");
    std::cout << "linked " << element.objectPath() << '\n';
    return element.objectPath() == "consumer" ? 0 : 1;
}
