/*
 * Checks a program's command line and configuration file against its properties and gathers the
 * problems as texts, so that one run can report several. parseStrictly() goes first: the strays it
 * collects are reported by checkInput(), which then checks the values of the options given and, if
 * there is a file, its keys and values. Both sources are also searched for names that lead to one
 * datum but give it different texts. Misspelt names get the nearest known name as a suggestion,
 * chosen by edit distance.
 */
#include "strict_loading.hpp"

#include "configfile.hpp"
#include "propertylink.hpp"

#include <qn/filesystem.hpp>

#include <boost/program_options/errors.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <unordered_set>
#include <utility>

namespace qn::detail {

namespace {

const char* const kCommandLine = "command line: ";

// The inner cast matters: std::tolower is undefined for negative values other than EOF, which a
// plain char can hold for letters outside ASCII.
char folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours, letters compared without case.
std::size_t editDistance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // d[i][j] is the distance between the first i letters of `a` and the first j of `b`. The first
    // column and row are therefore plain deletions and insertions.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = folded(a[i - 1]) == folded(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two swapped neighbours cost one edit instead of two substitutions: "widht" is 1 away
            // from "width".
            if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
                folded(a[i - 2]) == folded(b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// Shorter names allow fewer edits, as nearly any short word is two edits from another: "size"
// allows 1, "width" 2, and a name of 11 letters 3.
std::size_t allowedEdits(const std::string& name) {
    return name.size() <= 4 ? 1 : name.size() <= 10 ? 2 : 3;
}

// Several names reaching one datum, given different texts by one source.
struct Given {
    std::string origin; // "--name=text" or "\"key\""
    std::string text;
};
using GivenByDatum = std::map<const PropertyBase*, std::vector<Given>>;

void addConflicts(const GivenByDatum& given, const std::string& prefix, const char* names,
                  std::vector<std::string>& problems) {
    for (const auto& entry : given) {
        const std::vector<Given>& all = entry.second;
        // Each text is compared with the first one only: the texts 1, 2, 2 give two problems, both
        // naming the first origin. Equal texts are no conflict.
        for (std::size_t i = 1; i < all.size(); ++i) {
            if (all[i].text != all[0].text) {
                problems.push_back(prefix + names + " " + all[0].origin + " and " + all[i].origin +
                                   " set the same property differently");
            }
        }
    }
}

std::string withSuggestion(const std::string& problem, const std::string& suggestion) {
    return suggestion.empty() ? problem : problem + ", did you mean " + suggestion + "?";
}

void checkCommandLine(const CmdLineParser& parser, const std::vector<CmdLineParser::Stray>& strays,
                      std::vector<std::string>& problems) {
    // The names a slip of the fingers is compared with, gathered only when there is a slip.
    std::vector<std::string> names;
    if (!strays.empty()) {
        names.reserve(parser.propertyOptions().size());
        for (const auto& option : parser.propertyOptions()) {
            names.push_back(option.first);
        }
    }
    for (const auto& stray : strays) {
        if (!stray.option.empty()) {
            // Shown without the value that came with it.
            const std::string typed = stray.text.substr(0, stray.text.find_first_of("= "));
            const std::string name = stray.option.substr(0, stray.option.find('='));
            const std::string closest = closestName(name, names);
            problems.push_back(withSuggestion(kCommandLine + ("unknown option " + typed),
                                              closest.empty() ? "" : "--" + closest));
            continue;
        }
        // A word meant as an option but typed without its dashes, as "width=640".
        const std::size_t equals = stray.text.find('=');
        // Without an equals sign the position is npos and the whole word is the name. With one,
        // the value is carried into the suggestion: "widht=640" leads to "--width=640".
        const std::string name = stray.text.substr(0, equals);
        const std::string closest = closestName(name, names);
        const std::string value = equals == std::string::npos ? "" : stray.text.substr(equals);
        problems.push_back(
            withSuggestion(kCommandLine + ("\"" + stray.text + "\" is not an option"),
                           closest.empty() ? "" : "--" + closest + value));
    }
    GivenByDatum given;
    for (const auto& [name, property] : parser.propertyOptions()) {
        if (!parser.given(name)) {
            continue;
        }
        const std::string text = parser.text(name);
        const std::string problem = property->value().checkText(text);
        if (!problem.empty()) {
            problems.push_back(kCommandLine + ("--" + name + ": " + problem));
        }
        // Filed under the datum the option finally sets, so two options linked to one datum meet
        // in one list. A text that failed its check is filed as well.
        given[datumHolder(property)].push_back({"--" + name + "=" + text, text});
    }
    addConflicts(given, kCommandLine, "options", problems);
}

void checkFile(const std::string& path, const ConfigFile::Findings& findings, const NodeBase& root,
               std::vector<std::string>& problems) {
    const std::string prefix = path + ": ";
    if (findings.notAnObject) {
        problems.push_back(prefix + "the file holds no JSON object of settings");
        return;
    }
    std::vector<std::string> names;
    if (!findings.unknownKeys.empty()) {
        for (const auto& entry : root.properties()) {
            names.push_back(entry.first);
        }
    }
    for (const auto& key : findings.unknownKeys) {
        problems.push_back(prefix + unknownKey(key, names));
    }
    for (const auto& key : findings.repeatedKeys) {
        problems.push_back(prefix + "key \"" + key + "\" is given more than once");
    }
    // Only a datum reached by a link can be given twice under two names: the others need no
    // filing.
    std::unordered_set<const PropertyBase*> linked;
    // A pass of its own, before any filing, because the linked key may come later in the file than
    // the key of the datum it leads to.
    for (const auto& setting : findings.settings) {
        const PropertyBase* holder = datumHolder(setting.property);
        if (holder != setting.property) {
            linked.insert(holder);
        }
    }
    GivenByDatum given;
    for (const auto& setting : findings.settings) {
        // Where a problem of this setting is, written only when there is one.
        const auto key = [&] { return prefix + "key \"" + std::string(setting.key) + "\": "; };
        using Holds = ConfigFile::Setting::Holds;
        // Without a text there is nothing to check or compare, so such a setting is left out of
        // the conflicts too.
        if (setting.holds != Holds::Text) {
            problems.push_back(key() + (setting.holds == Holds::Array ? "an array" : "an object") +
                               " where a text was expected");
            continue;
        }
        const std::string problem = setting.property->value().checkText(setting.text);
        if (!problem.empty()) {
            problems.push_back(key() + problem);
        }
        // The datum's own key passes this test as well as the linked ones, since its holder is
        // itself; that is how the two come to be compared.
        const PropertyBase* holder = linked.empty() ? nullptr : datumHolder(setting.property);
        if (holder != nullptr && linked.count(holder) > 0) {
            given[holder].push_back({"\"" + std::string(setting.key) + "\"", setting.text});
        }
    }
    addConflicts(given, prefix, "keys", problems);
}

} // namespace

// Gives the empty string when no candidate is near enough. The bound starts one above the allowed
// edits, so the strict comparisons let exactly the allowed number through: for "widht" it starts
// at 3 and accepts a distance of 2. Among equally near names the first one wins.
std::string closestName(const std::string& name, const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    std::size_t bestDistance = allowedEdits(name) + 1;
    for (const auto& candidate : candidates) {
        // Names whose lengths differ by more than the edits allowed are not worth measuring.
        const std::size_t gap = candidate.size() > name.size() ? candidate.size() - name.size()
                                                               : name.size() - candidate.size();
        // Each insertion or deletion changes the length by one, so the gap is a lower bound on the
        // distance. The test tightens as nearer names are found.
        if (gap >= bestDistance) {
            continue;
        }
        const std::size_t distance = editDistance(name, candidate);
        if (distance < bestDistance) {
            best = &candidate;
            bestDistance = distance;
        }
    }
    return best != nullptr ? *best : std::string();
}

std::string unknownKey(const std::string& key, const std::vector<std::string>& names) {
    const std::string closest = closestName(key, names);
    return withSuggestion("unknown key \"" + key + "\"",
                          closest.empty() ? "" : "\"" + closest + "\"");
}

std::vector<std::string> parseStrictly(CmdLineParser& parser, int argc, char** argv,
                                       std::vector<CmdLineParser::Stray>& strays) {
    try {
        strays = parser.parseKeepingStrays(argc, argv);
    } catch (const boost::program_options::error& e) {
        // Whatever the caller's vector held before is dropped, so that it is not reported as part
        // of this command line.
        strays.clear();
        return {kCommandLine + std::string(e.what())};
    }
    return {};
}

// `read` may be null. It is filled only once the file has been loaded, inspected and checked, even
// if problems were found; with no path, no file or an exception before that, it keeps its earlier
// value.
std::vector<std::string> checkInput(const CmdLineParser& parser,
                                    const std::vector<CmdLineParser::Stray>& strays,
                                    const std::string& configPath, const NodeBase& root,
                                    std::optional<FileReading>* read) {
    std::vector<std::string> problems;
    checkCommandLine(parser, strays, problems);
    if (configPath.empty()) {
        return problems;
    }
    try {
        if (filesystem::isFile(configPath)) {
            const ConfigFile file(configPath);
            ConfigFile::Contents contents = file.load();
            ConfigFile::Findings findings = file.inspect(root.properties(), contents);
            // Has to run before the findings are moved out to the caller below.
            checkFile(configPath, findings, root, problems);
            if (read != nullptr) {
                *read = FileReading{std::move(contents), std::move(findings)};
            }
        }
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, so that running out of memory reaches
        // the caller and is not listed as a problem of the file.
        throw;
    } catch (const std::exception& e) {
        // The reader's own text names the file, and the line for a syntax error.
        const std::string what = e.what();
        problems.push_back(
            what.compare(0, configPath.size(), configPath) == 0 ? what : configPath + ": " + what);
    }
    return problems;
}

} // namespace qn::detail
