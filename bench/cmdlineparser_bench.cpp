// Generating the options of a tree, parsing a command line and applying it, against
// Boost.program_options declaring the same names and parsing the same arguments.
#include "cmdlineparser.hpp"

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <boost/program_options.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace po = boost::program_options;

// A root with one child per hundred properties ("node3.p42"), `count` declared, `given` of them
// on the command line.
struct CommandLine {
    // Needs 1 <= given <= count, since the step below is count / given: zero would divide by zero,
    // and more than count would give a step of 0 that never ends the loop. The vector data gets
    // its full size before anything is bound to its elements, and it is not resized afterwards.
    CommandLine(std::size_t count, std::size_t given) : data(count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::string child = "node" + std::to_string(i / 100);
            const std::string key = "p" + std::to_string(i % 100);
            names.push_back(child + "." + key);
            // Property i = 250 is "node2.p50". A child is added at the first of its hundred, so it
            // exists before the lookup below.
            if (i % 100 == 0) {
                root.addNode(child, std::make_unique<qn::NodeBase>());
            }
            root.node(child)->addProperty(key, qn::bindProperty<std::string>(data[i]));
        }
        words.push_back("program");
        // With 1000 and 100 the step is 10: "--node0.p0=0", "--node0.p10=10" and so on. If given
        // does not divide count, rounding down yields more options than asked for: 1000 and 300
        // give step 3 and 334 options.
        const std::size_t step = count / given;
        for (std::size_t i = 0; i < count; i += step) {
            words.push_back("--" + names[i] + "=" + std::to_string(i));
        }
        // Runs once words is complete, because argv points into the strings themselves and a later
        // push_back could move them.
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        // Ends the array as main's argv ends; argc() counts words, so the null is not included.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }

    std::vector<std::string> data;
    std::vector<std::string> names;
    qn::NodeBase root;
    std::vector<std::string> words;
    std::vector<char*> argv;
};

void BM_CmdLine_Boost(benchmark::State& state) {
    CommandLine line(static_cast<std::size_t>(state.range(0)),
                     static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        // Declared afresh in each iteration, so the cost of declaring the options is timed along
        // with parsing.
        po::options_description options;
        options.add_options()("help", "produce help message");
        for (const auto& name : line.names) {
            options.add_options()(name.c_str(), po::value<std::string>());
        }
        po::variables_map values;
        po::store(po::parse_command_line(line.argc(), line.argv.data(), options), values);
        po::notify(values);
        // Options have no default, so a name missing from the command line is not found and its
        // text stays as it was.
        for (std::size_t i = 0; i < line.names.size(); ++i) {
            const auto given = values.find(line.names[i]);
            if (given != values.end()) {
                line.data[i] = given->second.as<std::string>();
            }
        }
    }
    benchmark::DoNotOptimize(line.data.data());
}
BENCHMARK(BM_CmdLine_Boost)
    ->Args({1000, 100})
    ->Args({10000, 10})
    ->Args({10000, 100})
    ->Unit(benchmark::kMillisecond);

void BM_CmdLine_Library(benchmark::State& state) {
    CommandLine line(static_cast<std::size_t>(state.range(0)),
                     static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        // A new parser each time, to match the Boost loop: registering, parsing and applying are
        // all timed.
        qn::CmdLineParser parser;
        parser.registerNode("", line.root);
        parser.parse(line.argc(), line.argv.data());
        parser.updateNode("", line.root);
    }
    benchmark::DoNotOptimize(line.data.data());
}
BENCHMARK(BM_CmdLine_Library)
    ->Args({1000, 100})
    ->Args({10000, 10})
    ->Args({10000, 100})
    ->Unit(benchmark::kMillisecond);

} // namespace
