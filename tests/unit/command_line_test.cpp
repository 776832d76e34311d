// SPDX-License-Identifier: MIT
// The backend's command line, read left to right into the state record.

#include "command_line.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One row of the parse table: an argument list and the settings expected after it. The test body
// compares devices, numbers and verbosity after a usage error too, so a row for a failed parse
// must record what had been stored by the time the parser gave up, not a blank state.
struct parse_case {
    // Also becomes the last part of the gtest name, so it must be unique within the table and use
    // just letters, digits and underscores.
    const char *name;
    std::vector<std::string> args;  // after the program name
    // A usage error arises in two ways. A refused value stops the parse on the spot, while a
    // missing required option is found after the rest has been read: NoFlagsIsUsageError still
    // expects buffer time 1 and period count 1.
    int result;                     // 0 or COMMAND_LINE_USAGE_ERROR
    const char *playback;           // expected; null = unset
    const char *capture;
    // Zero stands for "not set": the state starts zeroed, and a zero given for one of these
    // options is refused.
    uint32_t flags, buffer_time, period_count;
    snd_pcm_format_t format;  // checked only when the parse succeeds
    int verbose;
};

// Shown in test listings instead of the bytes of the case.
void PrintTo(const parse_case &c, std::ostream *os) {
    *os << c.name;
}

constexpr int kUsage = COMMAND_LINE_USAGE_ERROR;
constexpr auto S16 = SND_PCM_FORMAT_S16_LE;
constexpr auto S24 = SND_PCM_FORMAT_S24_LE;
constexpr auto S32 = SND_PCM_FORMAT_S32_LE;

// The plain tests below use the same suite name. They don't clash, because gtest registers the
// parameterised ones under the instantiation prefix, as Rules/CommandLine.
class CommandLine : public testing::TestWithParam<parse_case> {};

TEST_P(CommandLine, FillsTheSettingsByTheRules) {
    const parse_case &c = GetParam();
    // The parser takes writable char pointers and the parameter is const, so the arguments are
    // copied. The copy must also outlive the checks below, since the device fields point into
    // these strings.
    std::vector<std::string> storage = c.args;
    // Fills the place of argument zero, so even the row with no arguments calls the parser with a
    // count of 1. It has to come before the pointers are taken: an insertion moves the strings and
    // would leave the pointers dangling.
    storage.insert(storage.begin(), "vexo_alsa");
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    // Ends the array with a null pointer, as main receives it. The count passed below comes from
    // storage, so it leaves this entry out.
    argv.push_back(nullptr);

    // The braces zero the record. Without them, the null devices and zero numbers that rows expect
    // for options not given would be compared with indeterminate values.
    backend_config st{};
    int verbose = 0;
    // A non-fatal check, so a wrong result still lets the field comparisons below run and show how
    // far the parse got.
    EXPECT_EQ(parse_command_line(static_cast<int>(storage.size()), argv.data(), &st, &verbose),
              c.result);

    if (c.playback == nullptr) {
        EXPECT_EQ(st.playback_device, nullptr);
    } else {
        // Fatal, unlike the other checks: a missing device ends this case here, and the
        // comparisons after it don't run.
        ASSERT_NE(st.playback_device, nullptr);
        EXPECT_STREQ(st.playback_device, c.playback);
    }
    if (c.capture == nullptr) {
        EXPECT_EQ(st.capture_device, nullptr);
    } else {
        ASSERT_NE(st.capture_device, nullptr);
        EXPECT_STREQ(st.capture_device, c.capture);
    }
    // Compared whatever the result. In DeviceAsLastArgumentIsUsageError the three numbers are read
    // before the parse fails for want of a device, so the row expects 1, 1 and 1.
    EXPECT_EQ(st.flags, c.flags);
    EXPECT_EQ(st.buffer_time, c.buffer_time);
    EXPECT_EQ(st.period_count, c.period_count);
    // The S16 in the usage error rows is therefore a filler and states no rule.
    if (c.result == 0) {
        EXPECT_EQ(st.format, c.format);
    }
    EXPECT_EQ(verbose, c.verbose);
}

TEST(CommandLine, DeviceNamesAreTheArgumentsThemselves) {
    // Arrays rather than literals, because argv needs writable char pointers and the check at the
    // end needs the address of dev.
    char prog[] = "vexo_alsa", d[] = "-d", dev[] = "hw:0", b[] = "-b", bv[] = "1", p[] = "-p",
         pv[] = "1", f[] = "-f", fv[] = "1";
    char *argv[] = {prog, d, dev, b, bv, p, pv, f, fv, nullptr};
    backend_config st{};
    int verbose = 0;
    // Nine arguments, the program name included and the closing null left out. Fatal, since the
    // pointer means little if the parse was refused.
    ASSERT_EQ(parse_command_line(9, argv, &st, &verbose), 0);
    // Compares addresses, not text, so a copied name would fail here. Callers must keep the
    // argument strings alive for as long as the state is in use.
    EXPECT_EQ(st.playback_device, dev);
}

// A smallest accepted command line: a playback device, buffer time, period count and flags.
// Dropping any of the four is a usage error, while the capture device, sample size and -v may be
// absent.
const std::initializer_list<std::string> kBase = {"-d", "hw:0", "-b", "100000",
                                                  "-p", "4",    "-f", "1"};

// Appends the extra arguments after the base ones, so that an option under test comes last. The
// row ending in a bare "-s" depends on this: with anything after it, that word would be taken as
// its value.
std::vector<std::string> base_with(std::initializer_list<std::string> extra) {
    std::vector<std::string> v(kBase);
    v.insert(v.end(), extra);
    return v;
}

// Numbers follow the C prefixes: "010" is 8 and 0x186A0 is 100000. Sample sizes are matched as
// text instead: "032", "024", "24x" and "2" end as S16 with no error. An option that is the last
// word has no value and changes nothing, so an earlier setting stays. In FlagsZeroIsUsageError the
// buffer time is 1 because -b precedes the refused "-f 0", and the period count is 0 because -p
// follows it.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLine,
    testing::Values(
        parse_case{"Minimal", base_with({}), 0, "hw:0", nullptr, 1, 100000, 4, S16, 0},
        parse_case{"AllOptions",
                   {"-v", "-d", "plug:out", "-c", "hw:1", "-b", "200000", "-p", "3", "-s", "24",
                    "-f", "7"},
                   0,
                   "plug:out",
                   "hw:1",
                   7,
                   200000,
                   3,
                   S24,
                   1},
        parse_case{"Size24", base_with({"-s", "24"}), 0, "hw:0", nullptr, 1, 100000, 4, S24, 0},
        parse_case{"Size16", base_with({"-s", "16"}), 0, "hw:0", nullptr, 1, 100000, 4, S16, 0},
        parse_case{"Size32", base_with({"-s", "32"}), 0, "hw:0", nullptr, 1, 100000, 4, S32, 0},
        parse_case{"Size032", base_with({"-s", "032"}), 0, "hw:0", nullptr, 1, 100000, 4, S16, 0},
        parse_case{"LaterSize32Overrides", base_with({"-s", "24", "-s", "32"}), 0, "hw:0", nullptr,
                   1, 100000, 4, S32, 0},
        parse_case{"Size24x", base_with({"-s", "24x"}), 0, "hw:0", nullptr, 1, 100000, 4, S16, 0},
        parse_case{"Size2", base_with({"-s", "2"}), 0, "hw:0", nullptr, 1, 100000, 4, S16, 0},
        parse_case{"Size024", base_with({"-s", "024"}), 0, "hw:0", nullptr, 1, 100000, 4, S16, 0},
        parse_case{"LaterSizeOverrides", base_with({"-s", "24", "-s", "16"}), 0, "hw:0", nullptr, 1,
                   100000, 4, S16, 0},
        parse_case{"SizeAsLastArgumentKeepsEarlierSize", base_with({"-s", "24", "-s"}), 0, "hw:0",
                   nullptr, 1, 100000, 4, S24, 0},
        parse_case{"HexAndOctalNumbers",
                   {"-d", "x", "-f", "0x3", "-b", "0x186A0", "-p", "010"},
                   0,
                   "x",
                   nullptr,
                   3,
                   100000,
                   8,
                   S16,
                   0},
        parse_case{"UpperCaseHexPrefix",
                   {"-d", "x", "-f", "0X5", "-b", "9", "-p", "1"},
                   0,
                   "x",
                   nullptr,
                   5,
                   9,
                   1,
                   S16,
                   0},
        parse_case{"LargestNumbers",
                   {"-d", "x", "-f", "0xFFFFFFFF", "-b", "4294967295", "-p", "037777777777"},
                   0,
                   "x",
                   nullptr,
                   0xFFFFFFFFu,
                   0xFFFFFFFFu,
                   0xFFFFFFFFu,
                   S16,
                   0},
        // A refused value ends the parse: what follows it is not read.
        parse_case{"TrailingTextAfterNumberIsUsageError",
                   {"-d", "x", "-f", "2abc", "-b", "12", "-p", "1"},
                   kUsage,
                   "x",
                   nullptr,
                   0,
                   0,
                   0,
                   S16,
                   0},
        parse_case{"FlagsZeroIsUsageError",
                   {"-d", "x", "-b", "1", "-f", "0", "-p", "1"},
                   kUsage,
                   "x",
                   nullptr,
                   0,
                   1,
                   0,
                   S16,
                   0},
        parse_case{"NoFlagsIsUsageError",
                   {"-d", "x", "-b", "1", "-p", "1"},
                   kUsage,
                   "x",
                   nullptr,
                   0,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"NoBufferTimeIsUsageError",
                   {"-d", "x", "-f", "1", "-p", "1"},
                   kUsage,
                   "x",
                   nullptr,
                   1,
                   0,
                   1,
                   S16,
                   0},
        parse_case{"PeriodCountZeroIsUsageError",
                   {"-d", "x", "-f", "1", "-b", "1", "-p", "0"},
                   kUsage,
                   "x",
                   nullptr,
                   1,
                   1,
                   0,
                   S16,
                   0},
        parse_case{"NoDeviceIsUsageError",
                   {"-f", "1", "-b", "1", "-p", "1"},
                   kUsage,
                   nullptr,
                   nullptr,
                   1,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"DeviceAsLastArgumentIsUsageError",
                   {"-f", "1", "-b", "1", "-p", "1", "-d"},
                   kUsage,
                   nullptr,
                   nullptr,
                   1,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"DeviceAsLastArgumentKeepsEarlierDevice",
                   {"-d", "first", "-f", "1", "-b", "1", "-p", "1", "-d"},
                   0,
                   "first",
                   nullptr,
                   1,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"FlagsAsLastArgumentLeavesThemUnset",
                   {"-d", "x", "-b", "1", "-p", "1", "-f"},
                   kUsage,
                   "x",
                   nullptr,
                   0,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"EmptyCommandLine", {}, kUsage, nullptr, nullptr, 0, 0, 0, S16, 0},
        parse_case{"LaterOptionsOverride",
                   {"-d", "a", "-d", "b", "-f", "1", "-f", "2",  "-b", "5",
                    "-b", "6", "-p", "1", "-p", "2", "-c", "c1", "-c", "c2"},
                   0,
                   "b",
                   "c2",
                   2,
                   6,
                   2,
                   S16,
                   0},
        parse_case{"ValueIsConsumedEvenIfItLooksLikeAnOption",
                   {"-d", "-v", "-f", "1", "-b", "1", "-p", "1"},
                   0,
                   "-v",
                   nullptr,
                   1,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"ValueMayBeAnotherOptionLetter",
                   {"-d", "-f", "-b", "1", "-p", "1"},
                   kUsage,
                   "-f",
                   nullptr,
                   0,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"LongerOptionsAreSkippedWithoutTheirValue",
                   {"-d0", "hw:9", "-vv", "-d", "x", "-ff", "3", "-f", "1", "-b", "1", "-p", "1"},
                   0,
                   "x",
                   nullptr,
                   1,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"UnknownLettersAreSkipped",
                   {"-x", "-d", "x", "-q", "7", "-f", "1", "-b", "1", "-p", "1"},
                   0,
                   "x",
                   nullptr,
                   1,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"PlainWordsAndBareMinusAreSkipped",
                   {"hello", "-", "--", "-d", "x", "-f", "1", "-b", "1", "-p", "1", "extra"},
                   0,
                   "x",
                   nullptr,
                   1,
                   1,
                   1,
                   S16,
                   0},
        parse_case{"VerboseAnywhere",
                   {"-d", "x", "-f", "1", "-b", "1", "-p", "1", "-v"},
                   0,
                   "x",
                   nullptr,
                   1,
                   1,
                   1,
                   S16,
                   1}),
    [](const testing::TestParamInfo<parse_case> &info) { return std::string(info.param.name); });

// One value that a numeric option must refuse. The expected result is the same for all rows, so it
// stands in the test body and not here.
struct bad_value_case {
    const char *name;
    // A dash and one letter: the test compares the character at index 1 with the reported option.
    const char *option;
    const char *value;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type.
void PrintTo(const bad_value_case &c, std::ostream *os) {
    *os << c.name;
}

// A fixture of its own, because a parameterised fixture is tied to one parameter type.
class CommandLineBadValue : public testing::TestWithParam<bad_value_case> {};

// Every refused value is a usage error that names its option and the value, with the range.
TEST_P(CommandLineBadValue, IsAUsageErrorNamingTheOption) {
    const bad_value_case &c = GetParam();
    // Complete and valid by itself, so the pair appended below is the sole cause of a refusal. It
    // also shows that an earlier good value of the same option doesn't rescue a later bad one.
    std::vector<std::string> storage = {"vexo_alsa", "-d", "x",  "-b", "100000",
                                        "-p",        "4",  "-f", "1",  "-v"};
    // Placed last, which puts the bad value at index size - 1, where the address check below looks
    // for it.
    storage.insert(storage.end(), {c.option, c.value});
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    backend_config st{};
    int verbose = 0;
    // Passed as the optional fifth argument; the table test above leaves it out.
    command_line_report report;
    EXPECT_EQ(
        parse_command_line(static_cast<int>(storage.size()), argv.data(), &st, &verbose, &report),
        kUsage);
    EXPECT_EQ(report.bad_option, c.option[1]);
    // The report borrows the pointer, so storage and argv must still exist when it is read.
    EXPECT_EQ(report.bad_value, argv[storage.size() - 1]);  // the argument itself
    // The range is the same for -b, -p and -f: zero is below it, and 4294967296 is one past its
    // end.
    EXPECT_EQ(report.bad_min, 1u);
    EXPECT_EQ(report.bad_max, 0xFFFFFFFFu);
}

// The whole text must be a number. A bare strtoul would skip the blank in " 1", accept "+5" and
// wrap "-3" to a huge value, yet all three must be refused. A leading zero selects octal, so "08"
// fails on its second digit, while "00" is well formed but equals zero, below the minimum.
// "0x100000000" is 2^32, one too many for 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Values, CommandLineBadValue,
    testing::Values(
        bad_value_case{"Milliseconds", "-b", "100ms"}, bad_value_case{"Exponent", "-b", "1e5"},
        bad_value_case{"Empty", "-b", ""}, bad_value_case{"Fraction", "-f", "1.0"},
        bad_value_case{"LeadingBlank", "-f", " 1"}, bad_value_case{"TrailingBlank", "-p", "4 "},
        bad_value_case{"Plus", "-b", "+5"}, bad_value_case{"PeriodsZero", "-p", "0"},
        bad_value_case{"PeriodsNegative", "-p", "-3"}, bad_value_case{"OctalZero", "-p", "00"},
        bad_value_case{"NotOctal", "-p", "08"}, bad_value_case{"BareHexPrefix", "-f", "0x"},
        bad_value_case{"NotHex", "-f", "0x1g"}, bad_value_case{"TooLarge", "-b", "4294967296"},
        bad_value_case{"FarTooLarge", "-b", "99999999999999999999999"},
        bad_value_case{"HexTooLarge", "-f", "0x100000000"},
        bad_value_case{"NotANumber", "-f", "abc"}),
    [](const testing::TestParamInfo<bad_value_case> &info) {
        return std::string(info.param.name);
    });

// Unknown options are listed once each, in the order first seen; values and plain words are
// not options, and a good parse still succeeds.
TEST(CommandLine, UnknownOptionsAreListedOnceEach) {
    // The first "-q" follows -d and is taken as its value; the second is an unknown option, and
    // its "7" a plain word. The repeated "-x" must not be listed twice. "--" doesn't end the
    // options, since -b, -p and -f after it are still needed for success.
    std::vector<std::string> storage = {"vexo_alsa", "-x", "-d", "-q",    "-q",  "7",   "-x",
                                        "-vv",       "--", "-",  "-b",    "1",   "-p",  "1",
                                        "--help",    "-f", "1",  "hello", "-d0", "hw:1"};
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    backend_config st{};
    int verbose = 0;
    command_line_report report;
    ASSERT_EQ(
        parse_command_line(static_cast<int>(storage.size()), argv.data(), &st, &verbose, &report),
        0);
    EXPECT_STREQ(st.playback_device, "-q");  // a value, not an option
    // Zero means that no value was refused; ignored options alone don't set it.
    EXPECT_EQ(report.bad_option, 0);
    // Whole arguments are listed, not letters: "-d0" appears as given, and its "hw:1" counts as a
    // plain word. A bare "-" is listed too.
    EXPECT_EQ(report.ignored,
              (std::vector<std::string>{"-x", "-q", "-vv", "--", "-", "--help", "-d0"}));
}

TEST(CommandLine, UsageNamesTheInvocation) {
    char *text = nullptr;
    size_t length = 0;
    // A POSIX stream that writes into a growing heap buffer, so the output can be checked without
    // a temporary file.
    FILE *out = open_memstream(&text, &length);
    ASSERT_NE(out, nullptr);
    command_line_usage(out, "/opt/bin/backend");
    // Must come before the comparison: text and length are brought up to date when the stream is
    // flushed or closed.
    fclose(out);
    // The name in the first line is the one passed in, not a fixed program name.
    EXPECT_EQ(std::string(text, length),
              "Usage: /opt/bin/backend [-v] -d <playback_device> [-c <capture_device>] -b "
              "<buffer_time> -p <period_count> -s <sample_size:32|24|16> -f <flags>\n"
              "Patched to mitigate against 'bass drop out'. Release 11 April 2020.\n");
    // The buffer belongs to the caller and outlives the stream, so fclose doesn't release it.
    free(text);
}

}  // namespace
