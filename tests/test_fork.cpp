// Hosts that fork: from inside a callback of a running call, and on one
// thread while another decodes. The child of either must be able to call
// the plug-in and get the right text. Each child reports through its exit
// status; a child that hangs is killed after a deadline and fails the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host.h"

using namespace tolvy_test;

namespace {

// Text that depends on the machine: "bmask" on sparc:v9b, "impdep1" on
// sparc:v9, so a child that sees half-rebuilt tables gives itself away.
const std::vector<unsigned char> &code() {
  static const std::vector<unsigned char> bytes =
      words({kSave, kCall, kNop, 0x81b00320, 0x91b20a24, kSethiG1, kOrG1});
  return bytes;
}

std::string text_of(const GuardedBuffer &buf, const char *options) {
  Recorder r;
  uintptr_t end = kStart + buf.size();
  if (r.run(kStart, end, buf.data(), buf.size(), options, 1) != end) return "(stopped short)";
  return r.text;
}

// Calls the plug-in again from the first "insn" of each call until it is
// `depth` calls deep, and forks there. The child calls the plug-in from
// inside that callback with another machine, and forks once more.
struct ForkingHost {
  const GuardedBuffer *buf;
  int depth;
  std::string expected_v9b, expected_v9;
  int level = 0;           // calls the host is inside
  pid_t child = 0;         // in the parent: the child; in the child: 0
  bool in_child = false;
  bool nested_ok = true;   // every inner call's result and text
  bool grandchild_ok = false;
  Recorder outer;          // the outermost call's record

  // One call of the plug-in from this host, `level` deep.
  uintptr_t call(Recorder *r) {
    ++level;
    uintptr_t end = kStart + buf->size();
    uintptr_t stop = Plugin::get().virt(kStart, end, buf->data(), buf->size(), event, this,
                                        Recorder::print_callback, r, nullptr, 1);
    --level;
    return stop;
  }

  void at_deepest_insn() {
    pid_t pid = fork();
    if (pid != 0) {
      child = pid;
      return;
    }
    in_child = true;
    nested_ok = nested_ok && text_of(*buf, "mach=sparc:v9") == expected_v9;
    pid_t grandchild = fork();
    if (grandchild == 0)
      _exit(text_of(*buf, "mach=sparc:v9") == expected_v9 && text_of(*buf, nullptr) == expected_v9b
                ? 0 : 1);
    grandchild_ok = grandchild > 0 && wait_for_child(grandchild, 10) == 0;
  }

  static void *event(void *stream, const char *text, void *arg) {
    ForkingHost *h = static_cast<ForkingHost *>(stream);
    Recorder *r = h->level == 1 ? &h->outer : nullptr;
    if (strcmp(text, "insn") == 0 && h->child == 0 && !h->in_child) {
      if (h->level < h->depth) {
        Recorder inner;
        uintptr_t stop = h->call(&inner);
        h->nested_ok = h->nested_ok && stop == kStart + h->buf->size() &&
                       inner.text == h->expected_v9b;
      } else {
        h->at_deepest_insn();
      }
    }
    return r != nullptr ? Recorder::event_callback(r, text, arg) : nullptr;
  }
};

class ForkInsideCallbacks : public ::testing::TestWithParam<int> {};

// The child of a fork made inside a callback, one to three calls deep,
// calls the plug-in from that callback with another machine and forks
// again; then every interrupted call runs to its end in the child with the
// right text, and the child makes a call of its own.
TEST_P(ForkInsideCallbacks, ChildFinishesTheInterruptedCallsAndForksAgain) {
  GuardedBuffer buf(code());
  ForkingHost host;
  host.buf = &buf;
  host.depth = GetParam();
  host.expected_v9b = text_of(buf, nullptr);
  host.expected_v9 = text_of(buf, "mach=sparc:v9");
  ASSERT_NE(host.expected_v9b, host.expected_v9);

  uintptr_t stop = host.call(&host.outer);
  const bool outer_ok = stop == kStart + buf.size() && host.outer.text == host.expected_v9b;
  if (host.in_child) {
    bool again_ok = text_of(buf, nullptr) == host.expected_v9b;
    _exit(host.nested_ok && host.grandchild_ok && outer_ok && again_ok ? 0 : 1);
  }
  ASSERT_GT(host.child, 0);
  EXPECT_TRUE(outer_ok);
  EXPECT_TRUE(host.nested_ok);
  EXPECT_EQ(wait_for_child(host.child, 20), 0) << "the child hung or decoded wrongly";
}

INSTANTIATE_TEST_SUITE_P(Depths, ForkInsideCallbacks, ::testing::Values(1, 2, 3));

// One thread decodes without a pause, switching machines from call to call
// (each switch rebuilds the library's tables), while this thread forks. Each
// child decodes with both machines and must get the reference text.
TEST(Fork, ChildOfAForkWhileAnotherThreadDecodesCanCallThePlugin) {
  GuardedBuffer buf(code());
  const std::string v9b = text_of(buf, nullptr), v9 = text_of(buf, "mach=sparc:v9");

  std::atomic<bool> stop{false};
  std::atomic<long> decoded{0}, wrong{0};
  std::thread decoder([&] {
    for (long i = 0; !stop.load(); ++i) {
      bool ok = text_of(buf, i % 2 ? "mach=sparc:v9" : nullptr) == (i % 2 ? v9 : v9b);
      (ok ? decoded : wrong).fetch_add(1);
    }
  });
  while (decoded.load() + wrong.load() < 10) std::this_thread::yield();

  const int forks = 20;
  int good = 0;
  for (int i = 0; i < forks; ++i) {
    pid_t child = fork();
    if (child == 0) {
      bool ok = text_of(buf, "mach=sparc:v9") == v9 && text_of(buf, nullptr) == v9b;
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    if (wait_for_child(child, 10) != 0) break;  // one hung or wrong child is enough
    ++good;
  }
  stop = true;
  decoder.join();
  EXPECT_EQ(good, forks) << "child " << good + 1 << " hung or decoded wrongly";
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(decoded.load(), 10);
}

}  // namespace

namespace {

// Each fork, timed on its own, while another thread decodes without a pause
// and switches machines on every call: a fork waits at most for one rebuild
// of the library's tables, never for a whole call or for host code. The
// bound is a hang detector, far above the millisecond a fork takes here.
TEST(Fork, EachForkReturnsPromptlyWhileAnotherThreadDecodes) {
  GuardedBuffer buf(code());
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::thread decoder([&] {
    for (long i = 0; !stop.load(); ++i) {
      text_of(buf, i % 2 ? "mach=sparc:v9" : nullptr);
      calls.fetch_add(1);
    }
  });
  while (calls.load() < 10) std::this_thread::yield();

  double slowest = 0;
  for (int i = 0; i < 20; ++i) {
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    pid_t child = fork();
    if (child == 0) _exit(0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    ASSERT_GT(child, 0);
    double seconds = static_cast<double>(after.tv_sec - before.tv_sec) +
                     static_cast<double>(after.tv_nsec - before.tv_nsec) * 1e-9;
    if (seconds > slowest) slowest = seconds;
    EXPECT_EQ(wait_for_child(child, 10), 0);
  }
  stop = true;
  decoder.join();
  printf("slowest of 20 forks: %.3f ms\n", slowest * 1e3);
  EXPECT_LT(slowest, 0.5) << "the slowest fork took " << slowest << " s";
}

}  // namespace
