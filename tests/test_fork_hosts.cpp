// Hosts that fork and cancel as real programs do, each run as a process of
// its own (a child of the test) with a deadline, so that a hang fails the
// test with a message instead of stalling it. The test process itself never
// loads the plug-in: each host loads it fresh, some only after registering
// fork handlers of their own.
//
//   a library's lock-in-prepare handler, with forks from a callback and
//     from the top level at once;
//   a host whose own prepare handler parks its decoding threads;
//   two copies of the plug-in, one called from the other's callback, while
//     another thread forks;
//   forks from a signal handler that lands anywhere in a call;
//   a thread cancelled inside a call;
//   a fork that fails.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "tolvy.h"

using tolvy_test::wait_for_child;

namespace {

const uintptr_t kAt = 0x10000;

// save, call, nop, then two words whose text depends on the machine
// ("bmask" on sparc:v9b, "impdep1" on sparc:v9), then a sethi/or pair.
const unsigned char kCode[] = {
    0x9d, 0xe3, 0xbf, 0x50, 0x40, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00,
    0x81, 0xb0, 0x03, 0x20, 0x91, 0xb2, 0x0a, 0x24, 0x03, 0x04, 0x8d, 0x15,
    0x82, 0x10, 0x60, 0x2a};
const uintptr_t kEnd = kAt + sizeof kCode;

decode_instructions_virtual_fn load(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    _exit(3);
  }
  return *static_cast<decode_instructions_virtual_fn *>(
      dlsym(handle, "decode_func_virtual_address"));
}

// Text into a fixed buffer: no heap call, so that it can run where a fork
// from a signal handler may land.
struct FixedText {
  char text[1024];
  size_t length;
  static int print(void *stream, const char *format, ...) {
    FixedText *t = static_cast<FixedText *>(stream);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(t->text + t->length, sizeof t->text - t->length, format, args);
    va_end(args);
    if (n > 0) t->length += static_cast<size_t>(n);
    if (t->length >= sizeof t->text) t->length = sizeof t->text - 1;
    return n;
  }
};

std::string text_of(decode_instructions_virtual_fn decode, const char *options,
                    event_callback_fn event = nullptr, void *event_stream = nullptr) {
  FixedText t{};
  uintptr_t stop = decode(kAt, kEnd, kCode, sizeof kCode, event, event_stream, FixedText::print,
                          &t, options, 1);
  if (stop != kEnd) return "(stopped short)";
  return std::string(t.text, t.length);
}

// The reference texts, from a process that forks nothing.
struct Reference {
  std::string v9b, v9;
};

const Reference &reference() {
  static Reference ref = [] {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) abort();
    pid_t child = fork();
    if (child == 0) {
      decode_instructions_virtual_fn decode = load(TOLVY_PLUGIN_PATH);
      std::string both = text_of(decode, nullptr) + '\0' + text_of(decode, "mach=sparc:v9");
      ssize_t written = write(pipe_fds[1], both.data(), both.size());
      _exit(written == static_cast<ssize_t>(both.size()) ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string both;
    char chunk[512];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) both.append(chunk, n);
    close(pipe_fds[0]);
    waitpid(child, nullptr, 0);
    size_t zero = both.find('\0');
    return Reference{both.substr(0, zero), both.substr(zero + 1)};
  }();
  return ref;
}

bool right_texts(decode_instructions_virtual_fn decode) {
  return text_of(decode, "mach=sparc:v9") == reference().v9 &&
         text_of(decode, nullptr) == reference().v9b;
}

double seconds_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `host` in a process of its own; its result is the exit status.
int run_as_host(const std::function<int()> &host, double seconds = 40) {
  reference();  // made before, in a process that forks nothing
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) _exit(host());
  return wait_for_child(child, seconds);
}

// A host's exit status: 0 when all went right, kSkipped when this machine
// cannot run it, anything else when it saw a wrong result.
const int kSkipped = 77;

#define EXPECT_HOST(host, seconds)                                                 \
  do {                                                                             \
    int status_ = run_as_host(host, seconds);                                      \
    if (status_ == kSkipped) GTEST_SKIP() << "this machine cannot run the host";   \
    EXPECT_EQ(status_, 0) << (status_ == -1 ? "the host hung (killed after the "    \
                                              "deadline) or crashed"               \
                                            : "the host saw a wrong result");      \
  } while (0)

// A child of a fork from a host: decodes with both machines and exits.
[[noreturn]] void child_checks(decode_instructions_virtual_fn decode) {
  _exit(right_texts(decode) ? 0 : 1);
}

/* ---- a library's lock-in-prepare handler ------------------------------- */

pthread_mutex_t library_lock = PTHREAD_MUTEX_INITIALIZER;
void lock_library() { pthread_mutex_lock(&library_lock); }
void unlock_library() { pthread_mutex_unlock(&library_lock); }

struct ForkInCallback {
  decode_instructions_virtual_fn decode;
  bool forked;
  int failures;
  static void *event(void *stream, const char *text, void *) {
    ForkInCallback *h = static_cast<ForkInCallback *>(stream);
    if (h->forked || strcmp(text, "insn") != 0) return nullptr;
    h->forked = true;
    pid_t child = fork();
    if (child == 0) child_checks(h->decode);
    if (child < 0 || wait_for_child(child, 20) != 0) ++h->failures;
    return nullptr;
  }
};

// Another library registers the usual handlers (lock its own mutex before a
// fork, unlock it after) once the plug-in is loaded. One thread forks from
// inside its event callback, another from the top level, both again and
// again.
TEST(ForkHosts, LibraryThatLocksInItsPrepareHandler) {
  EXPECT_HOST(([] {
    decode_instructions_virtual_fn decode = load(TOLVY_PLUGIN_PATH);
    pthread_atfork(lock_library, unlock_library, unlock_library);
    std::atomic<int> failures{0};
    std::thread in_callback([&] {
      for (int i = 0; i < 40; ++i) {
        ForkInCallback h{decode, false, 0};
        if (text_of(decode, i % 2 ? "mach=sparc:v9" : nullptr, ForkInCallback::event, &h) !=
            (i % 2 ? reference().v9 : reference().v9b))
          ++h.failures;
        failures += h.failures;
      }
    });
    for (int i = 0; i < 40; ++i) {
      pid_t child = fork();
      if (child == 0) child_checks(decode);
      if (child < 0 || wait_for_child(child, 20) != 0) ++failures;
    }
    in_callback.join();
    return failures.load() == 0 ? 0 : 1;
  }),
              60);
}

/* ---- a host that parks its workers before a fork ----------------------- */

std::atomic<bool> park_requested{false};
std::atomic<int> parked{0};

// The host's prepare handler: asks the workers to stop between two calls
// and waits until both have.
void park_workers() {
  park_requested = true;
  while (parked.load() != 2) sched_yield();
}
void resume_workers() { park_requested = false; }
void workers_gone() {
  park_requested = false;
  parked = 0;
}

// The host registers its fork handlers before it loads the plug-in, so the
// plug-in's prepare handler runs before the host's. Two threads decode
// without callbacks, each with its own machine option (the same machine),
// and park between calls while a fork is made.
TEST(ForkHosts, HostThatParksItsWorkersBeforeAFork) {
  EXPECT_HOST(([] {
    pthread_atfork(park_workers, resume_workers, workers_gone);
    decode_instructions_virtual_fn decode = load(TOLVY_PLUGIN_PATH);
    FILE *null_file = fopen("/dev/null", "w");
    std::atomic<bool> stop{false};
    std::atomic<int> first_calls{0};
    auto worker = [&](const char *options) {
      for (bool first = true; !stop.load(); first = false) {
        if (park_requested.load()) {
          ++parked;
          while (park_requested.load()) sched_yield();
          --parked;
          continue;
        }
        decode(kAt, kEnd, kCode, sizeof kCode, nullptr, nullptr, nullptr, null_file, options, 1);
        if (first) ++first_calls;
      }
    };
    std::thread a(worker, nullptr), b(worker, "mach=sparc:v9b");
    // The first call builds the library's tables; a worker that is building
    // them when the host waits for it would make the fork wait too.
    while (first_calls.load() != 2) sched_yield();
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
      pid_t child = fork();
      if (child == 0) child_checks(decode);
      if (child < 0 || wait_for_child(child, 20) != 0) ++failures;
    }
    stop = true;
    a.join();
    b.join();
    return failures == 0 ? 0 : 1;
  }),
              60);
}

/* ---- two copies of the plug-in ----------------------------------------- */

struct CallTheOtherCopy {
  decode_instructions_virtual_fn other;
  bool wrong;
  static void *event(void *stream, const char *text, void *) {
    CallTheOtherCopy *h = static_cast<CallTheOtherCopy *>(stream);
    if (strcmp(text, "insn") == 0 && text_of(h->other, "mach=sparc:v9") != reference().v9)
      h->wrong = true;
    return nullptr;
  }
};

// The same file loaded under two names is two plug-ins, each with its own
// locks. One thread decodes with copy A, whose event callback calls copy B;
// another thread forks.
TEST(ForkHosts, TwoCopiesOneCalledFromTheOthersCallback) {
  EXPECT_HOST(([] {
    char copy_path[] = "/tmp/tolvy-copy-XXXXXX";
    int fd = mkstemp(copy_path);
    FILE *from = fopen(TOLVY_PLUGIN_PATH, "rb");
    if (fd < 0 || from == nullptr) return 3;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, from)) > 0;)
      if (write(fd, chunk, n) != static_cast<ssize_t>(n)) return 3;
    fclose(from);
    close(fd);
    decode_instructions_virtual_fn a = load(TOLVY_PLUGIN_PATH), b = load(copy_path);
    unlink(copy_path);
    if (a == b) return 4;

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread decoder([&] {
      while (!stop.load()) {
        CallTheOtherCopy h{b, false};
        if (text_of(a, nullptr, CallTheOtherCopy::event, &h) != reference().v9b || h.wrong)
          ++wrong;
      }
    });
    int failures = 0;
    for (int i = 0; i < 20; ++i) {
      pid_t child = fork();
      if (child == 0) _exit(right_texts(a) && right_texts(b) ? 0 : 1);
      if (child < 0 || wait_for_child(child, 20) != 0) ++failures;
    }
    stop = true;
    decoder.join();
    return failures == 0 && wrong.load() == 0 ? 0 : 1;
  }),
              60);
}

/* ---- forks from a signal handler ---------------------------------------- */

const int kSignalForks = 400;
decode_instructions_virtual_fn signalled_decode;
volatile sig_atomic_t in_child;
pid_t signal_children[kSignalForks];
volatile sig_atomic_t signal_forks;

volatile sig_atomic_t loop_calls;  // calls the host's loop has made

// Forks at most once between two calls of the loop, so that a slow fork
// (under an emulator) cannot starve the loop, and kSignalForks times at most.
void fork_on_signal(int) {
  static sig_atomic_t calls_at_last_fork = -1;
  if (loop_calls == calls_at_last_fork || signal_forks >= kSignalForks) return;
  calls_at_last_fork = loop_calls;
  int saved_errno = errno;
  pid_t child = fork();
  if (child == 0)
    in_child = 1;
  else if (child > 0)
    signal_children[signal_forks++] = child;
  errno = saved_errno;
}

// A single-threaded host calls the plug-in in a loop (short calls, so that
// the signal often lands in the lock's own steps) and forks from a timer's
// signal handler, 400 times or for 15 s. Each child goes on with the call
// it was in, then makes one more call and exits.
TEST(ForkHosts, ForksFromASignalHandler) {
  EXPECT_HOST(([] {
    signalled_decode = load(TOLVY_PLUGIN_PATH);
    FixedText t{};
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = fork_on_signal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    struct itimerval every = {{0, 300}, {0, 300}};
    setitimer(ITIMER_REAL, &every, nullptr);
    // Under an emulator each fork takes milliseconds: fewer forks then.
    const double give_up = seconds_now() + 15;
    while (signal_forks < kSignalForks && seconds_now() < give_up) {
      t.length = 0;
      // One instruction, or none: the lock's steps are much of the call.
      signalled_decode(kAt, kAt + (signal_forks % 2) * 4, kCode, sizeof kCode, nullptr, nullptr,
                       FixedText::print, &t, nullptr, 0);
      loop_calls = loop_calls + 1;
      if (in_child) {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        t.length = 0;
        uintptr_t stop = signalled_decode(kAt, kEnd, kCode, sizeof kCode, nullptr, nullptr,
                                          FixedText::print, &t, nullptr, 1);
        _exit(stop == kEnd && reference().v9b == std::string(t.text, t.length) ? 0 : 1);
      }
    }
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    int failures = 0;
    for (int i = 0; i < signal_forks; ++i)
      if (wait_for_child(signal_children[i], 20) != 0) ++failures;
    printf("%d forks from the signal handler\n", static_cast<int>(signal_forks));
    fflush(stdout);
    if (failures != 0) fprintf(stderr, "%d of %d children failed\n", failures, signal_forks);
    return failures == 0 && signal_forks > 0 ? 0 : 1;
  }),
              60);
}

/* ---- a thread cancelled inside a call ------------------------------------ */

struct CancelledWorker {
  decode_instructions_virtual_fn decode;
  FILE *null_file;
  std::vector<unsigned char> code;  // a long range, so the cancel lands in a call
  volatile bool inside_call;
  volatile bool cancelled_inside;
  std::atomic<long> calls{0};

  static void on_cancel(void *arg) {
    CancelledWorker *w = static_cast<CancelledWorker *>(arg);
    w->cancelled_inside = w->inside_call;
  }
  static void *run(void *arg) {
    CancelledWorker *w = static_cast<CancelledWorker *>(arg);
    pthread_cleanup_push(on_cancel, w);
    for (;;) {
      w->inside_call = true;
      w->decode(kAt, kAt + w->code.size(), w->code.data(), w->code.size(), nullptr, nullptr,
                nullptr, w->null_file, nullptr, 1);
      w->inside_call = false;
      ++w->calls;
      pthread_testcancel();
    }
    pthread_cleanup_pop(0);
    return nullptr;
  }
};

// A worker decodes through the default print path (fprintf, a cancellation
// point) into /dev/null; the host cancels it, joins it and calls again, from
// its own thread and from a new one.
TEST(ForkHosts, ThreadCancelledInsideACall) {
  EXPECT_HOST(([] {
    CancelledWorker w;
    w.decode = load(TOLVY_PLUGIN_PATH);
    w.null_file = fopen("/dev/null", "w");
    for (int i = 0; i < 4096; ++i) w.code.insert(w.code.end(), kCode, kCode + sizeof kCode);
    w.inside_call = false;
    w.cancelled_inside = false;
    pthread_t worker;
    pthread_create(&worker, nullptr, CancelledWorker::run, &w);
    while (w.calls.load() < 2) sched_yield();
    pthread_cancel(worker);
    pthread_join(worker, nullptr);
    if (w.cancelled_inside) {
      fprintf(stderr, "the cancel acted inside a call\n");
      return 1;
    }
    if (!right_texts(w.decode)) return 1;
    bool later_ok = false;
    std::thread later([&] { later_ok = right_texts(w.decode); });
    later.join();
    return later_ok ? 0 : 1;
  }),
              40);
}

/* ---- a fork that fails ---------------------------------------------------- */

// A fork that fails runs the parent's handlers all the same: the plug-in
// must come out of it usable (a machine switch takes the lock the fork
// took), and the next fork must work.
TEST(ForkHosts, FailedFork) {
  EXPECT_HOST(([] {
    decode_instructions_virtual_fn decode = load(TOLVY_PLUGIN_PATH);
    if (!right_texts(decode)) return 1;
    // Root is not held to the process limit; run as nobody.
    if (geteuid() == 0 && setuid(65534) != 0) return kSkipped;
    struct rlimit limit;
    getrlimit(RLIMIT_NPROC, &limit);
    struct rlimit none = {0, limit.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return kSkipped;
    pid_t failed = fork();
    if (failed == 0) _exit(0);
    if (failed > 0) {
      waitpid(failed, nullptr, 0);
      return kSkipped;  // the process limit does not hold here
    }
    if (!right_texts(decode)) return 1;
    setrlimit(RLIMIT_NPROC, &limit);
    pid_t child = fork();
    if (child == 0) child_checks(decode);
    return child > 0 && wait_for_child(child, 20) == 0 && right_texts(decode) ? 0 : 1;
  }),
              40);
}

}  // namespace
