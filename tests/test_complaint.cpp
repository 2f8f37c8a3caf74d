// The warm-up call at address 0, and the complaints about a machine without
// a decoder: "bad mach=%s" for a "mach=" machine on every call, and the
// native complaint at most once per process, which the SPARC library never
// gives cause for; those tests use the test build tolvy_nosparc.so, each in
// a child process of its own.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "host.h"

using namespace tolvy_test;

namespace {

const Texts kFailedEvents = {"insns", "mach name='%s'", "/insns"};

// A call with no decoder: it prints only before its first event, decodes
// nothing (the buffer lies on guard pages, so a read would crash), emits the
// opening events and "/insns" with the start address, and returns it.
void expect_failed_call(const Recorder &r, uintptr_t stop) {
  EXPECT_EQ(stop, kStart);
  EXPECT_EQ(r.event_texts(), kFailedEvents);
  if (r.events.size() != 3) return;
  EXPECT_EQ(r.events[0].arg, kStart);
  EXPECT_EQ(r.events[1].name, "unknown");
  EXPECT_EQ(r.events[2].arg, kStart);
  EXPECT_EQ(r.events[0].text_pos, r.text.size());
}

uintptr_t run_with(const Plugin &p, Recorder &r, const GuardedBuffer &buf, const char *options) {
  return p.virt(kStart, kStart + buf.size(), buf.data(), buf.size(), Recorder::event_callback, &r,
                Recorder::print_callback, &r, options, 0);
}

// Every call with an unknown "mach=" machine complains again.
TEST(Complaint, BadMachOnEveryCall) {
  GuardedBuffer buf(words({kNop, kNop}));
  for (int call = 0; call < 3; ++call) {
    Recorder r;
    expect_failed_call(r, run_with(Plugin::get(), r, buf, "mach=nosuch"));
    EXPECT_EQ(r.text, std::string("tolvy: bad mach=nosuch\n") + kHelp) << call;
  }
}

// The machine text only fills the "%s": a per-cent sign in it arrives as
// text, and a long name is shown as the 63 characters the option keeps.
TEST(Complaint, MachineTextIsAnArgumentAndIsCut) {
  const std::string long_name = std::string(63, 'm') + "0123456";
  struct {
    std::string options;
    std::string message;
  } cases[] = {
      {"mach=100%sure%n%s", "bad mach=100%sure%n%s"},
      {"mach=" + long_name, "bad mach=" + std::string(63, 'm')},
  };
  GuardedBuffer buf(words({kNop}));
  for (const auto &c : cases) {
    Recorder r;
    expect_failed_call(r, run_with(Plugin::get(), r, buf, c.options.c_str()));
    ASSERT_GE(r.prints.size(), 2u);
    EXPECT_EQ(r.prints[1].format, "bad mach=%s");
    EXPECT_EQ(r.prints[1].text, c.message);
  }
}

// "help" with a machine that has no decoder, in either order: the bare help
// text from the options step first, then the complaint and its help text.
TEST(Complaint, HelpAndBadMachPrintHelpTwice) {
  GuardedBuffer buf(words({kNop}));
  for (const char *options : {"help,mach=nosuch", "mach=nosuch,help"}) {
    Recorder r;
    expect_failed_call(r, run_with(Plugin::get(), r, buf, options));
    EXPECT_EQ(r.text, std::string(kHelp) + "tolvy: bad mach=nosuch\n" + kHelp) << options;
    EXPECT_EQ(r.prints.size(), 9u) << options;
  }
}

// The warm-up call decodes zero bytes at address 0 and prints nowhere: the
// host's callbacks see nothing of it, whether or not the buffer covers
// address 0, and the decoding that follows is the usual one.
TEST(WarmUp, NothingOfItReachesTheHost) {
  GuardedBuffer at_s(words({kCall, kNop}));
  Recorder r;
  EXPECT_EQ(r.run(kStart, kStart + 8, at_s.data(), at_s.size()), kStart + 8);
  // No out-of-bounds report for address 0, no "addr/" before "insns".
  EXPECT_EQ(r.text, "call  0x000000000001000cnop ");
  EXPECT_EQ(r.event_texts(),
            (Texts{"insns", "mach name='%s'", "insn", "addr/", "/insn type='jsr' delay='1'", "insn",
                   "/insn"}));

  // A buffer at address 0 holding a call: had the warm-up read the host's
  // bytes, its call would have offered an address before "insns".
  GuardedBuffer at_zero(words({kCall}));
  Recorder z;
  EXPECT_EQ(z.run(0, 4, at_zero.data(), at_zero.size()), 4u);
  EXPECT_EQ(z.event_texts(),
            (Texts{"insns", "mach name='%s'", "insn", "addr/", "/insn type='jsr' delay='1'"}));
  EXPECT_EQ(z.text, "call  0x000000000000000c");
}

#ifdef TOLVY_NOSPARC_PLUGIN_PATH
// tolvy_nosparc.so is linked with an opcodes library without SPARC, so the
// built-in machine "sparc:v9b" is unknown to it. Its flag `complained` lives
// as long as the process (the plug-in stays loaded) and is set by any
// complaint: each of these tests runs in a child process of its own, and
// the test process itself never calls tolvy_nosparc.so (test_help.cpp's
// test of it runs in a child too), so every child starts with the flag
// fresh, whatever ran before it and however the binary is run.
class NativeComplaint : public testing::Test {
 protected:
  // One call; the library's usage text, which goes to standard error for
  // a callback other than fprintf, is kept out of the test's output.
  static Recorder call(const char *options) {
    const Plugin plugin = Plugin::load(TOLVY_NOSPARC_PLUGIN_PATH);
    GuardedBuffer buf(words({kNop, kNop}));
    Recorder r;
    testing::internal::CaptureStderr();
    uintptr_t stop = run_with(plugin, r, buf, options);
    testing::internal::GetCapturedStderr();
    expect_failed_call(r, stop);
    return r;
  }
};

const std::string kNativeText =
    std::string("tolvy: bad native mach=sparc:v9b; please port tolvy to this platform\n") + kHelp;

TEST_F(NativeComplaint, OnlyOncePerProcess) {
  in_child([] {
    Recorder first = call(nullptr);
    EXPECT_EQ(formats(first),
              (Texts{"tolvy: ", "bad native mach=%s; please port tolvy to this platform", "\n",
                     "tolvy output options:\n", "  mach=<arch>   select disassembly mode\n",
                     "  help          print this message\n"}));
    EXPECT_EQ(first.text, kNativeText);
    // Later calls on the built-in machine print nothing, "mach=" alone
    // included, yet still emit their events and return the start address.
    for (const char *options : {static_cast<const char *>(nullptr), "mach=", ""}) {
      Recorder again = call(options);
      EXPECT_EQ(again.text, "") << (options != nullptr ? options : "(null)");
    }
  });
}

TEST_F(NativeComplaint, NeverAfterABadMachComplaint) {
  in_child([] {
    // This library knows no SPARC machine at all.
    Recorder bad = call("mach=sparc:v9b");
    EXPECT_EQ(bad.text, std::string("tolvy: bad mach=sparc:v9b\n") + kHelp);
    Recorder native = call(nullptr);
    EXPECT_EQ(native.text, "");
  });
}

TEST_F(NativeComplaint, BadMachStillComplainsAfterIt) {
  in_child([] {
    EXPECT_EQ(call(nullptr).text, kNativeText);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(call("mach=nosuch").text, std::string("tolvy: bad mach=nosuch\n") + kHelp);
    EXPECT_EQ(call(nullptr).text, "");
  });
}
#endif

}  // namespace
