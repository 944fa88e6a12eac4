#include "cmdlineparser.hpp"

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "propertylink.hpp"
#include "tree_walk.hpp"

#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace po = boost::program_options;

namespace qn {

namespace {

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

// Boost reads a "," in an option's name as the start of its one-letter form and a "*" as a
// wildcard: an option so named could not be given by its name, and its value would be lost.
void refuseOptionSyntax(const std::string& name) {
    const char* why =
        name.find(',') != std::string::npos ? "\",\" in an option's name starts its one-letter form"
        : name.find('*') != std::string::npos ? "\"*\" in an option's name makes it a wildcard"
                                              : nullptr;
    if (why != nullptr) {
        throw std::invalid_argument("property \"" + name +
                                    "\" cannot be a command-line option: " + why);
    }
}

} // namespace

CmdLineParser::CmdLineParser() { options.add_options()("help", "produce help message"); }

void CmdLineParser::registerProperty(const std::string& name, const PropertyBase& property) {
    // Boost crashes on the next parse or help once it holds an option without a name, and no
    // command line could give one: "--" alone ends the options.
    if (name.empty()) {
        return;
    }
    refuseOptionSyntax(name);
    options.add_options()(name.c_str(), po::value<std::string>());
    properties_.emplace_back(name, &property);
}

void CmdLineParser::registerNode(const std::string& path, const NodeBase& node) {
    const std::size_t first = properties_.size();
    detail::forEachProperty(
        node,
        [this](const std::string& name, const PropertyBase& property) {
            if (!name.empty()) { // as registerProperty: no option without a name
                properties_.emplace_back(name, &property);
            }
        },
        path);
    // Every name is refused before any option is declared.
    try {
        for (std::size_t i = first; i < properties_.size(); ++i) {
            refuseOptionSyntax(properties_[i].first);
        }
    } catch (...) {
        properties_.resize(first);
        throw;
    }
    for (std::size_t i = first; i < properties_.size(); ++i) {
        options.add_options()(properties_[i].first.c_str(), po::value<std::string>());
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

std::vector<CmdLineParser::Stray> CmdLineParser::parseKeepingStrays(int argc, char** argv) {
    values = po::variables_map();
    po::parsed_options parsed(nullptr);
    try {
        parsed = po::command_line_parser(argc, argv).options(options).allow_unregistered().run();
        po::store(parsed, values);
        po::notify(values);
    } catch (po::error_with_option_name& e) {
        defusePlaceholders(e);
        throw;
    }
    std::vector<Stray> strays;
    bool valueMayFollow = false; // an undeclared option without "=" may take the next word
    for (const po::option& option : parsed.options) {
        const std::string typed =
            option.original_tokens.empty() ? std::string() : option.original_tokens.front();
        if (option.unregistered) {
            std::string name = option.string_key;
            name.erase(0, name.find_first_not_of('-'));
            strays.push_back({typed, name});
            valueMayFollow = typed.find('=') == std::string::npos;
        } else if (option.string_key.empty()) {
            if (valueMayFollow) {
                strays.back().text += " " + typed;
            } else {
                strays.push_back({typed, {}});
            }
            valueMayFollow = false;
        } else {
            valueMayFollow = false;
        }
    }
    return strays;
}

void CmdLineParser::parsePlainly(int argc, char** argv) const {
    po::variables_map scratch;
    try {
        po::store(po::parse_command_line(argc, argv, options), scratch);
        po::notify(scratch);
    } catch (po::error_with_option_name& e) {
        defusePlaceholders(e);
        throw;
    }
}

const std::vector<std::pair<std::string, const PropertyBase*>>&
CmdLineParser::propertyOptions() const {
    return properties_;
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
    forEachGivenProperty(path, node, [this](const std::string& name, PropertyBase& property) {
        updateProperty(name, property);
    });
}

namespace {

// The walk of detail::forEachProperty restricted to the given `names` (ascending, each beginning
// with the node's path and a dot, or any name below the empty path): the node's properties the
// names hold, in key order, then each child a name can reach, in key order.
void visitGiven(const NodeBase& node, std::string& path, const std::vector<std::string>& names,
                const CmdLineParser::GivenVisit& visit) {
    // What follows "path." in each name; being the ends of ascending names after one prefix,
    // they ascend too, so the properties found come in key order.
    const std::size_t skip = path.empty() ? 0 : path.size() + 1;
    const NodeBase::PropertyMap& properties = node.properties();
    for (const std::string& name : names) {
        const auto found = properties.find(name.substr(skip));
        if (found != properties.end() && found->second) {
            visit(name, *found->second);
        }
    }
    // A child's key is the part of a name's end up to one of its dots (keys may hold dots); a
    // child with the empty key below the empty path keeps that path, so every name may reach it.
    std::set<std::string> keys;
    if (path.empty()) {
        keys.insert(std::string());
    }
    for (const std::string& name : names) {
        for (std::size_t dot = name.find('.', skip); dot != std::string::npos;
             dot = name.find('.', dot + 1)) {
            keys.insert(name.substr(skip, dot - skip));
        }
    }
    const std::size_t length = path.size();
    for (const std::string& key : keys) {
        const auto child = node.nodes().find(key);
        if (child == node.nodes().end() || !child->second) {
            continue;
        }
        detail::appendPathPart(path, key);
        std::vector<std::string> below;
        for (const std::string& name : names) {
            if (path.empty() || (name.size() > path.size() && name[path.size()] == '.' &&
                                 name.compare(0, path.size(), path) == 0)) {
                below.push_back(name);
            }
        }
        if (!below.empty()) {
            visitGiven(*child->second, path, below, visit);
        }
        path.resize(length);
    }
}

} // namespace

void CmdLineParser::forEachGivenProperty(const std::string& path, const NodeBase& node,
                                         const CmdLineParser::GivenVisit& visit) const {
    // The names given, ascending as the map holds them, that a property below `path` can have.
    std::vector<std::string> names;
    for (const auto& entry : values) {
        const std::string& name = entry.first;
        if (path.empty() || (name.size() > path.size() && name[path.size()] == '.' &&
                             name.compare(0, path.size(), path) == 0)) {
            names.push_back(name);
        }
    }
    if (names.empty()) {
        return;
    }
    std::string walked = path;
    visitGiven(node, walked, names, visit);
}

void CmdLineParser::registerSwitch(const std::string& name, const std::string& description) {
    options.add_options()(name.c_str(), description.c_str());
}

void CmdLineParser::registerValue(const std::string& name, const std::string& valueName,
                                  const std::string& description) {
    options.add_options()(name.c_str(), po::value<std::string>()->value_name(valueName),
                          description.c_str());
}

void CmdLineParser::registerOptionalValue(const std::string& name, const std::string& implicitValue,
                                          const std::string& valueName,
                                          const std::string& description) {
    options.add_options()(
        name.c_str(),
        po::value<std::string>()->implicit_value(implicitValue)->value_name(valueName),
        description.c_str());
}

bool CmdLineParser::given(const std::string& name) const { return values.count(name) > 0; }

std::string CmdLineParser::text(const std::string& name) const {
    const auto found = values.find(name);
    return found == values.end() ? std::string() : found->second.as<std::string>();
}

void CmdLineParser::forEachGiven(const std::function<void(const PropertyBase&)>& visit) const {
    for (const auto& [name, property] : properties_) {
        if (given(name)) {
            visit(*property);
        }
    }
}

namespace {

// What the explaining help says of a property beside its description.
std::string explanation(const PropertyBase& property, const std::vector<std::string>& others) {
    std::vector<std::string> parts;
    const std::string description = property.description();
    if (!description.empty()) {
        parts.push_back(description);
    }
    try {
        const std::string current = property.value().getAsString();
        parts.push_back("[default: " + (current.empty() ? std::string("\"\"") : current) + "]");
    } catch (const std::exception&) {
        // A value that cannot be read has no default to show.
    }
    if (const auto* enumeration = dynamic_cast<const EnumValue*>(&property.value())) {
        std::string choices;
        for (const auto& choice : enumeration->choices()) {
            choices += (choices.empty() ? "" : ", ") + choice.second;
        }
        parts.push_back("[choices: " + choices + "]");
    }
    if (const Constraints* constraints = property.value().constraints()) {
        parts.push_back(constraints->readOnly ? "[read-only]"
                                              : "[accepts " + constraints->text() + "]");
    }
    if (!others.empty()) {
        std::string names;
        for (const std::string& other : others) {
            names += (names.empty() ? "--" : ", --") + other;
        }
        parts.push_back("[also " + names + "]");
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : " ") + part;
    }
    return text;
}

} // namespace

void CmdLineParser::printExplainingHelp() const {
    // The options reaching each datum, in declaration order.
    std::map<const PropertyBase*, std::vector<std::string>> names;
    std::map<std::string, const PropertyBase*> byName;
    for (const auto& [name, property] : properties_) {
        names[detail::datumHolder(property)].push_back(name);
        byName.emplace(name, property);
    }
    po::options_description shown;
    std::set<const PropertyBase*> listed;
    for (const auto& option : options.options()) {
        const auto found = byName.find(option->long_name());
        if (found == byName.end()) {
            shown.add(option); // "help" and the switches, as declared
            continue;
        }
        const PropertyBase* holder = detail::datumHolder(found->second);
        if (!listed.insert(holder).second) {
            continue;
        }
        std::vector<std::string> others;
        for (const std::string& other : names[holder]) {
            if (other != found->first) {
                others.push_back(other);
            }
        }
        std::string type = found->second->value().typeName();
        shown.add_options()(found->first.c_str(),
                            po::value<std::string>()->value_name(type.empty() ? "arg" : type),
                            explanation(*found->second, others).c_str());
    }
    std::cout << shown << std::endl;
}

} // namespace qn
