// Fuzzes the command-line parser: the input, split at NUL and newline bytes, is the argument list
// given to a small tree's options.
//
// A bad command line must end in a boost::program_options::error, a bad value text in
// std::invalid_argument naming the option. "help" is only asked about, never acted on (the
// application would print the help and exit). The strict check of the same words must say where
// each problem came from, and words it finds nothing wrong with must parse and apply without an
// error.
#include "fuzz_support.hpp"

#include "cmdlineparser.hpp"
#include "strict_loading.hpp"

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <boost/program_options/errors.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxWords = 64;

using qn::fuzz::fail;
using qn::fuzz::Silenced;

class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// root: gain (int), name (string), mode (enum); camera: exposure (double), on (bool);
// camera.lens: focus (float). The root also publishes the camera's properties under "camera.",
// so "camera.exposure" and "camera.on" are declared twice and ambiguous when given.
class Tree {
public:
    Tree() {
        root.addProperty("gain", qn::bindProperty(gain));
        root.addProperty("name", qn::bindProperty(name));
        root.addProperty("mode", qn::bindEnumProperty(mode, {{0, "auto"}, {1, "manual"}}));
        auto camera = std::make_unique<qn::NodeBase>();
        camera->addProperty("exposure", qn::bindProperty(exposure));
        camera->addProperty("on", qn::bindProperty(on));
        auto lens = std::make_unique<qn::NodeBase>();
        lens->addProperty("focus", qn::bindProperty(focus));
        camera->addNode("lens", std::move(lens));
        root.addNode("camera", std::move(camera));
        root.publishChildProperties("camera", "camera.");
    }

    int gain = 0;
    std::string name;
    int mode = 0;
    double exposure = 0;
    bool on = false;
    float focus = 0;
    qn::NodeBase root;
};

std::vector<std::string> splitWords(const uint8_t* data, size_t size) {
    std::vector<std::string> words{"program"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < kMaxWords; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (words.size() < kMaxWords) {
        words.push_back(word);
    }
    return words;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Silenced<NullBuffer> silenced;
    (void)silenced;

    std::vector<std::string> words = splitWords(data, size);
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> problems;
    {
        Tree strictTree;
        qn::CmdLineParser strict;
        strict.registerNode("", strictTree.root);
        std::vector<qn::CmdLineParser::Stray> strays;
        problems =
            qn::detail::parseStrictly(strict, static_cast<int>(words.size()), argv.data(), strays);
        for (std::string& problem : qn::detail::checkInput(strict, strays, "", strictTree.root)) {
            problems.push_back(std::move(problem));
        }
        for (const std::string& problem : problems) {
            if (problem.rfind("command line: ", 0) != 0) {
                fail("strict problem does not name the command line: " + problem);
            }
        }
    }

    Tree tree;
    qn::CmdLineParser parser;
    parser.registerNode("", tree.root);
    try {
        parser.parse(static_cast<int>(words.size()), argv.data());
    } catch (const boost::program_options::error& e) {
        if (std::string(e.what()).empty()) {
            fail("command-line error without a text");
        }
        if (problems.empty()) {
            fail(std::string("strict check passed words the parser refuses: ") + e.what());
        }
        return 0;
    }
    (void)parser.helpRequested();
    parser.printHelp();
    try {
        parser.updateNode("", tree.root);
    } catch (const std::invalid_argument& e) {
        if (std::string(e.what()).rfind("option --", 0) != 0) {
            fail(std::string("value error does not name the option: ") + e.what());
        }
        if (problems.empty()) {
            fail(std::string("strict check passed a value the property refuses: ") + e.what());
        }
    }
    return 0;
}
