// Strict loading: the whole command line and configuration file checked against the tree before
// any of it is applied (internal to the library).
#pragma once

#include "cmdlineparser.hpp"
#include "configfile.hpp"

#include <qn/node.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qn::detail {

// The candidate closest to `name` in edit distance (letters compared without case, two
// neighbours swapped counting as one edit), when it is close enough to be a slip of the
// fingers: one edit for names of up to four characters, two up to ten, three beyond. Among
// equally close ones the first; empty when none is close enough.
std::string closestName(const std::string& name, const std::vector<std::string>& candidates);

// The problem of a setting no property has: unknown key "<key>", followed by ", did you mean
// "<name>"?" when one of `names` is close enough (closestName).
std::string unknownKey(const std::string& key, const std::vector<std::string>& names);

// Parses the command line into `parser` keeping what strict loading refuses, so that it can be
// checked with the rest. An error of the parser itself (an option without its value, given
// twice, ambiguous) ends the parsing; it is returned as the first problem and `strays` is
// then empty.
std::vector<std::string> parseStrictly(CmdLineParser& parser, int argc, char** argv,
                                       std::vector<CmdLineParser::Stray>& strays);

// What the check read of the configuration file, so that loading applies it without reading it
// again.
struct FileReading {
    ConfigFile::Contents contents;
    ConfigFile::Findings findings;
};

// Every problem strict loading finds, one line each, naming where it came from: the command
// line's strays and refused values, then the configuration file `configPath` (when it names a
// regular file) checked against the root's properties. Nothing is set and nothing written;
// throws nothing but std::bad_alloc. The file's contents, once read, are kept in `read` when it
// is given, so that loading need not read the file again.
//
// The command line's lines begin "command line: ", the file's with its path and ": ":
//   command line: unknown option --sourse_width, did you mean --source_width?
//   command line: "source_width=640" is not an option, did you mean --source_width=640?
//   command line: --analyzer.statistic: "median" is not one of: mean, maximum
//   command line: --source_width=640 and --source.width=320 set the same property differently
//   <file>: unknown key "source_widht", did you mean "source_width"?
//   <file>: key "source_rate": 0 is below the minimum 1
std::vector<std::string> checkInput(const CmdLineParser& parser,
                                    const std::vector<CmdLineParser::Stray>& strays,
                                    const std::string& configPath, const NodeBase& root,
                                    std::optional<FileReading>* read = nullptr);

} // namespace qn::detail
