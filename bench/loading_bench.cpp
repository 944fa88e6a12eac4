// Loading a tree's settings as a program starts (the command line parsed, the configuration file
// read, the given values applied over it), plain and strict, against Boost.program_options plus
// Boost.PropertyTree doing the same parse and read on the same names and texts.
#include "temp_dir.hpp"

#include <qn/application.hpp>
#include <qn/log.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>

#include <boost/program_options.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace po = boost::program_options;
namespace pt = boost::property_tree;

constexpr std::size_t kGiven = 10;

// `count` settings of the root, named as a root publishing its children's settings names them
// ("node17.value1742"), all in the configuration file, `kGiven` of them on the command line too.
struct Program {
    explicit Program(std::size_t count) : data(count) {
        for (std::size_t i = 0; i < count; ++i) {
            names.push_back("node" + std::to_string(i % 100) + ".value" + std::to_string(i));
            data[i] = std::to_string(i * 7919 % 100000);
        }
        words = {"program", "--config", scratch.dir / "settings.json"};
        for (std::size_t i = 0; i < count; i += count / kGiven) {
            words.push_back("--" + names[i] + "=" + std::to_string(i));
        }
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }

    // An application over a root holding the settings; its first loading writes the file.
    std::unique_ptr<qn::Application> application(bool strict) {
        auto root = std::make_unique<qn::NodeBase>();
        for (std::size_t i = 0; i < names.size(); ++i) {
            root->addProperty(names[i], qn::bindProperty<std::string>(data[i]));
        }
        auto app = std::make_unique<qn::Application>(argc(), argv.data(), std::move(root));
        if (strict) {
            app->enableStrictLoading();
        }
        app->loadProperties();
        return app;
    }

    struct {
        qn::test::TempDir dir;
    } scratch;
    std::vector<std::string> names;
    std::vector<std::string> data;
    std::vector<std::string> words;
    std::vector<char*> argv;
};

// The progress lines would measure the terminal.
struct Quiet {
    Quiet() {
        qn::setLogHandler([](qn::LogKind, const std::string&) {});
    }
    ~Quiet() { qn::setLogHandler({}); }
};

void loadingCounts(benchmark::internal::Benchmark* b) {
    b->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

void BM_Loading_Boost(benchmark::State& state) {
    const Quiet quiet;
    Program program(static_cast<std::size_t>(state.range(0)));
    program.application(false); // writes the file
    for (auto _ : state) {
        po::options_description options;
        options.add_options()("help", "produce help message");
        options.add_options()("config", po::value<std::string>());
        for (const auto& name : program.names) {
            options.add_options()(name.c_str(), po::value<std::string>());
        }
        po::variables_map values;
        po::store(po::parse_command_line(program.argc(), program.argv.data(), options), values);
        po::notify(values);
        pt::ptree tree;
        pt::read_json(values["config"].as<std::string>(), tree);
        for (std::size_t i = 0; i < program.names.size(); ++i) {
            if (auto child = tree.get_child_optional(pt::ptree::path_type(program.names[i], '.'))) {
                program.data[i] = child->data();
            }
        }
        for (std::size_t i = 0; i < program.names.size(); ++i) {
            const auto given = values.find(program.names[i]);
            if (given != values.end()) {
                program.data[i] = given->second.as<std::string>();
            }
        }
    }
    benchmark::DoNotOptimize(program.data.data());
}
BENCHMARK(BM_Loading_Boost)->Apply(loadingCounts);

void loadWith(benchmark::State& state, bool strict) {
    const Quiet quiet;
    Program program(static_cast<std::size_t>(state.range(0)));
    const std::unique_ptr<qn::Application> app = program.application(strict);
    for (auto _ : state) {
        app->loadProperties();
    }
    benchmark::DoNotOptimize(program.data.data());
}

void BM_Loading_Library(benchmark::State& state) { loadWith(state, false); }
BENCHMARK(BM_Loading_Library)->Apply(loadingCounts);

void BM_Loading_Strict(benchmark::State& state) { loadWith(state, true); }
BENCHMARK(BM_Loading_Strict)->Apply(loadingCounts);

} // namespace
