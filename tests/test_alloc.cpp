// Heap use while the plug-in runs. heap_count.c defines the allocator's
// entry points for the whole process, so every heap call (the plug-in's and
// the opcodes library's included, which bind to them at load time) passes
// through its counter. Everything the calls write to while counting is in
// place beforehand: the callbacks write into fixed storage, and every stdio
// stream a call prints to (standard output included) has already been
// written to, so its buffer exists. All that is counted comes from the
// plug-in.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heap_count.h"
#include "host.h"

using namespace tolvy_test;

namespace {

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

// Where a call's events go: to the sink's callback, as tags to the tag
// stream (a stream but no callback), or nowhere (neither).
enum class Events { sink, tags, dropped };

// Where a call's text goes: to the sink's callback, or through the
// plug-in's default, fprintf, to standard output (neither callback nor
// stream), to the text stream or to the tag stream (a stream but no
// callback); or to standard output with fprintf itself as the callback and
// no stream.
enum class Text { sink, to_stdout, to_file, to_tags, fprintf_given };

struct Case {
  const char *what;
  const GuardedBuffer *buf;
  const char *options;
  Events events;
  Text text;
  int newline;
  bool in_place;  // decode_instructions, with the buffer at its own address
};

// The streams the calls write to: the tag stream, the text stream, and the
// file that stands in for standard output while a call runs.
struct Streams {
  FILE *tags;
  FILE *text;
  FILE *capture;
};

// Bytes written to f so far; flushing allocates nothing.
long file_size(FILE *f) {
  fflush(f);
  struct stat st;
  return fstat(fileno(f), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Points standard output at `file` while it lives, so that what the
// plug-in prints there stays out of the test's output. Only system calls:
// no heap calls.
class StdoutTo {
 public:
  explicit StdoutTo(FILE *file) {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
  }
  ~StdoutTo() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutTo(const StdoutTo &) = delete;
  StdoutTo &operator=(const StdoutTo &) = delete;

 private:
  int saved_;
};

struct Counted {
  long heap_calls;
  uintptr_t result;
  int events;
  long tag_bytes;   // written to the tag stream
  long text_bytes;  // that reached the case's text destination
};

// Where the case's text lands, in bytes so far.
long text_so_far(const Case &c, const Streams &io, const Sink &sink) {
  switch (c.text) {
    case Text::sink: return static_cast<long>(sink.length);
    case Text::to_file: return file_size(io.text);
    case Text::to_tags: return file_size(io.tags);
    case Text::to_stdout:
    case Text::fprintf_given: break;
  }
  return file_size(io.capture);
}

// The callbacks and streams the case's host passes.
struct HostArgs {
  event_callback_fn event;
  void *event_stream;
  print_callback_fn print;
  void *print_stream;
};

HostArgs host_args(const Case &c, const Streams &io, Sink *sink) {
  HostArgs a = {nullptr, nullptr, nullptr, nullptr};
  switch (c.events) {
    case Events::sink: a = {sink_event, sink, nullptr, nullptr}; break;
    case Events::tags: a.event_stream = io.tags; break;
    case Events::dropped: break;
  }
  switch (c.text) {
    case Text::sink:
      a.print = sink_print;
      a.print_stream = sink;
      break;
    case Text::to_file: a.print_stream = io.text; break;
    case Text::to_tags: a.print_stream = io.tags; break;
    case Text::fprintf_given: a.print = reinterpret_cast<print_callback_fn>(&fprintf); break;
    case Text::to_stdout: break;
  }
  return a;
}

// One call of the case, its heap calls counted around the call alone.
Counted counted_call(const Case &c, const Streams &io) {
  static Sink sink;
  sink.length = 0;
  sink.events = 0;
  sink.text[0] = '\0';
  const HostArgs a = host_args(c, io, &sink);
  const uintptr_t start = c.in_place ? reinterpret_cast<uintptr_t>(c.buf->data()) : kStart;
  const uintptr_t end = start + 24;
  const long tags_before = file_size(io.tags);
  const long text_before = text_so_far(c, io, sink);

  uintptr_t result;
  unsigned long before, after;
  {
    StdoutTo redirect(io.capture);
    before = heap_call_count();
    result = c.in_place ? Plugin::get().in_place(start, end, a.event, a.event_stream, a.print,
                                                 a.print_stream, c.options)
                        : Plugin::get().virt(start, end, c.buf->data(), c.buf->size(), a.event,
                                             a.event_stream, a.print, a.print_stream, c.options,
                                             c.newline);
    after = heap_call_count();
  }
  return Counted{static_cast<long>(after - before), result, sink.events,
                 file_size(io.tags) - tags_before, text_so_far(c, io, sink) - text_before};
}

// Code with calls (addresses printed), a sethi/or pair (annotation and a
// closing text with attributes) and VIS instructions.
std::vector<unsigned char> code() {
  return words({0x9de3bf50, 0x40000003, 0x01000000, 0x03048d15, 0x8210602a, 0x81b00320});
}

// A temporary file that has been written to, so that its buffer exists.
FILE *written_tmpfile(const char *text) {
  FILE *f = tmpfile();
  if (f != nullptr) fputs(text, f);
  return f;
}

// The calls' streams, each written to once so that its buffer exists
// before any heap call is counted: the first write to a FILE may allocate it.
Streams open_streams() {
  Streams io = {written_tmpfile("tag stream buffer in place"),
                written_tmpfile("text stream buffer in place"), tmpfile()};
  if (io.capture != nullptr) {
    StdoutTo redirect(io.capture);
    fputs("standard output's buffer in place\n", stdout);
  }
  return io;
}

// Every way a host can call, on the code (buf) or on a buffer that ends
// inside an instruction (short_buf). Events: callback, tag writer, dropped;
// text: callback, or fprintf by default to standard output, a print stream
// or the tag stream, or fprintf given with no stream; newline on and off;
// and both entry points.
std::vector<Case> host_cases(const GuardedBuffer &buf, const GuardedBuffer &short_buf) {
  using E = Events;
  using T = Text;
  return {
      // what, buffer, options, events, text, newline, in place
      {"built-in machine", &buf, nullptr, E::sink, T::sink, 1, false},
      {"no newline", &buf, nullptr, E::sink, T::sink, 0, false},
      {"options passed on", &buf, "mach=sparc:v9b,foo,tolvy-bar,%s%n", E::sink, T::sink, 1, false},
      {"help text", &buf, "help", E::sink, T::sink, 1, false},
      {"refused read", &short_buf, "", E::sink, T::sink, 1, false},
      {"machine without a decoder", &buf, "mach=no-such", E::sink, T::sink, 1, false},
      {"null event sink", &buf, nullptr, E::dropped, T::sink, 1, false},
      {"tag writer", &buf, nullptr, E::tags, T::sink, 1, false},
      {"fprintf to standard output", &buf, nullptr, E::sink, T::to_stdout, 1, false},
      {"fprintf to standard output, no newline", &buf, nullptr, E::sink, T::to_stdout, 0, false},
      {"fprintf to a print stream", &buf, nullptr, E::sink, T::to_file, 1, false},
      {"fprintf to a print stream, no newline", &buf, nullptr, E::sink, T::to_file, 0, false},
      {"fprintf given, no stream", &buf, nullptr, E::sink, T::fprintf_given, 1, false},
      {"everything defaulted", &buf, nullptr, E::dropped, T::to_stdout, 1, false},
      {"fprintf: help text", &buf, "help", E::sink, T::to_stdout, 1, false},
      {"fprintf: refused read", &short_buf, "", E::sink, T::to_file, 1, false},
      {"fprintf: machine without a decoder", &buf, "mach=no-such", E::dropped, T::to_stdout, 1,
       false},
      {"tag writer, fprintf to standard output", &buf, nullptr, E::tags, T::to_stdout, 1, false},
      {"tag writer and fprintf on one stream", &buf, nullptr, E::tags, T::to_tags, 1, false},
      {"tag writer and fprintf on one stream, no newline", &buf, nullptr, E::tags, T::to_tags, 0,
       false},
      {"tag writer, fprintf: refused read", &short_buf, "", E::tags, T::to_tags, 1, false},
      {"in place, everything defaulted", &buf, nullptr, E::dropped, T::to_stdout, 0, true},
      {"in place, tag writer and fprintf on one stream", &buf, nullptr, E::tags, T::to_tags, 0,
       true},
  };
}

// The first call of the process builds the library's tables (counted here,
// which shows the counter sees the library); the next call with the same
// machine allocates nothing, whatever the host passes or leaves out.
TEST(Alloc, NoHeapCallsOnceTheTablesAreBuilt) {
  Plugin::get();
  const std::vector<unsigned char> bytes = code();
  GuardedBuffer buf(bytes);
  GuardedBuffer short_buf(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 10));
  const Streams io = open_streams();
  ASSERT_TRUE(io.tags != nullptr && io.text != nullptr && io.capture != nullptr);

  const Case first_case = {"first call", &buf, nullptr, Events::sink, Text::sink, 1, false};
  Counted first = counted_call(first_case, io);
  EXPECT_EQ(first.result, kStart + 24);
  EXPECT_GT(first.heap_calls, 0);

  for (const Case &c : host_cases(buf, short_buf)) {
    SCOPED_TRACE(c.what);
    Counted got = counted_call(c, io);
    EXPECT_EQ(got.heap_calls, 0);
    EXPECT_GT(got.text_bytes, 0);  // the text reached where the host sent it
    if (c.events == Events::sink) {
      EXPECT_GT(got.events, 0);
    } else if (c.events == Events::tags) {
      EXPECT_GT(got.tag_bytes, 0);
    }
  }

  // A change of machine rebuilds the library's tables (freed and allocated
  // again); going back to the same machine twice costs nothing the second time.
  Case other = first_case;
  other.options = "mach=sparc:v8plus";
  EXPECT_GT(counted_call(other, io).heap_calls, 0);
  EXPECT_EQ(counted_call(other, io).heap_calls, 0);
  fclose(io.tags);
  fclose(io.text);
  fclose(io.capture);
}

}  // namespace
