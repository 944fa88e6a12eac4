// A first client: a signal announcing an element and its dotted path.
#include <qn/core.hpp>

#include <iostream>
#include <string>

int main() {
    qn::Object camera(qn::Object::Type::Node);
    camera.setName("camera");
    qn::Object image(qn::Object::Type::Output);
    image.setName("image");
    image.setParent(&camera);

    sigslot::signal<std::string> added;
    sigslot::scoped_connection printer =
        added.connect([](std::string path) { std::cout << "added " << path << std::endl; });
    added(image.objectPath());
    return 0;
}
