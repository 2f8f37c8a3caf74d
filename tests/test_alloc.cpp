// Heap use while the plug-in runs. heap_count.c defines the allocator's
// entry points for the whole process, so every heap call (the plug-in's and
// the opcodes library's included, which bind to them at load time) passes
// through its counter. The callbacks used while counting write into fixed
// storage, so that all that is counted comes from the plug-in.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "heap_count.h"
#include "host.h"

using namespace tolvy_test;

namespace {

const uintptr_t S = 0x10000;

// Callbacks that allocate nothing: text and events go to fixed buffers.
struct Sink {
  char text[8192];
  size_t length;
  int events;
};

int sink_print(void *stream, const char *format, ...) {
  Sink *s = static_cast<Sink *>(stream);
  va_list args;
  va_start(args, format);
  int n = vsnprintf(s->text + s->length, sizeof s->text - s->length, format, args);
  va_end(args);
  if (n > 0) s->length += static_cast<size_t>(n) < sizeof s->text - s->length
                              ? static_cast<size_t>(n)
                              : sizeof s->text - s->length - 1;
  return n;
}

void *sink_event(void *stream, const char *, void *) {
  ++static_cast<Sink *>(stream)->events;
  return nullptr;
}

struct Counted {
  long heap_calls;
  uintptr_t result;
  int events;
};

// One call with the sink on both sides, or with the event writer on `xml`.
Counted counted_call(const GuardedBuffer &buf, const char *options, FILE *xml = nullptr) {
  static Sink sink;
  sink.length = 0;
  sink.events = 0;
  sink.text[0] = '\0';
  unsigned long before = heap_call_count();
  uintptr_t result = Plugin::get().virt(S, S + 24, buf.data(), buf.size(),
                                        xml ? nullptr : sink_event, xml ? static_cast<void *>(xml) : &sink,
                                        sink_print, &sink, options, 1);
  long heap_calls = static_cast<long>(heap_call_count() - before);
  return Counted{heap_calls, result, sink.events};
}

// Code with calls (addresses printed), a sethi/or pair (annotation and a
// closing text with attributes) and VIS instructions.
std::vector<unsigned char> code() {
  return words({0x9de3bf50, 0x40000003, 0x01000000, 0x03048d15, 0x8210602a, 0x81b00320});
}

// The first call of the process builds the library's tables (counted here,
// which shows the counter sees the library); the next call with the same
// machine allocates nothing, whatever it does.
TEST(Alloc, NoHeapCallsOnceTheTablesAreBuilt) {
  Plugin::get();
  const std::vector<unsigned char> bytes = code();
  GuardedBuffer buf(bytes);
  GuardedBuffer short_buf(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 10));
  FILE *xml = tmpfile();
  ASSERT_NE(xml, nullptr);
  fputs("stream buffer in place", xml);

  Counted first = counted_call(buf, nullptr);
  EXPECT_EQ(first.result, S + 24);
  EXPECT_GT(first.heap_calls, 0);

  struct Case {
    const char *what;
    const GuardedBuffer *buf;
    const char *options;
    FILE *xml;
  };
  const Case cases[] = {
      {"built-in machine", &buf, nullptr, nullptr},
      {"options passed on", &buf, "mach=sparc:v9b,foo,tolvy-bar,%s%n", nullptr},
      {"help text", &buf, "help", nullptr},
      {"refused read", &short_buf, "", nullptr},
      {"machine without a decoder", &buf, "mach=no-such", nullptr},
      {"event writer", &buf, nullptr, xml},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    long written = ftell(xml);
    Counted got = counted_call(*c.buf, c.options, c.xml);
    EXPECT_EQ(got.heap_calls, 0);
    if (c.xml != nullptr)
      EXPECT_GT(ftell(xml), written);  // the tags went to the stream
    else
      EXPECT_GT(got.events, 0);
  }

  // A change of machine rebuilds the library's tables (freed and allocated
  // again); going back to the same machine twice costs nothing the second time.
  Counted other = counted_call(buf, "mach=sparc:v8plus");
  EXPECT_GT(other.heap_calls, 0);
  EXPECT_EQ(counted_call(buf, "mach=sparc:v8plus").heap_calls, 0);
  fclose(xml);
}

}  // namespace
