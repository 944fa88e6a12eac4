#include "cmdlineparser.hpp"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <iostream>
#include <stdexcept>

namespace po = boost::program_options;

namespace qn {

namespace {

std::string childPrefix(const std::string& path) { return path.empty() ? path : path + "."; }

} // namespace

CmdLineParser::CmdLineParser() { options_.add_options()("help", "produce help message"); }

void CmdLineParser::registerProperty(const std::string& name, const PropertyBase& /*property*/) {
    // Boost crashes on the next parse or help once it holds an option without a name, and no
    // command line could give one: "--" alone ends the options.
    if (name.empty()) {
        return;
    }
    options_.add_options()(name.c_str(), po::value<std::string>());
}

void CmdLineParser::registerNode(const std::string& path, const NodeBase& node) {
    const std::string prefix = childPrefix(path);
    for (const auto& [key, property] : node.properties()) {
        registerProperty(prefix + key, *property);
    }
    for (const auto& [key, child] : node.nodes()) {
        registerNode(prefix + key, *child);
    }
}

void CmdLineParser::parse(int argc, char** argv) {
    po::store(po::parse_command_line(argc, argv, options_), values_);
    po::notify(values_);
}

bool CmdLineParser::helpRequested() const { return values_.count("help") > 0; }

void CmdLineParser::printHelp() const { std::cout << options_ << std::endl; }

void CmdLineParser::updateProperty(const std::string& name, PropertyBase& property) const {
    const auto given = values_.find(name);
    if (given == values_.end()) {
        return;
    }
    try {
        property.value().setFromString(given->second.as<std::string>());
    } catch (const std::invalid_argument& e) {
        // The value's text alone does not say which option to fix.
        throw std::invalid_argument("option --" + name + ": " + e.what());
    }
}

void CmdLineParser::updateNode(const std::string& path, const NodeBase& node) const {
    const std::string prefix = childPrefix(path);
    for (const auto& [key, property] : node.properties()) {
        updateProperty(prefix + key, *property);
    }
    for (const auto& [key, child] : node.nodes()) {
        updateNode(prefix + key, *child);
    }
}

} // namespace qn
