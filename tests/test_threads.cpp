// Calls from many threads at once, and calls made from inside a callback.
// The opcodes library rebuilds process-wide tables whenever the machine
// changes, so calls that alternate machines are the ones that would collide.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

using namespace tolvy_test;

namespace {

// Code whose text depends on the machine: VIS instructions that are
// "bmask", "fpadd16s" on sparc:v9b and "impdep1" on v8plus, plus branches
// and calls (addresses, "addr/" events) and a sethi/or pair (annotation).
const std::vector<unsigned char> &mixed_code() {
  static const std::vector<unsigned char> code =
      words({0x9de3bf50, 0x40000003, 0x01000000, 0x03048d15, 0x8210602a, 0x81b00320,
             0x91b20a24, 0x93b0c8c2, 0xc25fa7ef, 0x10800004, 0x81c7e008, 0x81e80000,
             0x83b00380, 0x9fc04000, 0x85b00aa4, 0x9bb20b44, 0xc2586008, 0x22c80004,
             0x8143e00f, 0x81b01020});
  return code;
}

// One way to call the plug-in, and everything a call of it delivers.
struct Call {
  const char *options;
  size_t bytes;  // how much of mixed_code() the buffer holds
  int newline;
};

struct Outcome {
  uintptr_t result = 0;
  std::string text;
  std::vector<std::string> events;  // text, argument and name of each event
};

std::string describe(const Event &e) {
  char arg[32];
  snprintf(arg, sizeof arg, " [%llx]", static_cast<unsigned long long>(e.arg));
  return e.text + arg + e.name;
}

Outcome outcome_of(const Recorder &r, uintptr_t result) {
  Outcome o;
  o.result = result;
  o.text = r.text;
  for (const Event &e : r.events) o.events.push_back(describe(e));
  return o;
}

bool operator==(const Outcome &a, const Outcome &b) {
  return a.result == b.result && a.text == b.text && a.events == b.events;
}

Outcome run(const Call &c, const GuardedBuffer &buf) {
  Recorder r;
  uintptr_t result =
      r.run(kStart, kStart + mixed_code().size(), buf.data(), buf.size(), c.options, c.newline);
  return outcome_of(r, result);
}

const std::vector<Call> &calls() {
  static const std::vector<Call> list = {
      {"mach=sparc:v9b", 80, 1},
      {"mach=sparc:v8plus", 80, 0},
      {nullptr, 80, 0},  // the built-in machine, no options
      {"mach=sparc:v9", 80, 1},
      {"mach=sparc", 80, 0},
      {"mach=sparc:v8plus,help", 80, 0},
      {"mach=sparc:v9b", 30, 0},  // fails in the eighth instruction
      {"mach=no-such-machine", 80, 0},  // the complaint; nothing decoded
      {"mach=sparc:v9a", 80, 1},
  };
  return list;
}

// 8 threads, each making a few hundred calls that cycle through the machines;
// every call must deliver exactly what the same call delivers on one thread.
TEST(Threads, ConcurrentCallsMatchSingleThreadedReference) {
  const std::vector<Call> &list = calls();
  std::vector<std::unique_ptr<GuardedBuffer>> buffers;
  std::vector<Outcome> reference;
  for (const Call &c : list) {
    buffers.emplace_back(new GuardedBuffer(
        std::vector<unsigned char>(mixed_code().begin(), mixed_code().begin() + c.bytes)));
    reference.push_back(run(c, *buffers.back()));
  }
  // The machines really do decode this code differently.
  ASSERT_NE(reference[0].text, reference[1].text);
  ASSERT_NE(reference[1].text.find("impdep1"), std::string::npos);

  const int kThreads = 8, kCalls = 300;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::string> first_mismatch(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        size_t k = static_cast<size_t>(t + i) % list.size();
        Outcome got = run(list[k], *buffers[k]);
        if (got == reference[k]) continue;
        if (mismatches[t]++ == 0)
          first_mismatch[t] = std::string(list[k].options ? list[k].options : "(none)") +
                              ": got\n" + got.text + "\nexpected\n" + reference[k].text;
      }
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(mismatches[t], 0) << "thread " << t << ", first: " << first_mismatch[t];
}

// A host callback that calls the plug-in again on the same thread, with
// another machine, while the library is in the middle of printing an
// instruction: the inner call rebuilds the library's tables under the outer
// one. Both calls must deliver what they deliver on their own.
struct Nesting {
  Recorder outer;
  Outcome inner;
  const char *trigger_text = nullptr;   // nest on the print of this text...
  const char *trigger_event = nullptr;  // ...or on this event
  bool nested = false;
  const GuardedBuffer *inner_buffer = nullptr;
  const char *inner_options = nullptr;

  void nest() {
    if (nested) return;
    nested = true;
    inner = run(Call{inner_options, inner_buffer->size(), 0}, *inner_buffer);
  }

  static int print(void *stream, const char *format, ...) {
    Nesting *n = static_cast<Nesting *>(stream);
    char text[512];
    va_list args;
    va_start(args, format);
    int len = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    n->outer.prints.push_back(Print{format, text, stream});
    n->outer.text += text;
    if (n->trigger_text != nullptr && strcmp(text, n->trigger_text) == 0) n->nest();
    return len;
  }

  static void *event(void *stream, const char *text, void *arg) {
    Nesting *n = static_cast<Nesting *>(stream);
    void *result = Recorder::event_callback(&n->outer, text, arg);
    if (n->trigger_event != nullptr && strcmp(text, n->trigger_event) == 0) n->nest();
    return result;
  }
};

TEST(Threads, NestedCallWithAnotherMachineFromInsideTheLibrary) {
  GuardedBuffer code(mixed_code());
  Outcome outer_alone = run(Call{"mach=sparc:v9b", mixed_code().size(), 1}, code);
  Outcome inner_alone = run(Call{"mach=sparc:v8plus", mixed_code().size(), 0}, code);

  struct Point {
    const char *text;
    const char *event;
  };
  // Inside the print of a mnemonic whose operands are still to come, and
  // inside the address hook of a call instruction.
  for (Point p : {Point{"bmask", nullptr}, Point{"fpsub16s", nullptr}, Point{nullptr, "addr/"}}) {
    SCOPED_TRACE(p.text ? p.text : p.event);
    Nesting n;
    n.trigger_text = p.text;
    n.trigger_event = p.event;
    n.inner_buffer = &code;
    n.inner_options = "mach=sparc:v8plus";
    uintptr_t result =
        Plugin::get().virt(kStart, kStart + mixed_code().size(), code.data(), code.size(),
                           Nesting::event, &n, Nesting::print, &n, "mach=sparc:v9b", 1);
    ASSERT_TRUE(n.nested);
    EXPECT_TRUE(outcome_of(n.outer, result) == outer_alone) << n.outer.text;
    EXPECT_TRUE(n.inner == inner_alone) << n.inner.text;
  }
}

}  // namespace
