// Command-line options generated from the properties of a node tree (internal to the library).
#pragma once

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qn {

// Declares one long option per property, named by its dotted path below the node given, beside
// the switch "help"; parses once, then hands the given texts to the properties. Errors are
// Boost.program_options' own exceptions and pass through unchanged.
class CmdLineParser {
public:
    CmdLineParser();

    // Declares the option `name`, taking one string value; the property itself is not read.
    // A name holding "," or "*" (option syntax to Boost, so the option could never be given by
    // its name) throws std::invalid_argument naming it; the empty name is declared as nothing.
    void registerProperty(const std::string& name, const PropertyBase& property);
    // Declares the options of the node's properties, then of each child subtree in key order.
    // Throws as registerProperty does, before declaring any of them.
    void registerNode(const std::string& path, const NodeBase& node);

    // Parses against the options declared so far; positional words are ignored.
    void parse(int argc, char** argv);

    // A word that parseKeepingStrays keeps instead of refusing or ignoring it.
    struct Stray {
        // As typed; an undeclared option given without "=" takes the word after it as its
        // value, "--name value".
        std::string text;
        // For an undeclared option, its name without the dashes; empty for a word that is no
        // option.
        std::string option;
    };
    // Parses as parse() does (the same errors for declared options), except that undeclared
    // options and words that are no options are returned, in their order, and nothing is
    // refused for them. Forgets what an earlier parse stored.
    std::vector<Stray> parseKeepingStrays(int argc, char** argv);
    // Parses as parse() does into a map of its own, storing nothing here: for a command line
    // read with parseKeepingStrays that the plain parser would refuse, the plain parser's own
    // exception, exactly as parse() would have thrown it. Returns when it refuses nothing.
    void parsePlainly(int argc, char** argv) const;
    // Every property option, in declaration order, with the property behind it.
    const std::vector<std::pair<std::string, const PropertyBase*>>& propertyOptions() const;

    bool helpRequested() const;
    // Writes the options in declaration order, in Boost's help layout, to standard output.
    void printHelp() const;

    // Passes the text given for `name`, if any, to the property's setFromString.
    void updateProperty(const std::string& name, PropertyBase& property) const;
    // The same walk as registerNode, updating each property.
    void updateNode(const std::string& path, const NodeBase& node) const;
    // Calls `visit(name, property)` with each property of registerNode's walk whose option was
    // given, in the order of that walk. Only the nodes a given name can reach are visited: the
    // cost follows the options given, not the size of the tree.
    using GivenVisit = std::function<void(const std::string&, PropertyBase&)>;
    void forEachGivenProperty(const std::string& path, const NodeBase& node,
                              const GivenVisit& visit) const;

    // Declares the switch `name`, without value, shown with `description` in the help.
    void registerSwitch(const std::string& name, const std::string& description);
    // Declares the option `name` taking one value, shown as `valueName` in the help.
    void registerValue(const std::string& name, const std::string& valueName,
                       const std::string& description);
    // Declares the option `name` whose value may be left out: given alone it means
    // `implicitValue`. The help shows `valueName` for the value.
    void registerOptionalValue(const std::string& name, const std::string& implicitValue,
                               const std::string& valueName, const std::string& description);

    // Whether the option `name` was given, and the text given for it (empty when it was not).
    bool given(const std::string& name) const;
    std::string text(const std::string& name) const;
    // Calls `visit` with every property registered under an option that was given, in the order
    // of declaration.
    void forEachGiven(const std::function<void(const PropertyBase&)>& visit) const;

    // Writes the help that explains each option, in declaration order: a property option shows
    // its type in place of "arg", its description, its current text as the default and its
    // choices; options that reach the same datum (a published link and the child's own
    // property) are listed once, under the first declared, with the others named beside it.
    void printExplainingHelp() const;

private:
    boost::program_options::options_description options;
    boost::program_options::variables_map values;
    // The property behind each property option, in declaration order.
    std::vector<std::pair<std::string, const PropertyBase*>> properties_;
};

} // namespace qn
