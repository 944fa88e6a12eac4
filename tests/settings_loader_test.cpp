// The loading road: the command line read once, refused exactly as the plain parser refuses it;
// the file checked and applied from one reading; the extensions' options and hooks.
#include "loading/settings_loader.hpp"

#include "args.hpp"
#include "expect_throw.hpp"
#include "file_bytes.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

#include <qn/application.hpp>
#include <qn/describe.hpp>
#include <qn/extension.hpp>
#include <qn/node.hpp>
#include <qn/property.hpp>

#include <boost/program_options/errors.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using qn::NodeBase;
using qn::test::Args;

// Holds the values the options write to, next to the tree that exposes them. The property named
// "gamma" is bound to exposure, so a test that passes --gamma reads the result there. path stands
// before config because members are initialized in declaration order and config binds path.
struct Tree {
    int gain = 1;
    int exposure = 2;
    std::string path;
    NodeBase root;
    std::unique_ptr<qn::PropertyBase> config = qn::bindProperty(path);
    Tree() {
        root.addProperty("gain", qn::bindProperty(gain));
        root.addProperty("gamma", qn::bindProperty(exposure));
    }
    // The config property is handed over beside the root, not as a child of it. Leaving extensions
    // null means the loader is given none, and strict is off unless a test asks for it.
    qn::detail::LoadingSetup
    setup(Args& args, bool strict = false,
          const std::vector<std::unique_ptr<qn::ApplicationExtension>>* extensions = nullptr) {
        return {args.argc(), args.argv(), root, *config, false, strict, extensions};
    }
};

// What went out of a step: the exception's type and text, or "" when none did.
template <typename Step>
std::string refusal(Step step) {
    try {
        step();
    } catch (const std::exception& e) {
        // typeid on the reference gives the dynamic type, so two different exception classes with
        // the same text still compare as different.
        return std::string(typeid(e).name()) + ": " + e.what();
    }
    return "";
}

// Reading the command line once, keeping what strict loading reports, must refuse a line
// exactly as the plain parser does: the same first fault, type and text.
TEST(SettingsLoader, RefusesALineExactlyAsThePlainParser) {
    // The lines mix single faults with double ones. In "--nope=3" followed by "--gain" there is an
    // unknown option and a missing value, so the comparison also shows which of the two is
    // reported first. The last line names two known options with values, and if both sides accept
    // it they compare equal as empty strings.
    const std::vector<std::vector<std::string>> lines = {
        {"--nope"},
        {"--nope=3", "--gain"},
        {"--gain", "--nope"},
        {"-x"},
        {"--gain=1", "--gain=2"},
        {"--ga=1"},
        {"--gain=1", "stray", "--", "--nope"},
        {"--%gain%"},
        {"--gamma=4", "--gain=5"},
    };
    for (const auto& words : lines) {
        // Each side gets its own tree and arguments for each line, so values the plain parser
        // writes cannot reach the loader's run.
        Tree plain;
        Args plainArgs(words);
        qn::CmdLineParser parser;
        // The plain parser is given the same options as the loader: config by itself, then the
        // root under an empty prefix, which makes its property "--gain" without a leading node
        // name.
        parser.registerProperty("config", *plain.config);
        parser.registerNode("", plain.root);
        const std::string expected =
            refusal([&] { parser.parse(plainArgs.argc(), plainArgs.argv()); });

        Tree tree;
        Args args(words);
        qn::detail::SettingsLoader loader(tree.setup(args));
        EXPECT_EQ(refusal([&] { loader.readCommandLine(); }), expected) << words.front();
    }
}

// The file strict loading checked is the file it applies, though it changed in between.
TEST(SettingsLoader, AppliesTheFileAsTheCheckReadIt) {
    const qn::test::TempDir dir;
    const std::string file = dir / "settings.json";
    qn::test::writeBytes(file, "{\"gain\": \"5\", \"gamma\": \"6\"}");
    Tree tree;
    Args args{"--config", file, "--gamma=7"};
    qn::detail::SettingsLoader loader(tree.setup(args, true));
    loader.readCommandLine();
    EXPECT_EQ(loader.inspection(), qn::detail::Inspection::None);
    EXPECT_TRUE(loader.check("").empty());
    // The new content would fail to convert to an int and lacks gamma. If apply read the file
    // again, gain could not come out as 5.
    qn::test::writeBytes(file, "{\"gain\": \"oops\"}");
    qn::detail::LoadRecord record;
    const qn::test::LogCapture log;
    loader.apply(file, record, true, false);
    EXPECT_EQ(tree.path, file);
    EXPECT_EQ(tree.gain, 5);
    // The file says 6 and the command line says 7, so this shows that the command line wins over
    // the file.
    EXPECT_EQ(tree.exposure, 7);
    // The capture began just before apply, so exactly one progress line belongs to that step.
    EXPECT_EQ(log.texts(qn::LogKind::Progress),
              std::vector<std::string>{"loading config file " + file + "..."});
}

// Records what each extension is given and when its hooks run.
class Recorder : public qn::ApplicationExtension {
public:
    // The log is kept by reference, so the vector must outlive the application that owns the
    // recorder. The tests declare it first for that reason.
    Recorder(std::vector<std::string>& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
    std::vector<Option> options() const override {
        // The three strings are the option's name, its description and the name of its argument.
        // An empty argument name makes a flag: the help shows "--a-file path" but plain "--a-on".
        return {{tag_ + "-file", "where " + tag_ + " goes", "path"}, {tag_ + "-on", "turn on", ""}};
    }
    void afterLoading(qn::Application&, const Given& given) override {
        std::string text = tag_ + " loaded";
        // Only options that were really given show up here, and a flag comes with an empty value,
        // which is why the log reads "b-on=".
        for (const auto& [name, value] : given) {
            text += " " + name + "=" + value;
        }
        log_.push_back(text);
    }
    void afterStart(qn::Application& app) override {
        log_.push_back(tag_ + " started");
        // Asking to quit from the start hook lets exec return without outside help. With two
        // recorders the request is made twice.
        app.requestQuit();
    }
    void beforeStop(qn::Application& app) override {
        log_.push_back(tag_ + " stopping, tree " +
                       (app.rootNode()->state() == NodeBase::State::Running ? "running" : "not"));
    }
    void atExit(qn::Application&, int status) override {
        log_.push_back(tag_ + " exit " + std::to_string(status));
    }

private:
    std::vector<std::string>& log_;
    std::string tag_;
};

TEST(ApplicationExtension, OptionsJoinTheOneParseAndHooksRunAtEachPointOfExec) {
    std::vector<std::string> log;
    int gain = 1;
    auto root = std::make_unique<NodeBase>();
    root->addProperty("gain", qn::bindProperty(gain));
    Args args{"--gain=3", "--a-file", "x.bin", "--b-on"};
    qn::Application app(args.argc(), args.argv(), std::move(root));
    app.addExtension(std::make_unique<Recorder>(log, "a"));
    app.addExtension(std::make_unique<Recorder>(log, "b"));
    // The check must know the extensions' options too, or "--a-file" would count as unknown. It
    // runs no hooks: the log compared below starts with "a loaded".
    EXPECT_TRUE(app.checkProperties().empty());
    const qn::test::LogCapture capture;
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(gain, 3);
    // Loading and start hooks run in the order the extensions were added, stop and exit hooks in
    // reverse. Each extension sees only its own options, and the tree is still running when the
    // stop hooks are called.
    EXPECT_EQ(log, (std::vector<std::string>{"a loaded a-file=x.bin", "b loaded b-on=", "a started",
                                             "b started", "b stopping, tree running",
                                             "a stopping, tree running", "b exit 0", "a exit 0"}));
    EXPECT_THROW_MSG(app.addExtension(nullptr), std::invalid_argument, "extension is null");
}

TEST(ApplicationExtension, OptionsAreListedInTheHelpAfterConfigAndRefusalsExitWithTwo) {
    std::vector<std::string> log;
    Tree tree;
    Args args{"--help"};
    std::vector<std::unique_ptr<qn::ApplicationExtension>> extensions;
    extensions.push_back(std::make_unique<Recorder>(log, "a"));
    // The loader gets a pointer to the vector, so the vector is declared before it and lives
    // longer.
    qn::detail::SettingsLoader loader(tree.setup(args, false, &extensions));
    loader.readCommandLine();
    ASSERT_TRUE(loader.helpRequested());
    testing::internal::CaptureStdout();
    loader.printHelp();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  --help                produce help message\n"
              "  --config arg\n"
              "  --a-file path         where a goes\n"
              "  --a-on                turn on\n"
              "  --gain arg\n"
              "  --gamma arg\n"
              "\n");

    // Only the loading hook is overridden; the throw stands for an extension that rejects a value
    // after the parse itself has succeeded.
    struct Refusing : qn::ApplicationExtension {
        void afterLoading(qn::Application&, const Given&) override {
            throw std::invalid_argument("--level: 9 is too high");
        }
    };
    Args none{};
    qn::Application app(none.argc(), none.argv(), std::make_unique<NodeBase>());
    app.addExtension(std::make_unique<Refusing>());
    const qn::test::LogCapture capture;
    // The exception does not leave exec. It becomes status 2 and one failure line, with the
    // exception's text kept whole after the program's name.
    EXPECT_EQ(app.exec(), 2);
    EXPECT_EQ(capture.texts(qn::LogKind::Failure),
              std::vector<std::string>{"program: --level: 9 is too high"});
}

} // namespace

namespace {

// A node whose two settings must be ordered, checked together as a run would check them.
std::unique_ptr<NodeBase> orderedTree(int& low, int& high, bool& throwing) {
    // The properties and the check both refer to the caller's variables, so these must outlive the
    // returned tree. The check therefore sees whatever loading has just written, and flipping
    // throwing changes its behavior without building a new tree.
    auto root = std::make_unique<NodeBase>();
    auto link = std::make_unique<NodeBase>();
    link->addProperty("low", qn::bindProperty(low));
    link->addProperty("high", qn::bindProperty(high));
    link->setSettingsCheck([&low, &high, &throwing]() -> std::vector<std::string> {
        if (throwing) {
            throw std::runtime_error("link: the check itself failed");
        }
        if (low > high) {
            return {"link: low " + std::to_string(low) + " is above high " + std::to_string(high)};
        }
        return {};
    });
    root->addNode("link", std::move(link));
    return root;
}

} // namespace

TEST(SettingsCheck, StrictLoadingAndTheCheckRefuseWhatTheNodesFindPlainLoadingLeavesItToTheRun) {
    int low = 1, high = 2;
    bool throwing = false;
    Args args{"--link.low=5", "--link.high=3"};
    const qn::test::LogCapture log;
    {
        qn::Application plain(args.argc(), args.argv(), orderedTree(low, high, throwing));
        plain.loadProperties(); // no check: the node refuses when it starts
        EXPECT_EQ(plain.checkProperties(), std::vector<std::string>{"link: low 5 is above high 3"});
    }
    // The plain run wrote 5 and 3 through the bound variables. Going back to a valid pair makes
    // sure the next refusal comes from what the strict run loads itself.
    low = 1;
    high = 2;
    {
        qn::Application strict(args.argc(), args.argv(), orderedTree(low, high, throwing));
        strict.enableStrictLoading();
        EXPECT_THROW_MSG(strict.loadProperties(), std::invalid_argument,
                         "link: low 5 is above high 3");
        // A refused load leaves the application in its initial state, so it can still be asked to
        // check below.
        EXPECT_EQ(strict.state(), qn::Application::State::Uninitialized);
        throwing = true;
        // An exception from a node's check is reported as one more finding, by its text, instead
        // of escaping to the caller.
        EXPECT_EQ(strict.checkProperties(),
                  std::vector<std::string>{"link: the check itself failed"});
        throwing = false;
    }
    Args check{"--check-config", "--link.low=5", "--link.high=3"};
    qn::Application app(check.argc(), check.argv(), orderedTree(low, high, throwing));
    app.enableIntrospection();
    EXPECT_EQ(app.exec(), 2);
    // This capture has been open since the start of the test, so the single line also shows that
    // the earlier refusals logged no failure of their own.
    EXPECT_EQ(log.texts(qn::LogKind::Failure),
              std::vector<std::string>{"program: link: low 5 is above high 3"});
}

TEST(SettingsCheck, ARequirementIsShownInTheHelpAndTheDescription) {
    int pair = 2;
    NodeBase root;
    // The predicate comes with a text because a function cannot be printed; that text is what the
    // JSON, the table and the help show.
    root.addProperty("pair", qn::bindProperty(pair, "paired count",
                                              qn::satisfies([](int v) { return v % 2 == 0; },
                                                            "an even number")));
    EXPECT_NE(qn::toJson(qn::describeTree(root)).find("\"requirement\": \"an even number\""),
              std::string::npos);
    EXPECT_NE(qn::toTable(qn::describeTree(root)).find("an even number"), std::string::npos);
    qn::CmdLineParser parser;
    parser.registerNode("", root);
    testing::internal::CaptureStdout();
    parser.printExplainingHelp();
    // The default is the variable's value at binding, 2, which meets the requirement itself.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  --help                produce help message\n"
              "  --pair int            paired count [default: 2] [accepts an even number]\n"
              "\n");
}
