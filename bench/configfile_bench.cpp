// Writing and reading the configuration file against Boost's JSON writer and reader doing the
// same work on the same names and texts.
#include "configfile.hpp"
#include "temp_dir.hpp"

#include <qn/property.hpp>

#include <boost/property_tree/json_parser.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace pt = boost::property_tree;

// Names as a root publishing its children's settings has them: "node17.value1742".
struct Settings {
    explicit Settings(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            names.push_back("node" + std::to_string(i % 100) + ".value" + std::to_string(i));
            texts.push_back(std::to_string(i * 7919 % 100000));
        }
        data = texts;
        for (std::size_t i = 0; i < count; ++i) {
            properties[names[i]] = qn::bindProperty<std::string>(data[i]);
        }
    }
    std::vector<std::string> names;
    std::vector<std::string> texts;
    std::vector<std::string> data;
    qn::ConfigFile::PropertyMap properties;
};

// The settings file in a directory of its own, removed with the benchmark.
struct Scratch {
    qn::test::TempDir dir;
    std::string file = dir / "settings.json";
};

void propertyCounts(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
}

pt::ptree boostTree(const Settings& s) {
    pt::ptree tree;
    for (std::size_t i = 0; i < s.names.size(); ++i) {
        tree.put(pt::ptree::path_type(s.names[i], '.'), s.texts[i]);
    }
    return tree;
}

void BM_ConfigWrite_Boost(benchmark::State& state) {
    Settings settings(static_cast<std::size_t>(state.range(0)));
    Scratch scratch;
    for (auto _ : state) {
        pt::write_json(scratch.file, boostTree(settings));
    }
}
BENCHMARK(BM_ConfigWrite_Boost)->Apply(propertyCounts);

// The same, made durable by hand as the library's replacement does it: written beside the file,
// synced, renamed over it, and the directory synced so the rename itself survives a crash.
void syncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0 || ::fsync(fd) != 0) {
        throw std::runtime_error("cannot sync " + path);
    }
    ::close(fd);
}

void BM_ConfigWrite_BoostDurable(benchmark::State& state) {
    Settings settings(static_cast<std::size_t>(state.range(0)));
    Scratch scratch;
    const std::string temporary = scratch.file + ".tmp";
    for (auto _ : state) {
        pt::write_json(temporary, boostTree(settings));
        syncPath(temporary, O_RDONLY);
        if (::rename(temporary.c_str(), scratch.file.c_str()) != 0) {
            throw std::runtime_error("cannot rename " + temporary);
        }
        syncPath(scratch.dir.path(), O_RDONLY | O_DIRECTORY);
    }
}
BENCHMARK(BM_ConfigWrite_BoostDurable)->Apply(propertyCounts);

void BM_ConfigWrite_Library(benchmark::State& state) {
    Settings settings(static_cast<std::size_t>(state.range(0)));
    Scratch scratch;
    for (auto _ : state) {
        qn::ConfigFile(scratch.file).write(settings.properties);
    }
}
BENCHMARK(BM_ConfigWrite_Library)->Apply(propertyCounts);

void BM_ConfigRead_Boost(benchmark::State& state) {
    Settings settings(static_cast<std::size_t>(state.range(0)));
    Scratch scratch;
    qn::ConfigFile(scratch.file).write(settings.properties);
    for (auto _ : state) {
        pt::ptree tree;
        pt::read_json(scratch.file, tree);
        for (std::size_t i = 0; i < settings.names.size(); ++i) {
            if (auto child =
                    tree.get_child_optional(pt::ptree::path_type(settings.names[i], '.'))) {
                settings.data[i] = child->data();
            }
        }
    }
    benchmark::DoNotOptimize(settings.data.data());
}
BENCHMARK(BM_ConfigRead_Boost)->Apply(propertyCounts);

// Boost's reader setting the very properties the library sets, walking the same property map:
// the baseline for how reading grows with the number of properties, since both then touch the
// same map and the same property objects.
void BM_ConfigRead_BoostIntoProperties(benchmark::State& state) {
    Settings settings(static_cast<std::size_t>(state.range(0)));
    Scratch scratch;
    qn::ConfigFile(scratch.file).write(settings.properties);
    for (auto _ : state) {
        pt::ptree tree;
        pt::read_json(scratch.file, tree);
        for (auto& [name, property] : settings.properties) {
            if (auto child = tree.get_child_optional(pt::ptree::path_type(name, '.'))) {
                property->value().setFromString(child->data());
            }
        }
    }
    benchmark::DoNotOptimize(settings.data.data());
}
BENCHMARK(BM_ConfigRead_BoostIntoProperties)->Apply(propertyCounts);

void BM_ConfigRead_Library(benchmark::State& state) {
    Settings settings(static_cast<std::size_t>(state.range(0)));
    Scratch scratch;
    qn::ConfigFile(scratch.file).write(settings.properties);
    for (auto _ : state) {
        qn::ConfigFile(scratch.file).read(settings.properties);
    }
    benchmark::DoNotOptimize(settings.data.data());
}
BENCHMARK(BM_ConfigRead_Library)->Apply(propertyCounts);

} // namespace
