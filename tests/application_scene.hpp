// What the application's tests share: a capture of the shell's lines and a small tree of
// settings.
#pragma once

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qn::test {

// Collects what the shell writes on std::cout, line by line.
class CoutCapture {
public:
    CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;

    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(buffer_.str());
        for (std::string line; std::getline(in, line);) {
            result.push_back(line);
        }
        return result;
    }
    void clear() { buffer_.str({}); }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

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
