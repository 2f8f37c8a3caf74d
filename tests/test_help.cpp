// The help text: its pieces, each its own call of the print callback, and
// where the opcodes library's own usage text goes (the print stream when the
// print callback is fprintf itself, standard error otherwise).
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "host.h"

using namespace tolvy_test;

namespace {

const print_callback_fn kFprintf = reinterpret_cast<print_callback_fn>(&fprintf);

// A "help" item: three calls of the host's print callback, with its stream
// and no further argument; this library has no usage text of its own, so
// nothing goes to standard error.
TEST(Help, HelpItemIsThreeSeparatePieces) {
  Recorder r;
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.run(kStart, kStart, nullptr, 0, "help"), kStart);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(formats(r), (Texts{kHelpHeading, kHelpMachLine, kHelpHelpLine}));
  for (const Print &p : r.prints) {
    EXPECT_EQ(p.text, p.format);
    EXPECT_EQ(p.stream, &r);
  }
}

// A complaint: the message line as three pieces, the machine text only as
// the argument of "%s", then the help text.
TEST(Help, ComplaintIsSixSeparatePieces) {
  Recorder r;
  r.run(kStart, kStart + 4, nullptr, 0, "mach=nosuch");
  EXPECT_EQ(formats(r),
            (Texts{"tolvy: ", "bad mach=%s", "\n", kHelpHeading, kHelpMachLine, kHelpHelpLine}));
  ASSERT_EQ(r.prints.size(), 6u);
  EXPECT_EQ(r.prints[1].text, "bad mach=nosuch");
  EXPECT_EQ(r.text,
            "tolvy: bad mach=nosuch\n"
            "tolvy output options:\n"
            "  mach=<arch>   select disassembly mode\n"
            "  help          print this message\n");
}

#ifdef TOLVY_NOSPARC_PLUGIN_PATH
// The usage text itself, with an opcodes library that has one (the ARC
// library of the test build tolvy_nosparc.so). "mach=nosuch" makes every
// call print the help text a second time, after its complaint, whatever
// came before in the process. It runs in a child process, so that the test
// process never calls tolvy_nosparc.so and the native-complaint tests
// (test_complaint.cpp) find its once-per-process complaint fresh.
TEST(Help, LibraryUsageTextGoesToThePrintStreamOnlyForFprintf) {
  in_child([] {
    const Plugin plugin = Plugin::load(TOLVY_NOSPARC_PLUGIN_PATH);
    const char *options = "help,mach=nosuch";

    // fprintf: on the print stream, right after each heading.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        plugin.virt(kStart, kStart + 4, nullptr, 0, nullptr, nullptr, kFprintf, f, options, 0),
        kStart);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string on_stream = read_file(f);
    fclose(f);
    size_t heading = on_stream.find(kHelpHeading);
    size_t mach_line = on_stream.find(kHelpMachLine);
    ASSERT_NE(heading, std::string::npos);
    ASSERT_NE(mach_line, std::string::npos);
    const size_t usage_at = heading + sizeof kHelpHeading - 1;
    const std::string usage = on_stream.substr(usage_at, mach_line - usage_at);
    EXPECT_NE(usage.find("ARC"), std::string::npos) << usage;
    const std::string help = kHelpHeading + usage + kHelpMachLine + kHelpHelpLine;
    EXPECT_EQ(on_stream, help + "tolvy: bad mach=nosuch\n" + help);

    // Any other callback: the host gets the plug-in's pieces alone, and the
    // usage text goes to standard error, once for each help text.
    Recorder r;
    testing::internal::CaptureStderr();
    plugin.virt(kStart, kStart + 4, nullptr, 0, Recorder::event_callback, &r,
                Recorder::print_callback, &r, options, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), usage + usage);
    EXPECT_EQ(r.text, kHelp + "tolvy: bad mach=nosuch\n" + kHelp);
  });
}
#endif

}  // namespace
