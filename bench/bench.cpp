// tolvy_bench: what the plug-in costs a host on top of the opcodes library's
// own SPARC decoder, on the .text of the sparc64 C library.
//
// Every variant below decodes every chunk of the corpus in each round, in an
// order shuffled afresh for each chunk, warmed on the stretch before the
// chunk and then timed in thread CPU time. A ratio is taken within a round
// and its median over the rounds, so the machine's drift and the other work
// on it cancel. The variants:
//
//   bare+N        the library's decoder in a bare loop (bare_loop.c), built
//                 from the plug-in's archives with N bytes of padding in
//                 front of the library's code (N = 0, 16, 32, 48)
//   plugin+N      the plug-in built with its own code padded the same way
//                 (padded_plugin.cpp), with the null event sink
//   plugin        the shipped tolvy.so, with the null event sink
//   plugin+count  with a host event callback that counts
//   plugin+xml    with the tag writer to /dev/null
//   calls of 16   the corpus cut into calls of 16 instructions
//   empty call    calls with an empty range, timed per call
//   mach switch   empty calls that alternate between two machines
//
// All of them print through the same host callback, which discards the
// text. Each plug-in build is reported against the fastest bare loop: the
// decoder at its best placement.
//
// Nothing here judges a time in short mode (--short, what CI runs: a slice
// of the corpus, three rounds). The program exits with 1 when something
// does not work: a build does not load, or a pass stops short of its end.
//
// --print PLUGIN and --print-bare MODULE decode the corpus once, printing
// with fprintf to standard output: the processes that processes.sh times.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* ------------------------------------------------------------------------ */
/* The corpus and the builds under test                                     */
/* ------------------------------------------------------------------------ */

struct Corpus {
  std::vector<unsigned char> bytes;
  uintptr_t vma = TOLVY_BENCH_VMA;
};

// The .text cut out at build time, whole instructions only; in short mode
// its first 64 KiB.
Corpus load_corpus(bool short_mode) {
  Corpus c;
  FILE *f = fopen(TOLVY_BENCH_TEXT, "rb");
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

std::vector<int> pads() {
  std::vector<int> list;
  for (const char *p = TOLVY_BENCH_PADS; *p != '\0'; p += strcspn(p, ","), p += *p == ',')
    list.push_back(atoi(p));
  return list;
}

std::string build_path(const char *stem, int pad) {
  return std::string(TOLVY_BENCH_DIR) + "/" + stem + std::to_string(pad) + ".so";
}

/* ------------------------------------------------------------------------ */
/* The host's callbacks                                                     */
/* ------------------------------------------------------------------------ */

extern "C" int discard_print(void *, const char *, ...) { return 0; }

extern "C" void *count_events(void *stream, const char *, void *) {
  ++*static_cast<unsigned long *>(stream);
  return nullptr;
}

/* ------------------------------------------------------------------------ */
/* Variants                                                                 */
/* ------------------------------------------------------------------------ */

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
  double units;            // instructions of the corpus, or calls
  std::vector<double> ns;  // one time per round
};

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
  for (int pad : pads())
    v.push_back({"bare+" + std::to_string(pad), bare_pass(load_bare(build_path("tolvy_bare", pad)), &c),
                 false, insns, {}});
  v.push_back({"bare placed", bare_pass(load_bare(TOLVY_BENCH_DIR "/tolvy_bare_placed.so"), &c),
               false, insns, {}});
  for (int pad : pads())
    v.push_back({"plugin+" + std::to_string(pad),
                 PluginPass{load_plugin(build_path("tolvy_pad", pad)), &c}, false, insns, {}});
  decode_instructions_virtual_fn shipped = load_plugin(TOLVY_BENCH_PLUGIN);
  v.push_back({"plugin", PluginPass{shipped, &c}, false, insns, {}});
  v.push_back({"plugin+count", PluginPass{shipped, &c, count_events, &event_count}, false, insns, {}});
  v.push_back({"plugin+xml", PluginPass{shipped, &c, nullptr, dev_null}, false, insns, {}});
  v.push_back({"calls of 16", PluginPass{shipped, &c, nullptr, nullptr, 16}, false, insns, {}});
  const int empty = short_mode ? 1000 : 20000, switches = short_mode ? 4 : 100;
  v.push_back({"empty call", empty_calls(shipped, &c, empty, nullptr), true, double(empty), {}});
  v.push_back({"mach switch", empty_calls(shipped, &c, switches, "mach=sparc:v9"), true,
               double(switches), {}});
  return v;
}

/* ------------------------------------------------------------------------ */
/* Rounds                                                                   */
/* ------------------------------------------------------------------------ */

const size_t chunk_insns = 8192;  // the unit of interleaving
const size_t warm_insns = 512;    // decoded untimed before each timed chunk

void run_rounds(std::vector<Variant> &variants, const Corpus &c, int rounds) {
  std::vector<Chunk> chunks;
  for (size_t offset = 0; offset < c.bytes.size(); offset += chunk_insns * 4)
    chunks.push_back({offset, std::min(chunk_insns * 4, c.bytes.size() - offset)});
  std::vector<size_t> order(variants.size());
  std::mt19937 shuffle(1);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> round(variants.size(), 0);
    for (const Chunk &chunk : chunks) {
      // The stretch before the chunk (or after the first) warms its caches.
      size_t warm_at = chunk.offset >= warm_insns * 4 ? chunk.offset - warm_insns * 4 : chunk.length;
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
      variants[i].ns.push_back(round[i]);
    }
  }
}

/* ------------------------------------------------------------------------ */
/* Report                                                                   */
/* ------------------------------------------------------------------------ */

class Figures {
 public:
  explicit Figures(const std::vector<Variant> &v) : v_(v) {}

  const Variant &get(const std::string &name) const {
    for (const Variant &x : v_)
      if (x.name == name) return x;
    die("no variant %s", name.c_str());
  }
  double per_unit(const std::string &name) const {
    std::vector<double> t;
    for (double ns : get(name).ns) t.push_back(ns / get(name).units);
    return median(t);
  }
  // Per-round ratios of a to b, per unit.
  std::vector<double> ratios(const std::string &a, const std::string &b) const {
    std::vector<double> r;
    for (size_t i = 0; i < get(a).ns.size(); ++i)
      r.push_back((get(a).ns[i] / get(a).units) / (get(b).ns[i] / get(b).units));
    return r;
  }
  // The bare loop with the lowest time an instruction.
  std::string fastest_bare() const {
    std::string best = "bare placed";
    for (int pad : pads()) {
      std::string name = "bare+" + std::to_string(pad);
      if (per_unit(name) < per_unit(best)) best = name;
    }
    return best;
  }

 private:
  const std::vector<Variant> &v_;
};

bool judge_times;

// One line: the variant's time a unit, its median ratio to `against` with
// the range over the rounds, and the goal's verdict when it has one.
void row(const Figures &f, const std::string &name, const std::string &against,
         const char *unit, double goal = 0, const char *note = "") {
  std::vector<double> r = f.ratios(name, against);
  std::sort(r.begin(), r.end());
  double m = median(r);
  printf("  %-13s %8.1f %-7s %6.3f  %.3f..%.3f  %-12s", name.c_str(), f.per_unit(name), unit, m,
         r.front(), r.back(), against.c_str());
  if (goal != 0)
    printf(" goal <= %.2f %s", goal, !judge_times ? "(not judged)" : m <= goal ? "met" : "MISSED");
  printf(" %s\n", note);
}

void report(const Figures &f, int rounds, size_t insns) {
  const std::string best = f.fastest_bare();
  printf(", %d in all, over %zu instructions; thread CPU time, median; ratio range over rounds\n",
         rounds, insns);
  printf("  %-13s %16s %6s  %-12s  %s\n", "variant", "time", "ratio", "range", "against");
  for (int pad : pads()) row(f, "bare+" + std::to_string(pad), best, "ns/insn");
  row(f, "bare placed", best, "ns/insn", 0, "on the plug-in's copy of the decoder");
  for (int pad : pads()) row(f, "plugin+" + std::to_string(pad), best, "ns/insn", 1.03);
  row(f, "plugin", best, "ns/insn", 1.03, "the shipped build");
  row(f, "plugin+count", "plugin", "ns/insn", 0, "host event callback that counts");
  row(f, "plugin+xml", "plugin", "ns/insn", 0, "tag writer to /dev/null");
  row(f, "calls of 16", "plugin", "ns/insn", 1.25, "against the same in one long call");
  double empty = f.per_unit("empty call");
  printf("  %-13s %8.0f ns a call, goal < 2000 ns %s\n", "empty call", empty,
         !judge_times ? "(not judged)" : empty < 2000 ? "met" : "MISSED");
  printf("  %-13s %8.0f us a call, the library re-sorting its opcode table\n", "mach switch",
         f.per_unit("mach switch") / 1e3);
}

/* ------------------------------------------------------------------------ */
/* Printing processes, for processes.sh                                     */
/* ------------------------------------------------------------------------ */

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

/* ------------------------------------------------------------------------ */
/* Sessions                                                                 */
/* ------------------------------------------------------------------------ */

// Where the loader puts each shared object differs from one process to the
// next, and with it a few per cent of any build's speed. So the rounds run
// in several sessions, each a process of its own ("--session ROUNDS"),
// which prints a line for each variant: its name, units and the time of
// each round. The report takes all the rounds of all the sessions.
void run_session(int rounds, bool short_mode) {
  Corpus corpus = load_corpus(short_mode);
  dev_null = fopen("/dev/null", "w");
  if (dev_null == nullptr) die("cannot open /dev/null");
  std::vector<Variant> variants = make_variants(corpus, short_mode);
  run_rounds(variants, corpus, rounds);
  fflush(dev_null);
  for (const Variant &v : variants) {
    printf("%s\t%.0f", v.name.c_str(), v.units);
    for (double ns : v.ns) printf("\t%.0f", ns);
    printf("\n");
  }
}

void add_session(std::vector<Variant> &all, int rounds, bool short_mode) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program's own file");
  self[n] = '\0';
  std::string command = "'" + std::string(self) + "' --session " + std::to_string(rounds);
  if (short_mode) command += " --short";
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) die("cannot run %s", command.c_str());
  char line[4096];
  size_t k = 0;
  for (; fgets(line, sizeof line, p) != nullptr; ++k) {
    char *field = strtok(line, "\t\n");
    if (k == all.size()) all.push_back({field, nullptr, false, 0, {}});
    if (all[k].name != field) die("sessions disagree on the variants");
    all[k].units = strtod(strtok(nullptr, "\t\n"), nullptr);
    while ((field = strtok(nullptr, "\t\n")) != nullptr) all[k].ns.push_back(strtod(field, nullptr));
  }
  if (pclose(p) != 0 || k == 0) die("a session failed");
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

  std::vector<Variant> all;
  for (int i = 0; i < sessions; ++i) add_session(all, rounds, short_mode);
  size_t insns = static_cast<size_t>(all[0].units);
  printf("corpus: .text at %#zx, %zu instructions%s\n", uintptr_t{TOLVY_BENCH_VMA}, insns,
         short_mode ? " (short mode: a slice, no time judged)" : "");
  printf("%d sessions of %d rounds", sessions, rounds);
  report(Figures(all), sessions * rounds, insns);
  return 0;
}
