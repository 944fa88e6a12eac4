// What the application's tests share: a small tree of settings and the file it gives.
#pragma once

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <memory>
#include <string>

namespace qn::test {

// A root with two properties of its own and a child "camera" with one the root does not
// publish.
struct Settings {
    int gain_ = 1;
    std::string name_ = "cam";
    double exposure_ = 0.5;

    std::unique_ptr<qn::NodeBase> makeRoot() {
        auto root = std::make_unique<qn::NodeBase>();
        root->addProperty("gain", qn::bindProperty(gain_));
        root->addProperty("name", qn::bindProperty(name_));
        auto camera = std::make_unique<qn::NodeBase>();
        camera->addProperty("exposure", qn::bindProperty(exposure_));
        root->addNode("camera", std::move(camera));
        return root;
    }
};

inline const char* const gainOneCamFile = "{\n    \"gain\": \"1\",\n    \"name\": \"cam\"\n}\n";

} // namespace qn::test
