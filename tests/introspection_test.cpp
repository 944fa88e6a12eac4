/*
 * Checks the command line switches that ask for an inspection, the names given to drawing files,
 * and the redirection of progress output. The switch tests go through one helper that declares,
 * parses and queries, so bad formats and conflicting switches surface as exceptions from that
 * chain. The redirection test swaps the buffers of the real standard streams, so it ends its
 * captures before asserting.
 */
#include "introspection.hpp"

#include "args.hpp"
#include "expect_throw.hpp"
#include "stream_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using qn::detail::Inspection;
using qn::test::Args;

// Uses a fresh parser for each call, so no switch carries over between cases. The switches must be
// declared before parsing.
Inspection inspectionOf(Args args) {
    qn::CmdLineParser parser;
    qn::detail::declareInspectionSwitches(parser);
    parser.parse(args.argc(), args.argv());
    return qn::detail::requestedInspection(parser);
}

TEST(Introspection, SwitchesGiveTheirInspection) {
    struct Case {
        Args args;
        Inspection expected;
    };
    // The shortened --desc is accepted as --describe, and --describe without a value means the
    // table.
    for (const Case& c :
         {Case{{}, Inspection::None}, Case{{"--describe"}, Inspection::DescribeTable},
          Case{{"--describe=table"}, Inspection::DescribeTable},
          Case{{"--describe=json"}, Inspection::DescribeJson},
          Case{{"--desc"}, Inspection::DescribeTable},
          Case{{"--check-config"}, Inspection::CheckConfig},
          Case{{"--write-config"}, Inspection::WriteConfig}}) {
        EXPECT_EQ(inspectionOf(c.args), c.expected);
    }
}

TEST(Introspection, UnknownFormatsAndSeveralSwitchesAreRefused) {
    struct Case {
        Args args;
        const char* error;
    };
    // Formats are case-sensitive. The conflict message lists the switches in a fixed order, not in
    // the order given: the last case starts with --write-config but the message ends with it.
    for (const Case& c :
         {Case{{"--describe=xml"}, "option --describe: \"xml\" is not a format: table or json"},
          Case{{"--describe=JSON"}, "option --describe: \"JSON\" is not a format: table or json"},
          Case{{"--describe", "--check-config"}, "give only one of --describe, --check-config"},
          Case{{"--write-config", "--check-config", "--describe=json"},
               "give only one of --describe, --check-config, --write-config"}}) {
        EXPECT_THROW_MSG(inspectionOf(c.args), std::invalid_argument, c.error);
    }
}

TEST(Introspection, DrawingFileNamesSortByTime) {
    using namespace std::chrono;
    const system_clock::time_point time{seconds(1798102800) + microseconds(250)};
    EXPECT_EQ(qn::detail::dotFileName(time, 3, "running"),
              "20261224T090000.000250Z-003-running.dot");
    // 250 + 999750 microseconds carry into the next second, giving 090001.000000. The number is
    // padded to three digits, but 1234 keeps all four.
    EXPECT_EQ(qn::detail::dotFileName(time + hours(24) + microseconds(999750), 1234, "quit"),
              "20261225T090001.000000Z-1234-quit.dot");
}

TEST(Introspection, ProgressGoesToStandardErrorWhileAnInspectionLoads) {
    // Held in optionals so that both captures can be ended by reset() before the assertions run.
    std::optional<qn::test::StreamCapture> out(std::in_place, std::cout);
    std::optional<qn::test::StreamCapture> err(std::in_place, std::cerr);
    {
        const qn::detail::ProgressToStandardError inactive(false);
        std::cout << "kept" << std::endl;
    }
    {
        // The redirection lasts as long as this object; after its scope "back" must reach standard
        // output again.
        const qn::detail::ProgressToStandardError active(true);
        std::cout << "moved" << std::endl;
    }
    std::cout << "back" << std::endl;
    const std::string outText = out->text();
    const std::string errText = err->text();
    out.reset();
    err.reset();
    EXPECT_EQ(outText, "kept\nback\n");
    EXPECT_EQ(errText, "moved\n");
}

} // namespace
