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
  uintptr_t end = S + buf.size();
  if (r.run(S, end, buf.data(), buf.size(), options, 1) != end) return "(stopped short)";
  return r.text;
}

// Waits for the child for at most `seconds`; kills it when it does not end.
// Returns its exit status, or -1 when it hung or did not exit normally.
int wait_for_child(pid_t child, int seconds) {
  for (int tick = 0; tick < seconds * 100; ++tick) {
    int status = 0;
    pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

// Forks at the first "insn" of the call it is given, and lets the child
// call the plug-in again from inside the callback.
struct ForkingHost {
  const GuardedBuffer *buf;
  std::string expected_v9;  // what the nested call must print
  pid_t child = 0;          // in the parent: the child; in the child: 0
  bool in_child = false;
  bool nested_ok = false;
  Recorder recorder;

  static void *event(void *stream, const char *text, void *arg) {
    ForkingHost *h = static_cast<ForkingHost *>(stream);
    if (strcmp(text, "insn") == 0 && h->child == 0 && !h->in_child) {
      pid_t pid = fork();
      if (pid == 0) {
        h->in_child = true;
        h->nested_ok = text_of(*h->buf, "mach=sparc:v9") == h->expected_v9;
      } else {
        h->child = pid;
      }
    }
    return Recorder::event_callback(&h->recorder, text, arg);
  }
};

// The child of a fork made inside a callback calls the plug-in from that
// callback, then the interrupted call runs to its end in the child, then
// the child makes a call of its own.
TEST(Fork, ChildOfAForkInsideACallbackCanCallThePlugin) {
  GuardedBuffer buf(code());
  const std::string v9b = text_of(buf, nullptr), v9 = text_of(buf, "mach=sparc:v9");
  ASSERT_NE(v9b, v9);

  ForkingHost host;
  host.buf = &buf;
  host.expected_v9 = v9;
  uintptr_t end = S + buf.size();
  uintptr_t stop = Plugin::get().virt(S, end, buf.data(), buf.size(), ForkingHost::event,
                                      &host, Recorder::print_callback, &host.recorder, nullptr, 1);
  if (host.in_child) {
    bool outer_ok = stop == end && host.recorder.text == v9b;
    bool again_ok = text_of(buf, nullptr) == v9b;
    _exit(host.nested_ok && outer_ok && again_ok ? 0 : 1);
  }
  ASSERT_GT(host.child, 0);
  EXPECT_EQ(stop, end);
  EXPECT_EQ(host.recorder.text, v9b);
  EXPECT_EQ(wait_for_child(host.child, 20), 0) << "the child hung or decoded wrongly";
}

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
