// tolvy_bench: what the plug-in costs a host on top of the opcodes library's
// own SPARC decoder, on the .text of the sparc64 C library.
//
// Every variant decodes every chunk of the corpus in each round, in an order
// shuffled afresh for each chunk, warmed on the stretch before the chunk and
// then timed in thread CPU time. A ratio is taken within a round, and the
// median over the rounds of all sessions (processes, below) is reported, so
// that the machine's drift and the other work on it cancel. The variants:
//
//   bare+N        the decoder in a bare loop (bare_loop.c) on the archive's
//                 own copy of it, with N bytes of padding in front (N = 0,
//                 16, 32, 48): the decoder wherever the linker puts it
//   bare placed   the bare loop on the plug-in's copy, at its fixed place
//   plugin+N      the plug-in with its own code padded the same ways
//                 (padded_plugin.cpp), with the null event sink
//   plugin        the shipped tolvy.so, with the null event sink
//   plugin+count  with a host event callback that counts
//   plugin+xml    with the tag writer to /dev/null
//   calls of 16   the corpus cut into calls of 16 instructions
//   empty call    calls with an empty range, timed per call
//   mach switch   empty calls that alternate between two machines
//
// All print through one host callback, which discards the text. Each
// plug-in build is reported against the fastest bare loop.
//
// --short (what CI runs) takes a slice of the corpus and judges no time.
// The program exits with 1 when something does not work: a build does not
// load, or a pass stops short of its end. --print PLUGIN and --print-bare
// MODULE print the corpus with fprintf instead: processes.sh times them.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tolvy.h"

namespace {

[[noreturn]] void die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("tolvy_bench: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

// The thread's own CPU time: time spent preempted by other work on the
// machine does not count.
double cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// ---- The corpus and the builds under test ----

struct Corpus {
  std::vector<unsigned char> bytes;
  uintptr_t vma;
};

// The .text cut out at build time, whole instructions only (in short mode
// its first 64 KiB), and its address.
Corpus load_corpus(bool short_mode) {
  Corpus c;
  FILE *f = fopen(TOLVY_BENCH_TEXT_START, "r");
  if (f == nullptr || fscanf(f, "%zx", &c.vma) != 1) die("cannot read %s", TOLVY_BENCH_TEXT_START);
  fclose(f);
  f = fopen(TOLVY_BENCH_TEXT, "rb");
  if (f == nullptr) die("cannot open %s", TOLVY_BENCH_TEXT);
  unsigned char block[65536];
  for (size_t n; (n = fread(block, 1, sizeof block, f)) > 0;)
    c.bytes.insert(c.bytes.end(), block, block + n);
  fclose(f);
  size_t size = short_mode ? std::min<size_t>(c.bytes.size(), 65536) : c.bytes.size();
  c.bytes.resize(size & ~size_t{3});
  if (c.bytes.empty()) die("empty corpus in %s", TOLVY_BENCH_TEXT);
  return c;
}

void *load(const std::string &path, const char *name) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void *symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
  if (symbol == nullptr) die("%s: %s", path.c_str(), dlerror());
  return symbol;
}

// A plug-in, found through its data word, as a host finds it.
decode_instructions_virtual_fn load_plugin(const std::string &path) {
  return *static_cast<decode_instructions_virtual_fn *>(load(path, "decode_func_virtual_address"));
}

// bare_loop.c's entry point.
using bare_fn = uintptr_t (*)(uintptr_t start, const unsigned char *bytes, uintptr_t length,
                              print_callback_fn print, void *stream, int newline);

bare_fn load_bare(const std::string &path) {
  return reinterpret_cast<bare_fn>(load(path, "bare_decode"));
}

// The paddings that bench/CMakeLists.txt builds.
const int kPads[] = {0, 16, 32, 48};

std::string build_path(const char *stem, int pad) {
  return std::string(TOLVY_BENCH_DIR) + "/" + stem + std::to_string(pad) + ".so";
}

// ---- The host's callbacks ----

extern "C" int discard_print(void *, const char *, ...) { return 0; }

extern "C" void *count_events(void *stream, const char *, void *) {
  ++*static_cast<unsigned long *>(stream);
  return nullptr;
}

// ---- Variants ----

// A stretch of the corpus: the unit of interleaving.
struct Chunk {
  size_t offset;
  size_t length;
};

// One way of decoding. A chunked variant decodes the chunk it is given; a
// per-call variant makes its `units` calls once a round, on no chunk.
struct Variant {
  std::string name;
  std::function<void(const Chunk &)> run;
  bool per_call;
  double units;  // instructions of the corpus, or calls
};

// The time a unit of each variant, in ns, one a round.
using Times = std::map<std::string, std::vector<double>>;

// The plug-in over a chunk in calls of at most `per_call` instructions (0:
// one call), printing through discard_print.
struct PluginPass {
  decode_instructions_virtual_fn decode;
  const Corpus *corpus;
  event_callback_fn event = nullptr;
  void *event_stream = nullptr;
  size_t per_call = 0;

  void operator()(const Chunk &chunk) const {
    const size_t step = per_call == 0 ? chunk.length : per_call * 4;
    for (size_t offset = chunk.offset; offset < chunk.offset + chunk.length; offset += step) {
      size_t n = std::min(step, chunk.offset + chunk.length - offset);
      uintptr_t start = corpus->vma + offset;
      uintptr_t stop = decode(start, start + n, corpus->bytes.data() + offset, n, event,
                              event_stream, discard_print, nullptr, nullptr, 0);
      if (stop != start + n) die("a plug-in stopped at %#zx in [%#zx, +%zu)", stop, start, n);
    }
  }
};

std::function<void(const Chunk &)> bare_pass(bare_fn bare, const Corpus *corpus) {
  return [bare, corpus](const Chunk &chunk) {
    uintptr_t start = corpus->vma + chunk.offset;
    if (bare(start, corpus->bytes.data() + chunk.offset, chunk.length, discard_print, nullptr, 0) !=
        start + chunk.length)
      die("a bare loop stopped short in [%#zx, +%zu)", start, chunk.length);
  };
}

// `calls` empty calls, with `other` as every second call's options.
std::function<void(const Chunk &)> empty_calls(decode_instructions_virtual_fn decode,
                                               const Corpus *corpus, int calls,
                                               const char *other) {
  return [=](const Chunk &) {
    for (int i = 0; i < calls; ++i)
      decode(corpus->vma, corpus->vma, corpus->bytes.data(), 0, nullptr, nullptr, discard_print,
             nullptr, i % 2 == 0 ? other : nullptr, 0);
  };
}

unsigned long event_count;
FILE *dev_null;

std::vector<Variant> make_variants(const Corpus &c, bool short_mode) {
  const double insns = static_cast<double>(c.bytes.size() / 4);
  std::vector<Variant> v;
  auto add = [&](std::string name, std::function<void(const Chunk &)> run) {
    v.push_back({std::move(name), std::move(run), false, insns});
  };
  for (int pad : kPads)
    add("bare+" + std::to_string(pad), bare_pass(load_bare(build_path("tolvy_bare", pad)), &c));
  add("bare placed", bare_pass(load_bare(TOLVY_BENCH_DIR "/tolvy_bare_placed.so"), &c));
  for (int pad : kPads)
    add("plugin+" + std::to_string(pad), PluginPass{load_plugin(build_path("tolvy_pad", pad)), &c});
  decode_instructions_virtual_fn shipped = load_plugin(TOLVY_BENCH_PLUGIN);
  add("plugin", PluginPass{shipped, &c});
  add("plugin+count", PluginPass{shipped, &c, count_events, &event_count});
  add("plugin+xml", PluginPass{shipped, &c, nullptr, dev_null});
  add("calls of 16", PluginPass{shipped, &c, nullptr, nullptr, 16});
  const int empty = short_mode ? 1000 : 20000, switches = short_mode ? 4 : 100;
  v.push_back({"empty call", empty_calls(shipped, &c, empty, nullptr), true, double(empty)});
  v.push_back({"mach switch", empty_calls(shipped, &c, switches, "mach=sparc:v9"), true,
               double(switches)});
  return v;
}

// ---- Rounds ----

const size_t chunk_insns = 8192;  // the unit of interleaving
const size_t warm_insns = 512;    // decoded untimed before each timed chunk

void run_rounds(const std::vector<Variant> &variants, const Corpus &c, int rounds, Times &times) {
  std::vector<Chunk> chunks;
  for (size_t offset = 0; offset < c.bytes.size(); offset += chunk_insns * 4)
    chunks.push_back({offset, std::min(chunk_insns * 4, c.bytes.size() - offset)});
  std::vector<size_t> order(variants.size());
  std::mt19937 shuffle(1);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> round(variants.size(), 0);
    for (const Chunk &chunk : chunks) {
      // The stretch before the chunk (or after the first) warms its caches.
      size_t warm_at =
          chunk.offset >= warm_insns * 4 ? chunk.offset - warm_insns * 4 : chunk.length;
      Chunk warm = {std::min(warm_at, c.bytes.size() - 4), 0};
      warm.length = std::min(warm_insns * 4, c.bytes.size() - warm.offset);
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), shuffle);
      for (size_t i : order) {
        if (variants[i].per_call) continue;
        variants[i].run(warm);
        double start = cpu_ns();
        variants[i].run(chunk);
        round[i] += cpu_ns() - start;
      }
    }
    for (size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].per_call) {
        double start = cpu_ns();
        variants[i].run({0, 0});
        round[i] = cpu_ns() - start;
      }
      times[variants[i].name].push_back(round[i] / variants[i].units);
    }
  }
}

// ---- Report ----

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool judge_times;
const char *verdict(bool met) { return !judge_times ? "(not judged)" : met ? "met" : "MISSED"; }

// One line: the variant's time an instruction, its median ratio to
// `against` with the range over the rounds, and the verdict on the goal
// when it has one.
void row(const Times &t, const std::string &name, const std::string &against, double goal = 0,
         const char *note = "") {
  std::vector<double> r;
  for (size_t i = 0; i < t.at(name).size(); ++i) r.push_back(t.at(name)[i] / t.at(against)[i]);
  std::sort(r.begin(), r.end());
  printf("  %-13s %6.1f ns  %6.3f  %.3f..%.3f  %-12s", name.c_str(), median(t.at(name)),
         median(r), r.front(), r.back(), against.c_str());
  if (goal != 0) printf(" goal <= %.2f %s", goal, verdict(median(r) <= goal));
  printf(" %s\n", note);
}

void report(const Times &t) {
  std::string best = "bare placed";  // the bare loop with the lowest median
  for (int pad : kPads)
    if (median(t.at("bare+" + std::to_string(pad))) < median(t.at(best)))
      best = "bare+" + std::to_string(pad);
  printf("  %-13s %9s  %6s  %-12s  %s\n", "variant", "per insn", "ratio", "range", "against");
  for (int pad : kPads) row(t, "bare+" + std::to_string(pad), best);
  row(t, "bare placed", best, 0, "on the plug-in's copy of the decoder");
  for (int pad : kPads) row(t, "plugin+" + std::to_string(pad), best, 1.03);
  row(t, "plugin", best, 1.03, "the shipped build");
  row(t, "plugin+count", "plugin", 0, "host event callback that counts");
  row(t, "plugin+xml", "plugin", 0, "tag writer to /dev/null");
  row(t, "calls of 16", "plugin", 1.25, "against the same in one long call");
  double empty = median(t.at("empty call"));
  printf("  %-13s %6.0f ns a call, goal < 2000 ns %s\n", "empty call", empty,
         verdict(empty < 2000));
  printf("  %-13s %6.0f us a call, the library re-sorting its opcode table\n", "mach switch",
         median(t.at("mach switch")) / 1e3);
}

// ---- Printing processes, for processes.sh ----

// The whole corpus printed with fprintf to standard output, a newline after
// each instruction: through a plug-in's defaults (no callbacks), or through
// a bare loop.
int print_corpus(const char *mode, const char *path) {
  Corpus c = load_corpus(false);
  const uintptr_t end = c.vma + c.bytes.size();
  uintptr_t stop =
      strcmp(mode, "--print") == 0
          ? load_plugin(path)(c.vma, end, c.bytes.data(), c.bytes.size(), nullptr, nullptr,
                              nullptr, nullptr, nullptr, 1)
          : load_bare(path)(c.vma, c.bytes.data(), c.bytes.size(),
                            reinterpret_cast<print_callback_fn>(&fprintf), stdout, 1);
  fflush(stdout);
  if (stop != end) die("%s stopped at %#zx", path, stop);
  return 0;
}

// ---- Sessions ----

// Where the loader puts each shared object differs from one process to the
// next, and with it a few per cent of any build's speed. So the rounds run
// in several sessions, each a process of its own ("--session ROUNDS"),
// which prints a line for each variant: its name, units and the time of
// each round. The report takes all the rounds of all the sessions.
void run_session(int rounds, bool short_mode) {
  Corpus corpus = load_corpus(short_mode);
  dev_null = fopen("/dev/null", "w");
  if (dev_null == nullptr) die("cannot open /dev/null");
  Times times;
  run_rounds(make_variants(corpus, short_mode), corpus, rounds, times);
  fflush(dev_null);
  for (const auto &[name, round] : times) {
    printf("%s", name.c_str());
    for (double ns : round) printf("\t%.3f", ns);
    printf("\n");
  }
}

void add_session(Times &times, int rounds, bool short_mode) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program's own file");
  self[n] = '\0';
  std::string command = "'" + std::string(self) + "' --session " + std::to_string(rounds);
  if (short_mode) command += " --short";
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) die("cannot run %s", command.c_str());
  char line[4096];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::vector<double> &round = times[strtok(line, "\t\n")];
    for (char *field; (field = strtok(nullptr, "\t\n")) != nullptr;)
      round.push_back(strtod(field, nullptr));
  }
  if (pclose(p) != 0) die("a session failed");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && (strcmp(argv[1], "--print") == 0 || strcmp(argv[1], "--print-bare") == 0))
    return print_corpus(argv[1], argv[2]);
  bool short_mode = false;
  int sessions = 7, rounds = 5, session_rounds = 0;
  for (int i = 1; i < argc; ++i) {
    auto number = [&] { return i + 1 < argc ? std::max(1, atoi(argv[++i])) : 0; };
    if (strcmp(argv[i], "--short") == 0)
      short_mode = true;
    else if (strcmp(argv[i], "--sessions") == 0 && (sessions = number()) > 0)
      ;
    else if (strcmp(argv[i], "--rounds") == 0 && (rounds = number()) > 0)
      ;
    else if (strcmp(argv[i], "--session") == 0 && (session_rounds = number()) > 0)
      ;
    else
      die("usage: tolvy_bench [--short] [--sessions N] [--rounds N]\n"
          "       tolvy_bench --print PLUGIN | --print-bare MODULE");
  }
  if (session_rounds > 0) {
    run_session(session_rounds, short_mode);
    return 0;
  }
  if (short_mode) sessions = 2, rounds = 2;
  judge_times = !short_mode;

  Times times;
  for (int i = 0; i < sessions; ++i) add_session(times, rounds, short_mode);
  Corpus c = load_corpus(short_mode);
  printf("%zu instructions at %#zx%s, %d sessions of %d rounds; thread CPU time, medians\n",
         c.bytes.size() / 4, c.vma, short_mode ? " (short mode: a slice, no time judged)" : "",
         sessions, rounds);
  report(times);
  return 0;
}
