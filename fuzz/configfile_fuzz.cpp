// Fuzzes the configuration-file reader: the input is the file a node reads its properties from.
//
// The node holds a property of every value type, constrained ones among them, and a child whose
// properties it publishes as "cam." links. A bad file must end in json_parser_error naming the
// file, a bad value text in std::invalid_argument naming the file and the property; after a good
// file, writing the properties and reading them back must give the same texts without a message.
// The strict check of the same file must name the file in every problem it finds, and a file it
// finds nothing wrong with must be read without an error.
#include "fuzz_support.hpp"

#include "cmdlineparser.hpp"
#include "configfile.hpp"
#include "strict_loading.hpp"
#include "temp_dir.hpp"

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <boost/property_tree/json_parser.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using boost::property_tree::json_parser::json_parser_error;

using qn::fuzz::fail;
using qn::fuzz::Silenced;

// The reader reports each missing property on standard output; count it instead of printing.
class CountingBuffer : public std::streambuf {
public:
    std::size_t count = 0;

protected:
    int_type overflow(int_type c) override {
        ++count;
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count += static_cast<std::size_t>(n);
        return n;
    }
};

// One directory per process for the file being read and the file written back, removed at exit.
struct ScratchDir {
    qn::test::TempDir dir;
    std::string input = dir / "input.json";
    std::string output = dir / "output.json";
};

struct Settings {
    bool flag = false;
    char c = 0;
    signed char sc = 0;
    unsigned char uc = 0;
    short s = 0;
    unsigned short us = 0;
    int i = 0;
    unsigned int u = 0;
    long l = 0;
    unsigned long ul = 0;
    long long ll = 0;
    unsigned long long ull = 0;
    float f = 0;
    double d = 0;
    std::string text;
    int mode = 0;
    int level = 5;
    std::string codec = "raw";
    std::string version = "1";
};

struct CameraSettings {
    double gain = 1;
    std::string label;
    int state = 0;
};

// Root: one property of each type; child "camera", published on the root as "cam.<name>".
class Tree {
public:
    Tree() {
        root.addProperty("flag", qn::bindProperty(root_.flag));
        root.addProperty("c", qn::bindProperty(root_.c));
        root.addProperty("sc", qn::bindProperty(root_.sc));
        root.addProperty("uc", qn::bindProperty(root_.uc));
        root.addProperty("s", qn::bindProperty(root_.s));
        root.addProperty("us", qn::bindProperty(root_.us));
        root.addProperty("i", qn::bindProperty(root_.i));
        root.addProperty("u", qn::bindProperty(root_.u));
        root.addProperty("l", qn::bindProperty(root_.l));
        root.addProperty("ul", qn::bindProperty(root_.ul));
        root.addProperty("ll", qn::bindProperty(root_.ll));
        root.addProperty("ull", qn::bindProperty(root_.ull));
        root.addProperty("f", qn::bindProperty(root_.f));
        root.addProperty("d", qn::bindProperty(root_.d));
        root.addProperty("text", qn::bindProperty(root_.text));
        root.addProperty("mode",
                         qn::bindEnumProperty(root_.mode, {{0, "off"}, {1, "on"}, {2, "auto"}}));
        root.addProperty("level", qn::bindProperty(root_.level, "", qn::range(0, 10)));
        root.addProperty("codec", qn::bindProperty(root_.codec, "", qn::oneOf({"raw", "jpeg"})));
        root.addProperty("version", qn::bindProperty(root_.version, "", qn::readOnly()));
        auto camera = std::make_unique<qn::NodeBase>();
        camera->addProperty("gain", qn::bindProperty(camera_.gain));
        camera->addProperty("label", qn::bindProperty(camera_.label));
        camera->addProperty("state",
                            qn::bindEnumProperty(camera_.state, {{0, "idle"}, {3, "busy"}}));
        root.addNode("camera", std::move(camera));
        root.publishChildProperties("camera", "cam.");
    }

    void reset() {
        root_ = Settings{};
        camera_ = CameraSettings{};
    }

    std::map<std::string, std::string> texts() const {
        std::map<std::string, std::string> result;
        for (const auto& [name, property] : root.properties()) {
            result[name] = property->value().getAsString();
        }
        return result;
    }

    qn::NodeBase root;

private:
    Settings root_;
    CameraSettings camera_;
};

void spit(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        fail("cannot create " + path);
    }
    if (size > 0 && std::fwrite(data, 1, size, file) != size) {
        fail("cannot write " + path);
    }
    std::fclose(file);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ScratchDir scratch;
    static Silenced<CountingBuffer> silenced;
    auto& counter = silenced.buffer;

    Tree tree;
    spit(scratch.input, data, size);
    const qn::CmdLineParser noOptions;
    const std::vector<std::string> problems =
        qn::detail::checkInput(noOptions, {}, scratch.input, tree.root);
    for (const std::string& problem : problems) {
        if (!startsWith(problem, scratch.input)) {
            fail("strict problem does not name the file: " + problem);
        }
    }
    try {
        qn::ConfigFile(scratch.input).read(tree.root.properties());
    } catch (const json_parser_error& e) {
        if (e.filename() != scratch.input || !startsWith(e.what(), scratch.input)) {
            fail(std::string("parser error does not name the file: ") + e.what());
        }
        if (problems.empty()) {
            fail(std::string("strict check passed a file the reader refuses: ") + e.what());
        }
        ::unlink(scratch.input.c_str());
        return 0;
    } catch (const std::invalid_argument& e) {
        if (!startsWith(e.what(), scratch.input + ": property \"")) {
            fail(std::string("value error does not name the file and property: ") + e.what());
        }
        if (problems.empty()) {
            fail(std::string("strict check passed a value the reader refuses: ") + e.what());
        }
        ::unlink(scratch.input.c_str());
        return 0;
    }
    ::unlink(scratch.input.c_str());

    // What was read must survive a write and a fresh read unchanged, with nothing reported.
    const auto before = tree.texts();
    qn::ConfigFile(scratch.output).write(tree.root.properties());
    tree.reset();
    counter.count = 0;
    qn::ConfigFile(scratch.output).read(tree.root.properties());
    ::unlink(scratch.output.c_str());
    if (counter.count != 0) {
        fail("reading back the written file reported a missing property");
    }
    const auto after = tree.texts();
    if (after != before) {
        for (const auto& [name, text] : before) {
            if (after.at(name) != text) {
                fail("property \"" + name + "\" read back as \"" + after.at(name) + "\", was \"" +
                     text + "\"");
            }
        }
    }
    return 0;
}
