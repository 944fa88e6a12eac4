// Command-line options generated from the properties of a node tree (internal to the library).
#pragma once

#include <qn/node.hpp>
#include <qn/property.hpp>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

#include <string>

namespace qn {

// Declares one long option per property, named by its dotted path below the node given, beside
// the switch "help"; parses once, then hands the given texts to the properties. Errors are
// Boost.program_options' own exceptions and pass through unchanged.
class CmdLineParser {
public:
    CmdLineParser();

    // Declares the option `name`, taking one string value; the property itself is not read.
    void registerProperty(const std::string& name, const PropertyBase& property);
    // Declares the options of the node's properties, then of each child subtree in key order.
    void registerNode(const std::string& path, const NodeBase& node);

    // Parses against the options declared so far; positional words are ignored.
    void parse(int argc, char** argv);

    bool helpRequested() const;
    // Writes the options in declaration order, in Boost's help layout, to standard output.
    void printHelp() const;

    // Passes the text given for `name`, if any, to the property's setFromString.
    void updateProperty(const std::string& name, PropertyBase& property) const;
    // The same walk as registerNode, updating each property.
    void updateNode(const std::string& path, const NodeBase& node) const;

private:
    boost::program_options::options_description options;
    boost::program_options::variables_map values;
};

} // namespace qn
