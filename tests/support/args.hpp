// A command line as main() receives it, for code that parses argc and argv.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qn::test {

/// Keeps the words alive and hands them out as a mutable argument vector: argv()[0] is
/// "program", then the words, then a null pointer.
class Args {
public:
    Args(std::initializer_list<std::string> words) : Args(std::vector<std::string>(words)) {}
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        words_.insert(words_.begin(), "program");
    }

    int argc() const { return static_cast<int>(words_.size()); }
    /// Built afresh on every call, so a parser that rearranges the pointers cannot affect the
    /// next one.
    char** argv() {
        pointers_.clear();
        for (auto& word : words_) {
            pointers_.push_back(word.data());
        }
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

} // namespace qn::test
