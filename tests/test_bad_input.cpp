// Hostile or careless input from a host: odd buffers and ranges, addresses
// at the top of the address space, huge and strange options strings,
// callbacks and streams that fail. Every buffer lies against a guard page
// (those at the top of the address space against each side in turn), so a
// read outside it crashes the test instead of passing unnoticed.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "host.h"

using namespace tolvy_test;

namespace {

// The events of a call that stopped at a refused read of `at`.
void expect_failed_at(const Recorder &r, uintptr_t at) {
  ASSERT_GE(r.events.size(), 4u);
  EXPECT_EQ(r.events[r.events.size() - 2].text, "insn");
  EXPECT_EQ(r.events[r.events.size() - 2].arg, at);
  EXPECT_EQ(r.events.back().text, "/insns");
  EXPECT_EQ(r.events.back().arg, at);
  EXPECT_NE(r.text.find(out_of_bounds(at)), std::string::npos) << r.text;
}

size_t count_prints(const Recorder &r, const char *format) {
  size_t n = 0;
  for (const Print &p : r.prints) n += p.format == format;
  return n;
}

TEST(BadInput, NullBufferWithLengthZero) {
  Recorder r;
  EXPECT_EQ(r.run(kStart, kStart + 8, nullptr, 0), kStart);
  EXPECT_EQ(r.event_texts(), (Texts{"insns", "mach name='%s'", "insn", "/insns"}));
  EXPECT_EQ(r.text, out_of_bounds(kStart));

  Recorder empty;
  EXPECT_EQ(empty.run(kStart, kStart, nullptr, 0), kStart);
  EXPECT_EQ(empty.event_texts(), (Texts{"insns", "mach name='%s'"}));
  EXPECT_EQ(empty.text, "");

  // In place, over an empty range at address 0.
  Recorder in_place;
  EXPECT_EQ(Plugin::get().in_place(0, 0, Recorder::event_callback, &in_place,
                                   Recorder::print_callback, &in_place, nullptr),
            0u);
  EXPECT_EQ(in_place.events.size(), 2u);
}

// Start above end is an empty range, also in place, where the length
// computed from the range wraps around: nothing is read.
TEST(BadInput, StartAboveEnd) {
  GuardedBuffer buf(words({kSave, kNop}));
  Recorder r;
  EXPECT_EQ(r.run(kStart + 8, kStart, buf.data(), buf.size()), kStart + 8);
  EXPECT_EQ(r.event_texts(), (Texts{"insns", "mach name='%s'"}));
  EXPECT_EQ(r.text, "");

  uintptr_t at = reinterpret_cast<uintptr_t>(buf.data());
  Recorder in_place;
  EXPECT_EQ(Plugin::get().in_place(at + 8, at, Recorder::event_callback, &in_place,
                                   Recorder::print_callback, &in_place, nullptr),
            at + 8);
  EXPECT_EQ(in_place.events.size(), 2u);
  EXPECT_EQ(in_place.text, "");
}

// Buffers at the very top of the 64-bit address space. A bounds test that
// adds the read's length to its address would wrap past zero and serve bytes
// beyond the buffer (the guard page would then fault).
struct TopCase {
  const char *what;
  uintptr_t start, end;
  size_t bytes;  // buffer: this many bytes of two nops
  uintptr_t result;
  size_t decoded;
  bool fails;  // stops with a refused read at `result`
};

void expect_top_case(const TopCase &c, Guard guard) {
  std::vector<unsigned char> bytes = words({kNop, kNop});
  bytes.resize(c.bytes);
  GuardedBuffer buf(bytes, guard);
  Recorder r;
  EXPECT_EQ(r.run(c.start, c.end, buf.data(), buf.size()), c.result);
  EXPECT_EQ(r.instructions().size(), c.decoded);
  if (c.fails) {
    expect_failed_at(r, c.result);
  } else {
    EXPECT_NE(r.events.back().text, "/insns");
    EXPECT_EQ(r.text.find("out of bounds"), std::string::npos) << r.text;
    if (c.decoded != 0) EXPECT_EQ(r.events.back().arg, c.result);  // the closing event
  }
}

TEST(BadInput, AddressesAtTheTopOfTheAddressSpace) {
  const TopCase cases[] = {
      {"second word past the buffer's end", kTop - 7, kTop, 4, kTop - 3, 1, true},
      // The last word ends at the top: the range ends there, the address
      // wraps to zero and nothing more is read.
      {"last word ends at the top, end below it", kTop - 3, kTop, 4, 0, 1, false},
      {"buffer shorter than a word", kTop - 1, kTop, 2, kTop - 1, 0, true},
      {"whole buffer up to the top", kTop - 7, kTop, 8, 0, 2, false},
      {"start above end", kTop - 3, 0, 4, kTop - 3, 0, false},
  };
  for (Guard guard : kBothGuards) {
    for (const TopCase &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + guard_name(guard));
      expect_top_case(c, guard);
    }
  }
}

// A megabyte of options: items are still acted on after the library's
// options text has filled up, and the machine option keeps 63 characters.
TEST(BadInput, MegabyteOptionsString) {
  GuardedBuffer buf(words({0x81b00320, kCall, kNop}));  // bmask on v9b, impdep1 on v8plus
  Recorder reference;
  reference.run(kStart, kStart + 12, buf.data(), buf.size(), "mach=sparc:v8plus", 1);

  std::string many;
  while (many.size() < (1u << 20)) many += "x%n,,";
  many += "mach=sparc:v8plus,help";
  Recorder r;
  EXPECT_EQ(r.run(kStart, kStart + 12, buf.data(), buf.size(), many.c_str(), 1), kStart + 12);
  EXPECT_EQ(count_prints(r, "tolvy output options:\n"), 1u);
  EXPECT_EQ(r.events[1].name, "sparc:v8plus");
  ASSERT_EQ(r.instructions().size(), 3u);
  EXPECT_EQ(r.text.substr(r.events[0].text_pos), reference.text);

  std::string one_item(1u << 20, 'z');  // passed on, cut to fit
  Recorder passed;
  EXPECT_EQ(passed.run(kStart, kStart + 12, buf.data(), buf.size(), one_item.c_str(), 1),
            kStart + 12);
  EXPECT_EQ(passed.instructions().size(), 3u);

  std::string machine = "mach=" + std::string(1u << 20, 'A');
  Recorder bad;
  EXPECT_EQ(bad.run(kStart, kStart + 12, buf.data(), buf.size(), machine.c_str(), 1), kStart);
  EXPECT_NE(bad.text.find("tolvy: bad mach=" + std::string(63, 'A') + "\n"), std::string::npos);
  EXPECT_EQ(bad.event_texts(), (Texts{"insns", "mach name='%s'", "/insns"}));
}

// Commas, percent signs and bytes above 127 are plain characters: no item is
// ever used as a format, and only exact "help" and "mach=" items count.
TEST(BadInput, OptionItemsWithCommasPercentSignsAndHighBytes) {
  GuardedBuffer buf(words({kSave, kCall, kNop}));
  Recorder plain;
  plain.run(kStart, kStart + 12, buf.data(), buf.size(), nullptr, 1);

  const char *decoding[] = {
      ",,,,%s%s%n%n,\xff\xfe\x80,%%%,,help,\xc3\xa9%d,",
      "tolvy-%n%n%n,tolvy-\xff\xff,%p%p%p%p%p%p%p%p%p%p%p%p%p%p%p",
      "mach=sparc:v9b,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,",
  };
  for (const char *options : decoding) {
    SCOPED_TRACE(options);
    Recorder r;
    EXPECT_EQ(r.run(kStart, kStart + 12, buf.data(), buf.size(), options, 1), kStart + 12);
    EXPECT_EQ(r.events[1].name, "sparc:v9b");
    std::string text = r.text;
    size_t help_end = text.find("print this message\n");
    if (help_end != std::string::npos) text.erase(0, help_end + 19);
    EXPECT_EQ(text, plain.text);
  }

  Recorder bad;
  EXPECT_EQ(bad.run(kStart, kStart + 12, buf.data(), buf.size(), "mach=%n%s\xff\xc3\xa9", 1),
            kStart);
  ASSERT_GE(bad.prints.size(), 2u);
  EXPECT_EQ(bad.prints[1].format, "bad mach=%s");
  EXPECT_EQ(bad.prints[1].text, "bad mach=%n%s\xff\xc3\xa9");
  EXPECT_EQ(bad.events[1].name, "unknown");
}

// What a print callback returns is ignored: one that reports an error for
// every piece of text gets the same text, events and result.
int failing_print(void *stream, const char *format, ...) {
  Recorder *r = static_cast<Recorder *>(stream);
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  r->text += text;
  return -1;
}

TEST(BadInput, PrintCallbackThatReturnsErrors) {
  GuardedBuffer buf(words({kSave, kCall, kNop, kSethiG1, kOrG1}));
  std::vector<unsigned char> partial = words({kSave, kNop});
  partial.resize(6);
  GuardedBuffer short_buf(partial);
  struct Run {
    const GuardedBuffer *buf;
    const char *options;
  };
  for (Run run : {Run{&buf, "help"}, Run{&short_buf, nullptr}, Run{&buf, "mach=none"}}) {
    Recorder reference, failing;
    uintptr_t a =
        reference.run(kStart, kStart + 20, run.buf->data(), run.buf->size(), run.options, 1);
    uintptr_t b = Plugin::get().virt(kStart, kStart + 20, run.buf->data(), run.buf->size(),
                                     Recorder::event_callback, &failing, failing_print, &failing,
                                     run.options, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(reference.text, failing.text);
    EXPECT_EQ(reference.event_texts(), failing.event_texts());
  }
}

// The event writer on `events`, the text through `text`.
uintptr_t write_tags(FILE *events, const GuardedBuffer &buf, uintptr_t end, Recorder &text) {
  return Plugin::get().virt(kStart, end, buf.data(), buf.size(), nullptr, events,
                            Recorder::print_callback, &text, nullptr, 1);
}

// A call with the event writer on f, and one with fprintf printing to f:
// each gives the reference's result, and its text or its events.
void expect_writes_lost(FILE *f, const GuardedBuffer &buf, uintptr_t end, const Recorder &reference,
                        uintptr_t expected) {
  Recorder text_only;
  EXPECT_EQ(write_tags(f, buf, end, text_only), expected);
  EXPECT_EQ(text_only.text, reference.text);
  EXPECT_NE(ferror(f), 0);
  clearerr(f);

  Recorder events_only;
  EXPECT_EQ(Plugin::get().virt(kStart, end, buf.data(), buf.size(), Recorder::event_callback,
                               &events_only, nullptr, f, "help", 1),
            expected);
  EXPECT_EQ(events_only.event_texts(), reference.event_texts());
  EXPECT_NE(ferror(f), 0);
  clearerr(f);
}

// Streams whose every write fails: the event writer's tags and the default
// printer's text are lost, and nothing else changes, for a call that ends
// normally and for one that fails (whose writer has the range's closing tag
// to write as well). The stream's error indicator is left set for the host.
TEST(BadInput, StreamsWhoseWritesFail) {
  GuardedBuffer buf(words({kSave, kCall, kNop, kSethiG1, kOrG1}));
  FILE *full = fopen("/dev/full", "w");       // every write: ENOSPC
  FILE *read_only = fopen("/dev/null", "r");  // every write: EBADF
  ASSERT_NE(full, nullptr);
  ASSERT_NE(read_only, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  // The whole buffer, and a range whose last word lies outside it.
  for (uintptr_t end : {kStart + 20, kStart + 24}) {
    SCOPED_TRACE(end - kStart);
    Recorder reference;
    uintptr_t expected = reference.run(kStart, end, buf.data(), buf.size(), nullptr, 1);
    EXPECT_EQ(expected, kStart + 20);

    FILE *working = tmpfile();
    ASSERT_NE(working, nullptr);
    Recorder working_text;
    EXPECT_EQ(write_tags(working, buf, end, working_text), expected);
    EXPECT_EQ(working_text.text, reference.text);
    EXPECT_EQ(read_file(working).find("</dis:insns>") != std::string::npos, end == kStart + 24);
    fclose(working);

    for (FILE *f : {full, read_only}) expect_writes_lost(f, buf, end, reference, expected);
  }
  fclose(full);
  fclose(read_only);
}

}  // namespace
