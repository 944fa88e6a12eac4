#include "cmdlineparser.hpp"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace qn {

namespace {

std::string childPrefix(const std::string& path) { return path.empty() ? path : path + "."; }

// Boost forms the text of an option error in what(), replacing each placeholder such as
// "%original_token%" with its value until none is left. A value holding a placeholder itself
// (a word typed as --%option%) makes that loop forever, the message growing without bound.
class ErrorSubstitutions : public po::error_with_option_name {
public:
    using Map = std::map<std::string, std::string>;
    static const Map& of(const po::error_with_option_name& e) {
        return e.*(&ErrorSubstitutions::m_substitutions);
    }
};

// Writes every "%" of the values as "%25" once any value holds a placeholder, so what() ends;
// an ordinary error text is left exactly as Boost writes it.
void defusePlaceholders(po::error_with_option_name& e) {
    const ErrorSubstitutions::Map values = ErrorSubstitutions::of(e);
    // Boost adds these two while it forms the text, derived from the option and the token.
    std::vector<std::string> placeholders = {"%canonical_option%", "%prefix%"};
    for (const auto& entry : values) {
        placeholders.push_back("%" + entry.first + "%");
    }
    bool holdsPlaceholder = false;
    for (const auto& entry : values) {
        for (const auto& placeholder : placeholders) {
            holdsPlaceholder =
                holdsPlaceholder || entry.second.find(placeholder) != std::string::npos;
        }
    }
    if (!holdsPlaceholder) {
        return;
    }
    for (const auto& [name, value] : values) {
        std::string escaped;
        for (const char c : value) {
            escaped += c == '%' ? std::string("%25") : std::string(1, c);
        }
        e.set_substitute(name, escaped);
    }
}

} // namespace

CmdLineParser::CmdLineParser() { options.add_options()("help", "produce help message"); }

void CmdLineParser::registerProperty(const std::string& name, const PropertyBase& /*property*/) {
    // Boost crashes on the next parse or help once it holds an option without a name, and no
    // command line could give one: "--" alone ends the options.
    if (name.empty()) {
        return;
    }
    options.add_options()(name.c_str(), po::value<std::string>());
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
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (po::error_with_option_name& e) {
        defusePlaceholders(e);
        throw; // the same exception, of its own type
    }
}

bool CmdLineParser::helpRequested() const { return values.count("help") > 0; }

void CmdLineParser::printHelp() const { std::cout << options << std::endl; }

void CmdLineParser::updateProperty(const std::string& name, PropertyBase& property) const {
    const auto given = values.find(name);
    if (given == values.end()) {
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
