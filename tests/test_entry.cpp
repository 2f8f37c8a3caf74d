// Entry points, data words, defaults for absent callbacks and streams.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include "host.h"

using namespace tolvy_test;

namespace {

const uintptr_t S = 0x10000;
const uint32_t kSave = 0x9de3bf50, kCall = 0x40000003, kNop = 0x01000000;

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

// Nothing given but the range and the buffer: the text goes to standard
// output through fprintf, the events nowhere, and addresses are printed.
TEST(Entry, EverythingDefaulted) {
  GuardedBuffer buf(words({kCall, kNop}));
  testing::internal::CaptureStdout();
  uintptr_t stop = Plugin::get().virt(S, S + 8, buf.data(), buf.size(), nullptr, nullptr, nullptr,
                                      nullptr, nullptr, 1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "call  0x000000000001000c\nnop \n");
  EXPECT_EQ(stop, S + 8);
}

// A print stream without a print callback: fprintf writes to that stream.
TEST(Entry, PrintStreamWithoutCallbackGetsFprintf) {
  GuardedBuffer buf(words({kSave}));
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  Recorder events;
  Plugin::get().virt(S, S + 4, buf.data(), buf.size(), Recorder::event_callback, &events, nullptr,
                     f, nullptr, 0);
  EXPECT_EQ(read_file(f), "save  %sp, -176, %sp");
  EXPECT_EQ(events.events.size(), 4u);
  fclose(f);
}

// fprintf itself with no stream would have nowhere to write: it gets
// standard output, as when the host names neither.
TEST(Entry, FprintfWithoutStreamWritesToStandardOutput) {
  GuardedBuffer buf(words({kSave}));
  testing::internal::CaptureStdout();
  Plugin::get().virt(S, S + 4, buf.data(), buf.size(), nullptr, nullptr,
                     reinterpret_cast<print_callback_fn>(&fprintf), nullptr, nullptr, 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "save  %sp, -176, %sp");
}

// Callbacks given with null streams get the null stream, nothing in its place.
std::vector<void *> seen_streams;
std::string null_stream_text;
void *stream_event(void *stream, const char *, void *) {
  seen_streams.push_back(stream);
  return nullptr;
}
int stream_print(void *stream, const char *format, ...) {
  seen_streams.push_back(stream);
  char text[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  null_stream_text += text;
  return n;
}

TEST(Entry, CallbacksWithNullStreamsReceiveNull) {
  GuardedBuffer buf(words({kCall, kNop}));
  seen_streams.clear();
  null_stream_text.clear();
  EXPECT_EQ(Plugin::get().virt(S, S + 8, buf.data(), buf.size(), stream_event, nullptr,
                               stream_print, nullptr, "help", 1),
            S + 8);
  EXPECT_GT(seen_streams.size(), 10u);
  for (void *s : seen_streams) EXPECT_EQ(s, nullptr);
  EXPECT_NE(null_stream_text.find("call  0x000000000001000c\nnop \n"), std::string::npos);
}

// Each call starts afresh: a failing call leaves nothing for the next one.
TEST(Entry, CallsAreIndependent) {
  GuardedBuffer good(words({kSave, kNop}));
  std::vector<unsigned char> short_bytes = {0x01, 0x00};
  GuardedBuffer bad(short_bytes);
  Recorder first, failing, again;
  first.run(S, S + 8, good.data(), good.size(), nullptr, 1);
  EXPECT_EQ(failing.run(S, S + 8, bad.data(), bad.size(), "mach=sparc:v8plus", 1), S);
  again.run(S, S + 8, good.data(), good.size(), nullptr, 1);
  EXPECT_EQ(first.text, again.text);
  EXPECT_EQ(first.event_texts(), again.event_texts());
  EXPECT_EQ(again.events[1].name, "sparc:v9b");
}

}  // namespace
