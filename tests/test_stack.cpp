// The stack a call needs: the plug-in's frames, the opcodes library's and
// the C library's (fprintf, the tag writer's formatting) together.
//
// Every path of a call runs on a thread of its own whose stack (an mmap'd
// region) is painted with a pattern first; what the thread overwrote, less
// what a thread that makes no call overwrites, is the call's use. The
// decoding paths run over every opcode pattern of the library's table
// (cases/machine-words.txt), for the built-in machine and for sparc:v9m8,
// so that the machine switch, which rebuilds the library's tables, is among
// them. The deepest use must stay within the figure the README states; and
// every path runs again on a thread left only that deepest use and a margin,
// with PROT_NONE pages below: a call that needed more would crash there.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"

namespace tolvy_test {
namespace {

// The most a call may use, as the README states it (SPARC's register
// windows make every frame larger there), and the margin on top of what a
// call was measured to use that the guard-page test gives it.
#if defined(__sparc__)
const size_t kCallStack = 10 * 1024;
#else
const size_t kCallStack = 6 * 1024;
#endif
const size_t kMargin = 1024;

const unsigned char kPaint = 0xa5;

// Host callbacks with small frames of their own: text formatted into a
// static buffer, events counted.
char formatted[512];
int format_text(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(formatted, sizeof formatted, format, args);
  va_end(args);
  return n;
}
unsigned long event_count;
void *count_events(void *, const char *, void *) {
  ++event_count;
  return nullptr;
}

std::vector<unsigned char> machine_words() {
  std::ifstream in(TOLVY_MACHINE_WORDS);
  std::vector<unsigned char> bytes;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || !isxdigit(static_cast<unsigned char>(line[0]))) continue;
    uint32_t w = static_cast<uint32_t>(strtoul(line.c_str(), nullptr, 16));
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<unsigned char>(w >> shift));
  }
  return bytes;
}

// One path of a call: the entry point and its arguments. The code is the
// machine words at address kStart (at its own address for
// decode_instructions); a read past `readable` bytes fails.
struct Path {
  const char *name;
  bool in_place;
  event_callback_fn event;
  bool event_stream;  // /dev/null as the event stream
  print_callback_fn print;
  const char *options;
  size_t readable;  // 0: all the code
};

FILE *dev_null;
std::vector<unsigned char> code;

void run_path(const Path &p) {
  const Plugin &plugin = Plugin::get();
  void *events = p.event_stream ? dev_null : nullptr;
  size_t readable = p.readable != 0 ? p.readable : code.size();
  for (const char *machine : {static_cast<const char *>(nullptr), "mach=sparc:v9m8"}) {
    const char *options = p.options != nullptr ? p.options : machine;
    if (p.in_place) {
      uintptr_t start = reinterpret_cast<uintptr_t>(code.data());
      plugin.in_place(start, start + code.size(), p.event, events, p.print, dev_null, options);
    } else {
      plugin.virt(kStart, kStart + code.size(), code.data(), readable, p.event, events, p.print,
                  dev_null, options, 1);
    }
  }
}

const Path kPaths[] = {
    {"text and events to callbacks", false, count_events, false, format_text, nullptr, 0},
    {"fprintf, events dropped", false, nullptr, false, nullptr, nullptr, 0},
    {"fprintf, event callback", false, count_events, false, nullptr, nullptr, 0},
    {"fprintf and the tag writer on one stream", false, nullptr, true, nullptr, nullptr, 0},
    {"text callback, tag writer", false, nullptr, true, format_text, nullptr, 0},
    {"in place, fprintf, tag writer", true, nullptr, true, nullptr, nullptr, 0},
    {"in place, callbacks", true, count_events, false, format_text, nullptr, 0},
    {"failing read, callbacks", false, count_events, false, format_text, nullptr, 4096},
    {"failing read, fprintf, tag writer", false, nullptr, true, nullptr, nullptr, 4096},
    {"help, callback", false, count_events, false, format_text, "help", 0},
    {"help, fprintf", false, nullptr, true, nullptr, "help", 0},
    {"bad mach, callback", false, count_events, false, format_text, "mach=sparc:none", 0},
    {"bad mach, fprintf", false, nullptr, true, nullptr, "mach=sparc:none", 0},
};

// A thread's stack of 1 MiB from mmap (pthread_attr_setstack, which puts
// the thread's own records at its top too).
class ThreadStack {
 public:
  static const size_t kSize = 1 << 20;
  ThreadStack() {
    map_ = static_cast<unsigned char *>(
        mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map_ == MAP_FAILED) abort();
  }
  ~ThreadStack() { munmap(map_, kSize); }

  void paint() { memset(map_, kPaint, kSize); }
  // The bytes from the top down to the deepest one not painted any more.
  size_t used() const {
    size_t untouched = 0;
    while (untouched < kSize && map_[untouched] == kPaint) ++untouched;
    return kSize - untouched;
  }
  // Leaves the thread only the top `bytes`, rounded up to a page: the
  // rest below them becomes PROT_NONE, so a thread that needs more crashes.
  void limit(size_t bytes) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t keep = (bytes + page - 1) / page * page;
    if (mprotect(map_, kSize - keep, PROT_NONE) != 0) abort();
  }
  // Runs fn(arg) on a thread on this stack and waits for it.
  void run(void *(*fn)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstack(&attr, map_, kSize) != 0 ||
        pthread_create(&thread, &attr, fn, arg) != 0)
      abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
  }

 private:
  unsigned char *map_;
};

void *run_path_thread(void *path) {
  run_path(*static_cast<const Path *>(path));
  return nullptr;
}
void *no_call_thread(void *) { return nullptr; }

// The bytes of its stack that a thread running fn overwrote.
size_t thread_use(void *(*fn)(void *), void *arg) {
  ThreadStack stack;
  stack.paint();
  stack.run(fn, arg);
  return stack.used();
}

// Each path's use, measured once for both tests, and what the thread alone
// uses.
size_t thread_alone;
std::vector<size_t> path_use;
size_t deepest;

class Stack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dev_null = fopen("/dev/null", "w");
    code = machine_words();
    thread_alone = thread_use(no_call_thread, nullptr);
    for (const Path &p : kPaths) {
      path_use.push_back(thread_use(run_path_thread, const_cast<Path *>(&p)) - thread_alone);
      deepest = std::max(deepest, path_use.back());
    }
  }
};

TEST_F(Stack, EveryPathOfACallFitsTheStatedStack) {
  ASSERT_GT(code.size(), 4096u);
  for (size_t i = 0; i < path_use.size(); ++i)
    printf("  %-42s %6zu bytes\n", kPaths[i].name, path_use[i]);
  printf("  deepest: %zu bytes (stated: at most %zu; the thread alone: %zu)\n", deepest,
         kCallStack, thread_alone);
  RecordProperty("deepest_call_stack", static_cast<int>(deepest));
#ifdef TOLVY_SANITIZED
  GTEST_SKIP() << "a sanitizer's frames are larger; the stated figure is for plain builds";
#endif
  EXPECT_LE(deepest, kCallStack);
}

// Each path on a thread left the deepest use measured, the margin and what
// the thread itself takes (rounded up to a page), above PROT_NONE pages, in
// a child process so that a crash there is this test's failure.
TEST_F(Stack, EveryPathRunsAboveAGuardPage) {
  const size_t size = thread_alone + deepest + kMargin;
  for (const Path &p : kPaths) {
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ThreadStack stack;
      stack.limit(size);
      stack.run(run_path_thread, const_cast<Path *>(&p));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << p.name << ": the call did not fit in " << size << " bytes (status " << status << ")";
  }
}

}  // namespace
}  // namespace tolvy_test
