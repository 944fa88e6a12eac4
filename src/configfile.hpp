// The JSON file that keeps the root node's properties between runs (internal to the library).
#pragma once

#include "config_reading.hpp"

#include <qn/property.hpp>

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qn {

// Reads and writes one JSON object of property texts; read-only properties, and entries of the
// map that hold no property (null), are left out of both.
// A dotted property name is stored as a path through nested objects. Nothing is locked; the
// caller must not change the map meanwhile.
class ConfigFile {
public:
    using PropertyMap = std::map<std::string, std::unique_ptr<PropertyBase>>;

    explicit ConfigFile(std::string filePath);

    // Replaces the file atomically: the new contents are complete on disk before they take the
    // file's name, and on any failure the previous file is left exactly as it was. A process
    // killed while writing leaves at most a temporary "<file>.tmp.<pid>.<n>" beside the file,
    // which the next write removes. A link is written through (a dangling one gets its target
    // created); a device or a FIFO at the path is written into, never replaced.
    // Throws json_parser_error naming the file: "cannot open file", "write error", "not a
    // regular file", the writer's text for a tree JSON cannot hold, or "property "NAME": text
    // (or name) is not valid UTF-8 at byte N (0xHH)" for bytes the reader would refuse, so that
    // no file is written that cannot be read back. A property without a text passes out its
    // value's exception type, naming the file and the property ("<file>: property "NAME":
    // value 7 is not among its choices" for an enumeration). Nothing is written then.
    void write(const PropertyMap& properties);

    // Called with each property the file set, once its value is set.
    using Applied = std::function<void(const PropertyBase&)>;

    // Parses the whole file, then sets each property the file names from its text, calling
    // `applied` with it; a property the file does not name is reported on standard output and
    // keeps its value. A pipe or a device is read up to its end (at most 64 MiB); one that gives
    // nothing, as the null device, holds no settings: nothing is set or reported.
    // Throws json_parser_error naming the file when it cannot be read or parsed or is a
    // directory ("is a directory"), or std::invalid_argument naming the file and the property
    // for a text its value refuses (the properties before it have then been set).
    void read(PropertyMap& properties, const Applied& applied = {});

    // The file read and parsed once, so that inspecting and reading it share one reading.
    using Contents = detail::ConfigContents;
    // Reads and parses the whole file; throws json_parser_error as read does.
    Contents load() const;
    // As read, from contents loaded before.
    void read(PropertyMap& properties, const Contents& contents, const Applied& applied = {});

    // What reading the file would do, found without setting anything.
    struct Setting {
        std::string_view key;         // the property's name, in the map (which must outlive this)
        const PropertyBase* property; // read-only ones included
        std::string text;             // the text reading would give it
        enum class Holds {
            Text,
            Object,
            Array
        } holds; // an object leading to no property holds no text
    };
    struct Findings {
        std::vector<Setting> settings;         // in map order
        std::vector<std::string> unknownKeys;  // dotted paths of members no property uses
        std::vector<std::string> repeatedKeys; // the later occurrences, which reading ignores
        bool notAnObject = false;              // the top level is a text or an array
    };
    // Parses the whole file and finds, in file order, what matches no property. Throws
    // json_parser_error as read does.
    Findings inspect(const PropertyMap& properties) const;
    // As inspect, from contents loaded before.
    Findings inspect(const PropertyMap& properties, const Contents& contents) const;
    // As read, from what inspect found in `contents` for these very properties: the file's texts
    // are taken from the findings, without looking them up again.
    void read(PropertyMap& properties, const Contents& contents, const Findings& found,
              const Applied& applied = {});

private:
    std::string path;
};

namespace detail {

// Whether there is no configuration file to read at `path`: nothing exists there, or only a
// symbolic link to nothing (writing creates the file it names). Whatever else exists there is
// to be read, never replaced. Throws boost::filesystem::filesystem_error when the path cannot be
// queried (permission denied on the way, a loop of links).
bool configFileMissing(const std::string& path);

// A read-only property is no setting: the file neither keeps nor sets it.
bool isReadOnly(const PropertyBase& property);

// The member reading gives the property `name`: the top-level one named exactly so, else for a
// dotted name the one reached through nested objects; null when there is none.
const boost::property_tree::ptree* findMember(const boost::property_tree::ptree& tree,
                                              const std::string& name);

// Finds the member findMember gives each name, for names asked in ascending order as a property
// map holds them: the names are merged with each object's keys (which the tree keeps sorted), so
// each key is passed once instead of looked up once per name. A name asked out of that order is
// looked up as findMember does; the answer is the same either way. The tree must outlive the
// finder and not change meanwhile.
class MemberFinder {
public:
    explicit MemberFinder(const boost::property_tree::ptree& tree);

    const boost::property_tree::ptree* find(const std::string& name);

private:
    using Cursor = boost::property_tree::ptree::const_assoc_iterator;
    // The member of `node` keyed `key` that find() gives (the first of equal keys), passing
    // `at` forward over the keys below it.
    static const boost::property_tree::ptree* seek(const boost::property_tree::ptree& node,
                                                   Cursor& at, std::string_view key);

    const boost::property_tree::ptree& tree_;
    Cursor top_; // over the top-level keys, for names given there whole
    // The object the last dotted name's path led to before its last part (null: none), with a
    // cursor for each such object met so far.
    std::string path_;
    bool pathKnown_ = false;
    const boost::property_tree::ptree* parent_ = nullptr;
    Cursor* cursor_ = nullptr;
    std::map<const boost::property_tree::ptree*, Cursor> cursors_;
};

} // namespace detail

} // namespace qn
