// Entry points, data words, defaults for absent callbacks and streams.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include "host.h"

using namespace tolvy_test;

namespace {

TEST(Entry, DataWordsHoldTheEntryPoints) {
  const Plugin &p = Plugin::get();
  EXPECT_EQ(*p.virt_word, p.virt);
  EXPECT_EQ(*p.in_place_word, p.in_place);
}

// Code at its own addresses: the in-place entry gives what the virtual one
// gives for the same bytes, with the range as buffer and no newlines.
TEST(Entry, InPlaceMatchesVirtual) {
  std::vector<unsigned char> code = words({kSave, kCall, kNop, kNop, 0x0260000b, kNop});
  uintptr_t at = reinterpret_cast<uintptr_t>(code.data());
  Recorder virt, in_place;
  uintptr_t a = Plugin::get().virt(at, at + code.size(), code.data(), code.size(),
                                   Recorder::event_callback, &virt, Recorder::print_callback,
                                   &virt, "", 0);
  uintptr_t b = (*Plugin::get().in_place_word)(at, at + code.size(), Recorder::event_callback,
                                               &in_place, Recorder::print_callback, &in_place, "");
  EXPECT_EQ(a, at + code.size());
  EXPECT_EQ(a, b);
  EXPECT_EQ(virt.text, in_place.text);
  ASSERT_EQ(virt.events.size(), in_place.events.size());
  for (size_t i = 0; i < virt.events.size(); ++i) {
    EXPECT_EQ(virt.events[i].text, in_place.events[i].text);
    EXPECT_EQ(virt.events[i].arg, in_place.events[i].arg);
  }
}

// Callbacks that record what reaches them, whatever the stream (null
// included, which a Recorder cannot take).
struct Seen {
  std::vector<void *> event_streams, print_streams;
  Texts events;
  std::string text;
} seen;

void *seen_event(void *stream, const char *event, void *) {
  seen.event_streams.push_back(stream);
  seen.events.push_back(event);
  return nullptr;
}

int seen_print(void *stream, const char *format, ...) {
  seen.print_streams.push_back(stream);
  char text[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  seen.text += text;
  return n;
}

enum class Printer { none, fprintf, host };  // the print callback
enum class Target { none, file, host };      // the print stream: a FILE, or the host's object
enum class Lands { standard_output, file, host };

struct DefaultsCase {
  const char *what;
  Printer print;
  Target stream;
  bool events;  // an event callback (with a null stream), or none at all
  Lands lands;
};

// Where the text lands for each print callback and print stream: fprintf
// itself, given or by default, writes to the print stream, and to standard
// output when there is none; the host's callback gets the host's stream,
// null included. Events go to the event callback with its null stream, or
// nowhere.
const DefaultsCase kDefaults[] = {
    {"nothing but the range and the buffer", Printer::none, Target::none, false,
     Lands::standard_output},
    {"no print callback, no print stream", Printer::none, Target::none, true,
     Lands::standard_output},
    {"no print callback, a FILE", Printer::none, Target::file, true, Lands::file},
    {"fprintf, no print stream", Printer::fprintf, Target::none, false, Lands::standard_output},
    {"fprintf, a FILE", Printer::fprintf, Target::file, false, Lands::file},
    {"the host's callback, no print stream", Printer::host, Target::none, true, Lands::host},
    {"the host's callback and stream", Printer::host, Target::host, true, Lands::host},
};

// A call and a nop, with "help" and newlines. The event callback answers
// null to "addr/", so the library prints the address.
uintptr_t run_defaults_case(const DefaultsCase &c, const GuardedBuffer &buf, FILE *file,
                            void *host_stream) {
  const print_callback_fn prints[] = {nullptr, reinterpret_cast<print_callback_fn>(&fprintf),
                                      seen_print};
  void *const streams[] = {nullptr, file, host_stream};
  return Plugin::get().virt(
      kStart, kStart + 8, buf.data(), buf.size(), c.events ? seen_event : nullptr, nullptr,
      prints[static_cast<int>(c.print)], streams[static_cast<int>(c.stream)], "help", 1);
}

TEST(Entry, WhereTheTextLandsForEachPrintCallbackAndStream) {
  const std::string expected = kHelp + "call  0x000000000001000c\nnop \n";
  GuardedBuffer buf(words({kCall, kNop}));
  int host_object = 0;
  for (const DefaultsCase &c : kDefaults) {
    SCOPED_TRACE(c.what);
    seen = Seen{};
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_defaults_case(c, buf, f, &host_object), kStart + 8);
    fflush(stdout);
    // The SPARC library has no usage text of its own to add to the help text.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const bool on_stdout = c.lands == Lands::standard_output;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), on_stdout ? expected : "");
    EXPECT_EQ(read_file(f), c.lands == Lands::file ? expected : "");
    fclose(f);
    EXPECT_EQ(seen.text, c.lands == Lands::host ? expected : "");
    void *host_stream = c.stream == Target::host ? &host_object : nullptr;
    for (void *stream : seen.print_streams) EXPECT_EQ(stream, host_stream);
    if (!c.events) continue;
    EXPECT_EQ(seen.events, (Texts{"insns", "mach name='%s'", "insn", "addr/",
                                  "/insn type='jsr' delay='1'", "insn", "/insn"}));
    for (void *stream : seen.event_streams) EXPECT_EQ(stream, nullptr);
  }
}

// Each call starts afresh: a failing call leaves nothing for the next one.
TEST(Entry, CallsAreIndependent) {
  GuardedBuffer good(words({kSave, kNop}));
  std::vector<unsigned char> short_bytes = {0x01, 0x00};
  GuardedBuffer bad(short_bytes);
  Recorder first, failing, again;
  first.run(kStart, kStart + 8, good.data(), good.size(), nullptr, 1);
  EXPECT_EQ(failing.run(kStart, kStart + 8, bad.data(), bad.size(), "mach=sparc:v8plus", 1),
            kStart);
  again.run(kStart, kStart + 8, good.data(), good.size(), nullptr, 1);
  EXPECT_EQ(first.text, again.text);
  EXPECT_EQ(first.event_texts(), again.event_texts());
  EXPECT_EQ(again.events[1].name, "sparc:v9b");
}

}  // namespace
