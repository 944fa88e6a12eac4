// Tests of what a crash keeps and of the tool: a recording process killed with SIGKILL leaves a
// file readable up to its last complete chunk (by our reader and an independent streaming one),
// which `quenor_bag recover` makes whole; `info` and `export --json` read recordings; errors
// name the file.
#include <qn/record/mcap.hpp>
#include <qn/record/recorder.hpp>
#include <qn/trace.hpp>

#include "independent_reader.hpp"
#include "sample.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Checks what recordings look like from outside the process that made them, by running the
// command-line tool and reading the files back. The crash test spawns a child that records without
// end, kills it once its file has grown enough, and then uses the sequence numbers readable from
// the cut file as the measure for `info`, `recover` and the independent reader. The other
// recordings are made in the test process from a small node tree, which is stopped and destroyed
// before the tool opens the file. Each test has its own temporary directory, which also receives
// the tool's captured output.
extern char** environ;

namespace {

struct BagRun {
    int status;
    std::string out;
    std::string err;
};

// The shell sees `args` as written, so callers put quotes around their paths. Each run in a
// directory overwrites the output files of the run before, so runs sharing a directory must follow
// one another.
BagRun runBag(const std::string& args, const std::string& dir) {
    const std::string out = dir + "/bag.out";
    const std::string err = dir + "/bag.err";
    // std::system waits for the shell to end, so both output files are finished when they are
    // read.
    const int status = std::system(
        (std::string(QN_BAG_TOOL) + " " + args + " >'" + out + "' 2>'" + err + "'").c_str());
    const auto read = [](const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The status is a wait status, not the exit code: on Linux an exit with 2 arrives as 512, and
    // WEXITSTATUS gives the 2 back.
    return {WEXITSTATUS(status), read(out), read(err)};
}

// A file that does not exist yet counts as 0 bytes, so the crash test can start polling before the
// child has created it.
std::uint64_t sizeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

std::vector<std::uint32_t> sequences(const std::string& path, bool* truncated = nullptr) {
    qn::record::McapReader reader(path);
    std::vector<std::uint32_t> read;
    reader.readMessages([&](const qn::record::MessageView& m) {
        read.push_back(m.sequence);
        return true;
    });
    if (truncated != nullptr) {
        *truncated = reader.truncated();
    }
    return read;
}

TEST(Crash, AKilledRecordingKeepsItsCompleteChunksAndIsRecovered) {
    qn::test::TempDir dir;
    const std::string file = dir / "killed.mcap";
    const std::string child = QN_CRASH_CHILD;
    // The child wants exactly one argument after its own name, and the null ends the list. The
    // casts are there because posix_spawn takes pointers to non-const characters.
    char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself instead of setting errno, so 0 is the sign that
    // the child exists.
    ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    // Until several chunks are in the file, then a kill in the middle of whatever it does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The child drains its recorder once per 20 samples, so the file grows in steps. Watching its
    // size shows what has reached the disk without any talk between the processes; the deadline
    // ends the loop if the child writes nothing.
    while (sizeOf(file) < 6000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // SIGKILL cannot be caught, so no destructor or handler in the child gets to finish the file.
    // The call also succeeds for a child that has exited but was not waited for, which is why the
    // wait status is checked below.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Once this returns the child is gone and the file no longer changes under the readers.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that gave up by itself (1 when the tree does not start, 2 for wrong arguments) has
    // exited and was not signalled, so it fails here.
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(sizeOf(file), 6000u) << "the child wrote too little in time";

    const auto kept = sequences(file);
    // Keeps the comparison below from passing on an empty or tiny list.
    ASSERT_GE(kept.size(), 20u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        ASSERT_EQ(kept[i], i); // nothing missing before the cut
    }
    EXPECT_FALSE(qn::record::McapReader(file).complete());
    if (qn::test::haveNode()) {
        // The streaming reader alone, because a file cut short has no index at its end to read.
        const auto doc = qn::test::independentRead(file, true);
        ASSERT_FALSE(doc.contains("error")) << doc["error"];
        EXPECT_EQ(doc["stream"]["messages"].size(), kept.size());
    }

    const BagRun info = runBag("info '" + file + "'", dir.path());
    EXPECT_EQ(info.status, 0) << info.err;
    // The text stops before the number, since the cut falls at another byte in each run.
    EXPECT_NE(info.out.find("state:       cut short: readable up to byte "), std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("lost:        not known (the recording did not end normally)"),
              std::string::npos)
        << info.out;

    // With a single file name the tool repairs that file in place. Its count has to equal what was
    // readable before the repair.
    const BagRun recover = runBag("recover '" + file + "'", dir.path());
    EXPECT_EQ(recover.status, 0) << recover.err;
    EXPECT_EQ(recover.out, file + ": " + std::to_string(kept.size()) +
                               " messages kept, index and summary written\n");
    EXPECT_TRUE(qn::record::McapReader(file).complete());
    EXPECT_EQ(sequences(file), kept);
    // A second run must recognise the file as complete.
    const BagRun again = runBag("recover '" + file + "'", dir.path());
    EXPECT_EQ(again.out, file + ": complete, nothing to recover\n");
    if (qn::test::haveNode()) {
        const auto doc = qn::test::independentRead(file);
        ASSERT_FALSE(doc.contains("error")) << doc["error"];
        EXPECT_EQ(doc["indexed"]["messages"].size(), kept.size());
    }
}

TEST(Bag, InfoAndExportReadARecording) {
    qn::test::TempDir dir;
    const std::string file = dir / "run.mcap";
    {
        qn::test::registerSamples();
        qn::NodeBase root;
        auto* source = root.emplaceNode<qn::test::SourceNode<qn::test::Sample>>("source");
        auto* recorder = root.emplaceNode<qn::record::Recorder>("recorder");
        recorder->setFile(file);
        // Names the one output to record. The next test leaves this out and still finds source.out
        // in its file.
        recorder->setOutputs({"source.out"});
        ASSERT_TRUE(root.start());
        for (std::uint32_t i = 0; i < 3; ++i) {
            source->out->send(std::make_shared<qn::test::Sample>(i, "frame " + std::to_string(i)));
        }
        root.stop();
        root.deinit();
    }
    const BagRun info = runBag("info '" + file + "'", dir.path());
    EXPECT_EQ(info.status, 0) << info.err;
    for (const char* line :
         {"state:       complete (summary and index)\n", "messages:    3\n",
          "types:       test::Sample (schema quenor-fields)\n", "lost:        none\n"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    }
    EXPECT_NE(info.out.find("topics:      source.out        3 msgs"), std::string::npos)
        << info.out;

    const BagRun exported = runBag("export --json '" + file + "'", dir.path());
    EXPECT_EQ(exported.status, 0) << exported.err;
    std::istringstream lines(exported.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        const auto doc = nlohmann::json::parse(line);
        EXPECT_EQ(doc["topic"], "source.out");
        EXPECT_EQ(doc["type"], "test::Sample");
        EXPECT_EQ(doc["sequence"], n);
        // nlohmann::json keeps object keys sorted, so the text does not depend on the order in
        // which the tool wrote them. For n = 1 it is {"flag":true,"index":1,"text":"frame
        // 1","values":[0.5,-1.0]}.
        EXPECT_EQ(doc["message"].dump(), R"({"flag":true,"index":)" + std::to_string(n) +
                                             R"(,"text":"frame )" + std::to_string(n) +
                                             R"(","values":[)" +
                                             (n == 0   ? "0.0"
                                              : n == 1 ? "0.5"
                                                       : "1.0") +
                                             ",-1.0]}");
        ++n;
    }
    EXPECT_EQ(n, 3);
}

// The stamps of messages sent while tracing was on: counted beside their topic, not as a topic;
// exported with their messages, and as lines of their own when asked for by name.
TEST(Bag, InfoAndExportShowTheTraceStampsWithTheirMessages) {
    qn::test::TempDir dir;
    const std::string file = dir / "run.mcap";
    // The index is the message's place in the sending order, so ids[0] belongs to the message sent
    // before tracing began.
    std::vector<std::uint64_t> ids;
    {
        qn::test::registerSamples();
        qn::NodeBase root;
        auto* source = root.emplaceNode<qn::test::SourceNode<qn::test::Sample>>("source");
        auto* recorder = root.emplaceNode<qn::record::Recorder>("recorder");
        recorder->setFile(file);
        ASSERT_TRUE(root.start());
        for (std::uint32_t i = 0; i < 4; ++i) {
            // Message 0 goes out untraced and 1 to 3 traced, which gives the "3 of 4" expected
            // from `info`.
            if (i == 1) {
                qn::Tracing::start();
            }
            auto message = std::make_shared<qn::test::Sample>(i, "frame");
            source->out->send(message);
            ids.push_back(message->traceStamp().id);
        }
        qn::Tracing::stop();
        root.stop();
        root.deinit();
    }
    const BagRun info = runBag("info '" + file + "'", dir.path());
    EXPECT_EQ(info.status, 0) << info.err;
    for (const char* line :
         {"messages:    4\n", "types:       test::Sample (schema quenor-fields)\n",
          "topics:      source.out        4 msgs",
          "traced:      source.out 3 of 4 (trace stamps in TOPIC/trace)\n"}) {
        EXPECT_NE(info.out.find(line), std::string::npos) << line << info.out;
    }
    EXPECT_EQ(info.out.find("qn::TraceStamp"), std::string::npos) << info.out;

    const BagRun exported = runBag("export --json '" + file + "'", dir.path());
    EXPECT_EQ(exported.status, 0) << exported.err;
    std::istringstream lines(exported.out);
    std::vector<nlohmann::json> docs;
    for (std::string line; std::getline(lines, line);) {
        docs.push_back(nlohmann::json::parse(line));
    }
    // Four lines and not seven: the three stamps sit inside their messages' lines.
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_FALSE(docs[0].contains("trace"));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(docs[i]["topic"], "source.out");
        EXPECT_EQ(docs[i]["trace"]["id"], ids[i]);
        EXPECT_EQ(docs[i]["trace"]["origin"], "source.out");
    }

    const BagRun stamps = runBag("export --json '" + file + "' source.out/trace", dir.path());
    EXPECT_EQ(stamps.status, 0) << stamps.err;
    std::istringstream stampLines(stamps.out);
    int n = 0;
    for (std::string line; std::getline(stampLines, line); ++n) {
        const auto doc = nlohmann::json::parse(line);
        EXPECT_EQ(doc["topic"], "source.out/trace");
        EXPECT_EQ(doc["type"], "qn::TraceStamp");
        // Found by sequence and not by line number: message 0 has no stamp, so the first line here
        // belongs to message 1.
        EXPECT_EQ(doc["message"]["id"], ids[doc["sequence"].get<std::size_t>()]);
    }
    EXPECT_EQ(n, 3);
}

TEST(Bag, ErrorsNameTheFileAndWhatIsWrong) {
    qn::test::TempDir dir;
    std::ofstream(dir / "text.mcap") << "not a recording at all";
    // An empty `err` stands for a usage error, where just the start of the usage text is compared;
    // otherwise the whole standard error must match.
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    // The / binds tighter than +, so each path is joined first and then put between the quotes.
    const std::vector<Case> cases = {
        {"info '" + dir / "missing.mcap" + "'", 1,
         "quenor_bag: " + dir / "missing.mcap" + ": cannot open: No such file or directory\n"},
        {"recover '" + dir / "text.mcap" + "'", 1,
         "quenor_bag: " + dir / "text.mcap" + ": not an MCAP file\n"},
        {"export '" + dir / "text.mcap" + "'", 2, ""},
        {"", 2, ""},
    };
    for (const auto& c : cases) {
        const BagRun run = runBag(c.args, dir.path());
        EXPECT_EQ(run.status, c.status) << c.args;
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err) << c.args;
        } else {
            // rfind from position 0 can match at the very start and nowhere else, so this asks
            // whether the text begins with the usage line.
            EXPECT_EQ(run.err.rfind("usage: quenor_bag info FILE\n", 0), 0u) << c.args;
        }
    }
    // `recover` works in place, so a refused file must still hold its old bytes.
    std::ifstream in(dir / "text.mcap");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a recording at all");
}

} // namespace
