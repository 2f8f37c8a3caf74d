// tolvy_bench: what the plug-in costs a host on top of the opcodes library's
// own SPARC decoder.
//
// The corpus is the .text of the sparc64 C library. In each round every
// chunk of the corpus is decoded by every in-process variant in turn, in an
// order shuffled afresh for each chunk, each variant warmed on the stretch
// before the chunk and then timed in thread CPU time; each ratio is taken
// within one round and the median taken over the rounds, so that the
// machine's drift and the other work on it cancel. The variants:
//
//   floor            the library's decoder, from the copy of the library
//                    linked into this program, in a bare loop: a print
//                    callback that discards everything, a memory reader over
//                    the buffer, an address printer that hands the address
//                    to the same print callback
//   floor+far        the same with the print callback in a shared object of
//                    its own, as far from the decoder as a plug-in's host is
//   floor@plugin     the same bare loop on the plug-in's own copy of the
//                    decoder, found in its symbol table: the same code and
//                    tables the plug-in runs, so that the ratio to it is the
//                    plug-in's own code alone (two copies of one decoder can
//                    differ by a few per cent through where they lie); left
//                    out, with a line that says so, for a stripped plug-in
//   plugin           tolvy.so (dlopen) on the same corpus with the same print
//                    callback and the null event sink
//   plugin+count     with a host event callback that only counts
//   plugin+xml       with the XML-like writer to /dev/null
//   calls of N       the corpus cut into calls of N instructions
//   floor+fprintf    the bare loop printing with fprintf to /dev/null
//   plugin+fprintf   the plug-in's default print callback (fprintf) to
//                    /dev/null
//   empty call       a call with an empty range, per call
//   mach switch      empty calls that alternate between two machines
//
// Then the heap calls per call (heap_count.c interposes the allocator), the
// plug-in's stack use, read from the -fstack-usage output of a build of
// tolvy.cpp made for this purpose, and whole processes side by side:
// `objdump -d -j .text` on the library, a process that loads the plug-in and
// prints the corpus with fprintf to /dev/null, and the bare loop doing the
// same.
//
// Nothing here asserts a time: the timed goals are reported only. The
// program exits with 1 when something does not work (the corpus cannot be
// extracted, the plug-in does not load, or a pass stops short of the end of
// the corpus) and with 2 when an untimed goal is missed: a heap call in a
// call after the first, or a chain of the plug-in's frames deeper than the
// goal. Both hold in short mode too, so CI's short run fails on them.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <fcntl.h>
#include <inttypes.h>
#include <sched.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#define PACKAGE "tolvy-bench"
#include "bfd.h"
#include "dis-asm.h"

#include "heap_count.h"
#include "tolvy.h"

extern char **environ;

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

double clock_ns(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Wall time, for whole processes.
double now_ns() { return clock_ns(CLOCK_MONOTONIC); }

// The thread's own CPU time, for the in-process variants: time the thread
// spends preempted by other work on the machine does not count.
double cpu_now_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* ------------------------------------------------------------------------ */
/* Settings                                                                 */
/* ------------------------------------------------------------------------ */

// GCC writes a .su file beside each object, named after it.
std::string stack_usage_file(std::string object) {
  size_t dot = object.rfind(".o");
  if (dot != std::string::npos && dot + 2 == object.size()) object.erase(dot);
  return object + ".su";
}

struct Settings {
  bool short_mode = false;
  int rounds = 21;
  int process_sets = 7;  // sets of whole processes
  size_t slice = 0;  // bytes of the corpus to use; 0 for all
  int empty_calls = 20000;
  int mach_switches = 200;
  size_t chunk = 8192;  // instructions in a chunk, the unit of interleaving
  size_t warm = 512;    // instructions decoded untimed before each timed chunk
  bool pin = false;
  std::string profile;   // run only this variant, for a profiler
  std::string baseline;  // another build of the plug-in to set beside this one
  std::string library = TOLVY_BENCH_LIBRARY;
  std::string plugin = TOLVY_BENCH_PLUGIN;
  std::string objdump = TOLVY_BENCH_OBJDUMP;
  std::string objcopy = TOLVY_BENCH_OBJCOPY;
  std::string stack_usage = stack_usage_file(TOLVY_BENCH_STACK_OBJECT);
};

void usage() {
  fputs(
      "usage: tolvy_bench [--short] [--rounds N] [--sets N] [--slice BYTES] [--chunk N]\n"
      "                   [--warm N] [--pin] [--baseline PATH] [--profile VARIANT]\n"
      "                   [--library PATH] [--plugin PATH] [--objdump PATH] [--objcopy PATH]\n"
      "                   [--stack-usage PATH]\n"
      "  --short    a small slice of the corpus and few rounds (what CI runs)\n"
      "  --rounds   rounds of the interleaved in-process variants (default 21)\n"
      "  --sets     sets of whole processes (objdump, plug-in, bare loop) (default 7)\n"
      "  --slice    decode only the first BYTES of .text\n"
      "  --chunk    instructions in a chunk, the unit of interleaving (default 8192)\n"
      "  --warm     instructions decoded untimed before each timed chunk (default 512)\n"
      "  --pin      pin the process, and the processes it starts, to one CPU\n"
      "  --baseline PATH  also run another build of the plug-in, as the variant\n"
      "             \"baseline\", e.g. the build before a change\n"
      "  --profile VARIANT  run only VARIANT, --rounds times, and report nothing\n"
      "             (for perf or callgrind)\n"
      "Exits 1 when something does not work, 2 when an untimed goal (heap calls per\n"
      "call, stack) is missed; timed goals are reported only.\n",
      stderr);
}

Settings parse_arguments(int argc, char **argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) die("%s needs a value", a.c_str());
      return argv[++i];
    };
    if (a == "--short") {
      s.short_mode = true;
      s.rounds = 3;
      s.process_sets = 1;
      s.slice = 64 * 1024;
      s.empty_calls = 2000;
      s.mach_switches = 10;
    } else if (a == "--rounds") {
      s.rounds = std::max(1, atoi(value()));
    } else if (a == "--sets") {
      s.process_sets = std::max(0, atoi(value()));
    } else if (a == "--slice") {
      s.slice = strtoull(value(), nullptr, 0) & ~size_t{3};
    } else if (a == "--baseline") {
      s.baseline = value();
    } else if (a == "--profile") {
      s.profile = value();
    } else if (a == "--warm") {
      s.warm = strtoull(value(), nullptr, 0);
    } else if (a == "--chunk") {
      s.chunk = std::max(1ULL, strtoull(value(), nullptr, 0));
    } else if (a == "--pin") {
      s.pin = true;
    } else if (a == "--library") {
      s.library = value();
    } else if (a == "--plugin") {
      s.plugin = value();
    } else if (a == "--objdump") {
      s.objdump = value();
    } else if (a == "--objcopy") {
      s.objcopy = value();
    } else if (a == "--stack-usage") {
      s.stack_usage = value();
    } else if (a == "--help" || a == "-h") {
      usage();
      exit(0);
    } else {
      usage();
      die("unknown argument %s", a.c_str());
    }
  }
  return s;
}

/* ------------------------------------------------------------------------ */
/* Processes                                                                */
/* ------------------------------------------------------------------------ */

struct ProcessTime {
  double wall_ns;
  double cpu_ns;  // user + system
};

// Runs argv with standard output sent to stdout_path (or inherited when
// null) and waits for it. Fails unless it exits with status 0.
ProcessTime run_process(const std::vector<std::string> &argv, const char *stdout_path) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path != nullptr)
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  double start = now_ns();
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot run %s: %s", args[0], strerror(rc));
  int status;
  rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) die("wait for %s: %s", args[0], strerror(errno));
  double wall = now_ns() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("%s failed (status %d)", args[0], status);
  auto ns = [](const timeval &t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
  return {wall, ns(usage.ru_utime) + ns(usage.ru_stime)};
}

std::string read_command(const std::string &command) {
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) die("cannot run %s", command.c_str());
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  if (pclose(p) != 0) die("%s failed", command.c_str());
  return out;
}

std::vector<unsigned char> read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) die("cannot open %s: %s", path.c_str(), strerror(errno));
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  return bytes;
}

/* ------------------------------------------------------------------------ */
/* Corpus                                                                   */
/* ------------------------------------------------------------------------ */

struct Corpus {
  std::vector<unsigned char> bytes;
  uintptr_t vma = 0;
  std::string file;  // the extracted bytes, for the child process
};

// The address and size of .text, from the section headers objdump lists:
// "Idx Name Size VMA LMA File-off Algn".
void find_text_section(const Settings &s, uintptr_t *vma, size_t *size) {
  std::string headers = read_command("'" + s.objdump + "' -h '" + s.library + "'");
  size_t pos = 0;
  while (pos < headers.size()) {
    size_t eol = headers.find('\n', pos);
    if (eol == std::string::npos) eol = headers.size();
    std::string line = headers.substr(pos, eol - pos);
    pos = eol + 1;
    char name[64];
    unsigned long long section_size, section_vma;
    int idx;
    if (sscanf(line.c_str(), " %d %63s %llx %llx", &idx, name, &section_size, &section_vma) == 4 &&
        strcmp(name, ".text") == 0) {
      *vma = static_cast<uintptr_t>(section_vma);
      *size = static_cast<size_t>(section_size);
      return;
    }
  }
  die("no .text section in %s", s.library.c_str());
}

Corpus load_corpus(const Settings &s) {
  Corpus c;
  size_t size = 0;
  find_text_section(s, &c.vma, &size);

  char path[] = "/tmp/tolvy-bench-text-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) die("mkstemp: %s", strerror(errno));
  close(fd);
  c.file = path;
  run_process({s.objcopy, "-O", "binary", "--only-section=.text", s.library, c.file}, nullptr);
  c.bytes = read_file(c.file);
  if (c.bytes.size() != size)
    die(".text of %s is %zu bytes, objcopy gave %zu", s.library.c_str(), size, c.bytes.size());
  c.bytes.resize(c.bytes.size() & ~size_t{3});
  if (s.slice != 0 && s.slice < c.bytes.size()) {
    c.bytes.resize(s.slice);
    // The child process decodes the same slice.
    FILE *f = fopen(c.file.c_str(), "wb");
    if (f == nullptr || fwrite(c.bytes.data(), 1, c.bytes.size(), f) != c.bytes.size())
      die("cannot write %s", c.file.c_str());
    fclose(f);
  }
  if (c.bytes.empty()) die("empty corpus");
  return c;
}

/* ------------------------------------------------------------------------ */
/* Callbacks shared by the floor and the plug-in                            */
/* ------------------------------------------------------------------------ */

extern "C" int discard_print(void *, const char *, ...) { return 0; }
extern "C" int discard_styled_print(void *, enum disassembler_style, const char *, ...) {
  return 0;
}

extern "C" void *count_events(void *stream, const char *, void *) {
  ++*static_cast<unsigned long *>(stream);
  return nullptr;
}

extern "C" void *count_insn_events(void *stream, const char *event, void *) {
  if (strcmp(event, "insn") == 0) ++*static_cast<unsigned long *>(stream);
  return nullptr;
}

/* ------------------------------------------------------------------------ */
/* The floor: the library's decoder in a bare loop                          */
/* ------------------------------------------------------------------------ */

// A stretch of the corpus: the unit of interleaving.
struct Chunk {
  size_t offset;
  size_t length;
};

struct Span {
  const unsigned char *bytes;
  uintptr_t start;
  uintptr_t length;
};

int floor_read_memory(bfd_vma memaddr, bfd_byte *myaddr, unsigned int length,
                      disassemble_info *info) {
  const Span *span = static_cast<const Span *>(info->application_data);
  if (memaddr < span->start) return EIO;
  bfd_vma offset = memaddr - span->start;
  if (offset > span->length || length > span->length - offset) return EIO;
  memcpy(myaddr, span->bytes + offset, length);
  return 0;
}

void floor_print_address(bfd_vma addr, disassemble_info *info) {
  info->fprintf_func(info->stream, "0x%016" PRIx64, static_cast<uint64_t>(addr));
}

class Floor {
 public:
  // decoder: the library's SPARC decoder from another copy of the library
  // (the plug-in's own); null for the copy linked into this program.
  Floor(const Corpus &c, fprintf_ftype print, void *stream,
        disassembler_ftype decoder = nullptr)
      : corpus_(&c) {
    span_ = {c.bytes.data(), c.vma, c.bytes.size()};
    init_disassemble_info(&info_, stream, print, discard_styled_print);
    info_.arch = bfd_arch_sparc;
    info_.mach = bfd_mach_sparc_v9b;
    info_.endian = BFD_ENDIAN_BIG;
    info_.display_endian = BFD_ENDIAN_BIG;
    info_.read_memory_func = floor_read_memory;
    info_.print_address_func = floor_print_address;
    info_.application_data = &span_;
    disassemble_init_for_target(&info_);
    decoder_ = decoder != nullptr ? decoder
                                  : disassembler(bfd_arch_sparc, true, bfd_mach_sparc_v9b, nullptr);
    if (decoder_ == nullptr) die("the opcodes library has no SPARC decoder");
  }

  // Decodes one chunk, with the chunk as the buffer, as the plug-in is
  // given it, and prints a newline after each instruction when asked to;
  // returns the number of instructions.
  unsigned long run(const Chunk &chunk, bool newline = false) {
    span_ = {corpus_->bytes.data() + chunk.offset, corpus_->vma + chunk.offset, chunk.length};
    uintptr_t address = span_.start;
    const uintptr_t end = span_.start + span_.length;
    unsigned long count = 0;
    while (address < end) {
      int size = decoder_(address, &info_);
      if (size <= 0) break;
      address += static_cast<uintptr_t>(size);
      ++count;
      if (newline) info_.fprintf_func(info_.stream, "\n");
    }
    return count;
  }

 private:
  const Corpus *corpus_;
  Span span_;
  disassemble_info info_;
  disassembler_ftype decoder_;
};

/* ------------------------------------------------------------------------ */
/* The plug-in, loaded as a host loads it                                   */
/* ------------------------------------------------------------------------ */

decode_instructions_virtual_fn load_plugin(const std::string &path, void **handle_out = nullptr) {
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) die("dlopen %s: %s", path.c_str(), dlerror());
  void *entry = dlsym(handle, "decode_instructions_virtual");
  if (entry == nullptr) die("no decode_instructions_virtual in %s", path.c_str());
  if (handle_out != nullptr) *handle_out = handle;
  return reinterpret_cast<decode_instructions_virtual_fn>(entry);
}

// Whether a symbol's name is that of the function `name`: a C name, or one
// in a C++ anonymous namespace ("_ZN12_GLOBAL__N_1", length, name, ...).
bool names_function(const char *symbol, const char *name) {
  if (strcmp(symbol, name) == 0) return true;
  std::string prefix = "_ZN12_GLOBAL__N_1" + std::to_string(strlen(name)) + name;
  return strncmp(symbol, prefix.c_str(), prefix.size()) == 0;
}

// The address of a function of the plug-in that it does not export, found
// in its static symbol table; null when the file carries no such symbol.
// *has_symbols tells whether it carries a symbol table at all (a stripped
// plug-in has none).
void *find_plugin_function(const std::string &path, void *handle, const char *name,
                           bool *has_symbols) {
  *has_symbols = false;
  std::vector<unsigned char> file = read_file(path);
  if (file.size() < sizeof(Elf64_Ehdr) || memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64)
    return nullptr;
  const unsigned char *base = file.data();
  const Elf64_Ehdr *header = reinterpret_cast<const Elf64_Ehdr *>(base);
  if (header->e_shoff == 0 ||
      header->e_shoff + size_t{header->e_shnum} * sizeof(Elf64_Shdr) > file.size())
    return nullptr;
  const Elf64_Shdr *sections = reinterpret_cast<const Elf64_Shdr *>(base + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr &symtab = sections[i];
    if (symtab.sh_type != SHT_SYMTAB || symtab.sh_link >= header->e_shnum) continue;
    *has_symbols = true;
    const Elf64_Shdr &strtab = sections[symtab.sh_link];
    if (symtab.sh_offset + symtab.sh_size > file.size() ||
        strtab.sh_offset + strtab.sh_size > file.size())
      return nullptr;
    const Elf64_Sym *symbols = reinterpret_cast<const Elf64_Sym *>(base + symtab.sh_offset);
    const char *names = reinterpret_cast<const char *>(base + strtab.sh_offset);
    for (size_t k = 0; k < symtab.sh_size / sizeof(Elf64_Sym); ++k) {
      const Elf64_Sym &symbol = symbols[k];
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_name >= strtab.sh_size ||
          !names_function(names + symbol.st_name, name))
        continue;
      link_map *map = nullptr;
      if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
      return reinterpret_cast<void *>(map->l_addr + symbol.st_value);
    }
  }
  return nullptr;
}

struct PluginPass {
  decode_instructions_virtual_fn decode;
  const Corpus *corpus;
  event_callback_fn event = nullptr;
  void *event_stream = nullptr;
  print_callback_fn print = discard_print;
  void *print_stream = nullptr;
  const char *options = nullptr;
  int newline = 0;

  // One chunk in calls of at most `per_call` instructions (0: one call).
  // Fails if a call stops before the end of its range.
  void run(const Chunk &chunk, size_t per_call = 0) const {
    const unsigned char *bytes = corpus->bytes.data();
    const size_t length = chunk.offset + chunk.length;
    const size_t step = per_call == 0 ? chunk.length : per_call * 4;
    for (size_t offset = chunk.offset; offset < length; offset += step) {
      size_t n = std::min(step, length - offset);
      uintptr_t start = corpus->vma + offset;
      uintptr_t stop = decode(start, start + n, bytes + offset, n, event, event_stream, print,
                              print_stream, options, newline);
      if (stop != start + n)
        die("the plug-in stopped at 0x%" PRIxPTR " in [0x%" PRIxPTR ", 0x%" PRIxPTR ")", stop,
            start, start + n);
    }
  }

  // `calls` calls with an empty range.
  void run_empty(int calls) const {
    uintptr_t start = corpus->vma;
    for (int i = 0; i < calls; ++i)
      decode(start, start, corpus->bytes.data(), 0, event, event_stream, print, print_stream,
             options, newline);
  }

  // Empty calls that alternate between another machine and the default
  // one, ending on the default.
  void run_switching(int calls) const {
    uintptr_t start = corpus->vma;
    for (int i = 0; i < calls; ++i)
      decode(start, start, corpus->bytes.data(), 0, event, event_stream, print, print_stream,
             i % 2 == 0 ? "mach=sparc:v9" : nullptr, newline);
  }
};

/* ------------------------------------------------------------------------ */
/* The child processes: hosts that print the corpus with fprintf            */
/* ------------------------------------------------------------------------ */

// --child-plugin PLUGIN CORPUS-FILE VMA: the plug-in with no print callback
// and /dev/null as print stream, a newline after each instruction.
// --child-floor CORPUS-FILE VMA: the bare loop with fprintf to /dev/null and
// the same newlines, for reference.
int child_main(int argc, char **argv) {
  bool plugin = strcmp(argv[1], "--child-plugin") == 0;
  if (argc != (plugin ? 5 : 4)) die("bad child arguments");
  Corpus corpus;
  corpus.bytes = read_file(argv[plugin ? 3 : 2]);
  corpus.vma = strtoull(argv[plugin ? 4 : 3], nullptr, 0);
  FILE *out = fopen("/dev/null", "w");
  if (out == nullptr) die("cannot open /dev/null");
  const Chunk whole = {0, corpus.bytes.size()};
  if (plugin) {
    decode_instructions_virtual_fn decode = load_plugin(argv[2]);
    uintptr_t end = corpus.vma + corpus.bytes.size();
    uintptr_t stop = decode(corpus.vma, end, corpus.bytes.data(), corpus.bytes.size(), nullptr,
                            nullptr, nullptr, out, nullptr, 1);
    if (stop != end) die("the plug-in stopped at 0x%" PRIxPTR, stop);
  } else {
    Floor floor(corpus, reinterpret_cast<fprintf_ftype>(&fprintf), out);
    if (floor.run(whole, true) != corpus.bytes.size() / 4) die("the floor stopped short");
  }
  fclose(out);
  return 0;
}

/* ------------------------------------------------------------------------ */
/* Stack use                                                                */
/* ------------------------------------------------------------------------ */

struct Frame {
  std::string name;
  long bytes;
  std::string kind;  // static, dynamic, dynamic,bounded
};

// Reads the .su file of tolvy.cpp: "file:line:col:signature<TAB>bytes<TAB>kind".
std::vector<Frame> read_stack_usage(const std::string &path) {
  std::vector<Frame> frames;
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return frames;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l = line;
    size_t tab = l.find('\t');
    if (tab == std::string::npos) continue;
    std::string signature = l.substr(0, tab);
    long bytes = strtol(l.c_str() + tab + 1, nullptr, 10);
    size_t tab2 = l.find('\t', tab + 1);
    std::string kind = tab2 == std::string::npos ? "" : l.substr(tab2 + 1);
    while (!kind.empty() && (kind.back() == '\n' || kind.back() == '\r')) kind.pop_back();
    // The function's name is the identifier before the parameter list.
    size_t paren = signature.find('(');
    std::string head = signature.substr(0, paren);
    size_t cut = head.find_last_of(": *&");
    frames.push_back({cut == std::string::npos ? head : head.substr(cut + 1), bytes, kind});
  }
  fclose(f);
  return frames;
}

const Frame *find_frame(const std::vector<Frame> &frames, const char *name) {
  for (const Frame &f : frames)
    if (f.name == name) return &f;
  return nullptr;
}

// The plug-in's frames that can be live at once, outermost first; the
// deepest of them, with its frames as text ("name bytes + ..."). The
// decoder's frames sit between decode_loop and the hooks it calls; a frame
// missing from the file was inlined into its caller.
long deepest_chain(const std::vector<Frame> &frames, std::string *text_out) {
  const std::vector<std::vector<const char *>> chains = {
      {"decode_instructions", "decode_instructions_virtual", "parse_options", "print_help"},
      {"decode_instructions", "decode_instructions_virtual", "setup_disassembler"},
      {"decode_instructions", "decode_instructions_virtual", "warm_up_or_complain", "print_help"},
      {"decode_instructions", "decode_instructions_virtual", "warm_up_or_complain",
       "read_zero_data_only"},
      {"decode_instructions", "decode_instructions_virtual", "decode_loop",
       "tolvy_print_address_func", "xml_event_callback"},
      {"decode_instructions", "decode_instructions_virtual", "decode_loop",
       "tolvy_read_memory_func"},
      {"decode_instructions", "decode_instructions_virtual", "decode_loop",
       "tolvy_memory_error_func"},
      {"decode_instructions", "decode_instructions_virtual", "decode_loop", "compose_close_text"},
      {"decode_instructions", "decode_instructions_virtual", "decode_loop", "xml_event_callback"},
  };
  long deepest = -1;
  for (const auto &chain : chains) {
    long sum = 0;
    std::string text;
    for (const char *name : chain) {
      const Frame *f = find_frame(frames, name);
      if (f == nullptr) continue;
      sum += f->bytes;
      if (!text.empty()) text += " + ";
      text += std::string(name) + " " + std::to_string(f->bytes);
      if (f->kind != "static") text += " (" + f->kind + ")";
    }
    if (sum > deepest) {
      deepest = sum;
      *text_out = text;
    }
  }
  return deepest;
}

/* ------------------------------------------------------------------------ */
/* Variants                                                                 */
/* ------------------------------------------------------------------------ */

// One way of decoding. A chunked variant decodes a given chunk, and its time
// in a round is the sum over the chunks; a per-call variant makes its calls
// once a round, on no chunk.
struct Variant {
  std::string name;
  std::function<void(const Chunk &)> run;
  bool per_call;
  int units;  // instructions of the corpus, or the calls of a per-call variant
  std::vector<double> ns;  // one time per round
};

size_t index_of(const std::vector<Variant> &variants, const char *name) {
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i].name == name) return i;
  die("no variant %s", name);
}

// The plug-in's own copy of the library's decoder, and its own discarding
// print function (that of its warm-up call), found in its symbol table; and
// which floor rows are left out for want of them, and why (null: none).
struct OwnCopy {
  disassembler_ftype decoder;
  fprintf_ftype discard;
  const char *left_out;
};

OwnCopy find_own_copy(const std::string &path, void *handle) {
  bool has_symbols;
  OwnCopy own;
  own.decoder = reinterpret_cast<disassembler_ftype>(
      find_plugin_function(path, handle, "print_insn_sparc", &has_symbols));
  own.discard = reinterpret_cast<fprintf_ftype>(
      find_plugin_function(path, handle, "print_to_dev_null", &has_symbols));
  own.left_out = nullptr;
  if (!has_symbols)
    own.left_out = "floor@plugin rows left out: the plug-in is stripped, no symbol table to "
                   "find its decoder in";
  else if (own.decoder == nullptr)
    own.left_out = "floor@plugin rows left out: no print_insn_sparc in the plug-in's symbol table";
  else if (own.discard == nullptr)
    own.left_out = "floor@plugin+near left out: no print_to_dev_null in the plug-in's symbol table";
  return own;
}

void *load_far_print() {
  void *module = dlopen(TOLVY_BENCH_FAR_PRINT, RTLD_NOW | RTLD_LOCAL);
  void *print = module != nullptr ? dlsym(module, "far_discard_print") : nullptr;
  if (print == nullptr) die("cannot load %s: %s", TOLVY_BENCH_FAR_PRINT, dlerror());
  return print;
}

FILE *open_dev_null() {
  FILE *f = fopen("/dev/null", "w");
  if (f == nullptr) die("cannot open /dev/null");
  return f;
}

// The first call of the process, which builds the library's opcode tables:
// its thread CPU time and heap calls.
struct FirstCall {
  double ns;
  unsigned long heap_calls;
};

FirstCall first_call(decode_instructions_virtual_fn decode, const Corpus &c) {
  unsigned long heap_before = heap_call_count();
  double t0 = cpu_now_ns();
  decode(c.vma, c.vma + 4, c.bytes.data(), 4, nullptr, nullptr, discard_print, nullptr, nullptr,
         0);
  return {cpu_now_ns() - t0, heap_call_count() - heap_before};
}

// Everything the variants run: the plug-in after its first call, the floors
// and the plug-in's passes. Built in place and never copied, since a floor's
// record points into the floor.
struct Subjects {
  Subjects(const Settings &s, const Corpus &c)
      : decode(load_plugin(s.plugin, &plugin_handle)),
        first(first_call(decode, c)),
        dev_null(open_dev_null()),
        own(find_own_copy(s.plugin, plugin_handle)),
        floor(c, discard_print, nullptr),
        floor_fprintf(c, reinterpret_cast<fprintf_ftype>(&fprintf), dev_null),
        floor_far(c, reinterpret_cast<fprintf_ftype>(load_far_print()), nullptr),
        // The floor on the plug-in's decoder shares the plug-in's code and
        // tables, so the ratio between the two is free of the few per cent
        // by which two copies of the same code can differ through where they
        // lie in memory. With the plug-in's own discarding print function
        // its print callback is as near to that decoder as in the first floor.
        floor_in_plugin(c, discard_print, nullptr, own.decoder),
        floor_in_plugin_near(c, own.discard, nullptr, own.decoder),
        plain{decode, &c},
        counted{decode, &c, count_events, &event_count},
        xml{decode, &c, nullptr, dev_null},
        printing{decode, &c, nullptr, nullptr, nullptr, dev_null},
        baseline{s.baseline.empty() ? nullptr : load_plugin(s.baseline), &c} {}
  ~Subjects() { fclose(dev_null); }
  Subjects(const Subjects &) = delete;
  Subjects &operator=(const Subjects &) = delete;

  void *plugin_handle = nullptr;
  decode_instructions_virtual_fn decode;
  FirstCall first;
  FILE *dev_null;
  unsigned long event_count = 0;
  OwnCopy own;
  Floor floor, floor_fprintf, floor_far, floor_in_plugin, floor_in_plugin_near;
  PluginPass plain, counted, xml, printing, baseline;
};

// The floor and the plug-in see the same instructions.
void check_instruction_counts(Subjects &x, const Corpus &corpus, const Chunk &whole,
                              size_t insns) {
  unsigned long floor_insns = x.floor.run(whole);
  unsigned long plugin_insns = 0;
  PluginPass{x.decode, &corpus, count_insn_events, &plugin_insns}.run(whole);
  if (floor_insns != insns || plugin_insns != insns)
    die("instruction counts differ: corpus %zu, floor %lu, plug-in %lu", insns, floor_insns,
        plugin_insns);
  if (x.own.decoder != nullptr && x.floor_in_plugin.run(whole) != insns)
    die("the plug-in's decoder stopped short");
}

std::vector<Variant> make_variants(Subjects &x, const Settings &s, size_t insns) {
  const int n = static_cast<int>(insns);
  using C = const Chunk &;
  std::vector<Variant> variants = {
      {"floor", [&x](C c) { x.floor.run(c); }, false, n, {}},
      {"floor+far", [&x](C c) { x.floor_far.run(c); }, false, n, {}},
      {"plugin", [&x](C c) { x.plain.run(c); }, false, n, {}},
      {"plugin+count", [&x](C c) { x.counted.run(c); }, false, n, {}},
      {"plugin+xml", [&x](C c) { x.xml.run(c); }, false, n, {}},
      {"calls of 256", [&x](C c) { x.plain.run(c, 256); }, false, n, {}},
      {"calls of 16", [&x](C c) { x.plain.run(c, 16); }, false, n, {}},
      {"calls of 1", [&x](C c) { x.plain.run(c, 1); }, false, n, {}},
      {"floor+fprintf", [&x](C c) { x.floor_fprintf.run(c); }, false, n, {}},
      {"plugin+fprintf", [&x](C c) { x.printing.run(c); }, false, n, {}},
      {"empty call", [&x, k = s.empty_calls](C) { x.plain.run_empty(k); }, true, s.empty_calls,
       {}},
      {"mach switch", [&x, k = s.mach_switches](C) { x.plain.run_switching(k); }, true,
       s.mach_switches, {}},
  };
  if (x.own.decoder != nullptr) {
    variants.push_back({"floor@plugin", [&x](C c) { x.floor_in_plugin.run(c); }, false, n, {}});
    if (x.own.discard != nullptr)
      variants.push_back(
          {"floor@plugin+near", [&x](C c) { x.floor_in_plugin_near.run(c); }, false, n, {}});
  }
  if (x.baseline.decode != nullptr)
    variants.push_back({"baseline", [&x](C c) { x.baseline.run(c); }, false, n, {}});
  return variants;
}

/* ------------------------------------------------------------------------ */
/* Rounds                                                                   */
/* ------------------------------------------------------------------------ */

std::vector<Chunk> cut_into_chunks(const Chunk &whole, size_t insns_per_chunk) {
  std::vector<Chunk> chunks;
  const size_t step = insns_per_chunk * 4;
  for (size_t offset = 0; offset < whole.length; offset += step)
    chunks.push_back({offset, std::min(step, whole.length - offset)});
  return chunks;
}

// Warms every path once. Then the rounds: in each, every chunk of the
// corpus is decoded by each chunked variant in turn, in an order shuffled
// afresh for every chunk, and then the per-call variants run. The floor and
// the plug-in each carry their own copy of the decoder, so a variant that
// follows another finds its code and tables cold: before it is timed on a
// chunk it decodes the stretch just before the chunk, untimed, and is timed
// warm, as a host that keeps decoding is.
void run_rounds(std::vector<Variant> &variants, const std::vector<Chunk> &chunks,
                const Chunk &whole, const Settings &s) {
  for (Variant &v : variants) v.run(whole);
  const size_t n = variants.size();
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next_random = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const size_t warm_bytes = std::min<size_t>(s.warm * 4, whole.length);
  for (int r = 0; r < s.rounds; ++r) {
    std::vector<double> round(n, 0.0);
    for (const Chunk &chunk : chunks) {
      for (size_t k = n - 1; k > 0; --k) std::swap(order[k], order[next_random() % (k + 1)]);
      size_t warm_offset =
          chunk.offset >= warm_bytes ? chunk.offset - warm_bytes : whole.length - warm_bytes;
      const Chunk warm = {warm_offset, warm_bytes};
      for (size_t i : order) {
        if (variants[i].per_call) continue;
        if (warm.length != 0) variants[i].run(warm);
        double start = cpu_now_ns();
        variants[i].run(chunk);
        round[i] += cpu_now_ns() - start;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!variants[i].per_call) continue;
      double start = cpu_now_ns();
      variants[i].run(whole);
      round[i] = cpu_now_ns() - start;
    }
    for (size_t i = 0; i < n; ++i) variants[i].ns.push_back(round[i]);
  }
}

/* ------------------------------------------------------------------------ */
/* Report                                                                   */
/* ------------------------------------------------------------------------ */

// Times from a slice of the corpus say nothing about the goals: short mode
// judges none of the timed ones.
bool judge_times = true;

const char *verdict(bool met, bool timed = true) {
  if (timed && !judge_times) return "(not judged)";
  return met ? "met" : "MISSED";
}

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char text[64];
  snprintf(text, sizeof text, "%.3f..%.3f", v.front(), v.back());
  return text;
}

// The times of the rounds, by variant.
class Figures {
 public:
  explicit Figures(const std::vector<Variant> &variants) : variants_(variants) {}

  bool has(const char *name) const {
    for (const Variant &v : variants_)
      if (v.name == name) return true;
    return false;
  }
  const Variant &get(const char *name) const { return variants_[index_of(variants_, name)]; }

  // Per-round ratios of variant a to variant b, per unit.
  std::vector<double> ratio(const char *a, const char *b) const {
    const Variant &va = get(a);
    const Variant &vb = get(b);
    std::vector<double> r;
    for (size_t i = 0; i < va.ns.size(); ++i)
      r.push_back((va.ns[i] / va.units) / (vb.ns[i] / vb.units));
    return r;
  }
  double per_unit(const char *a) const {
    const Variant &v = get(a);
    std::vector<double> r;
    for (double t : v.ns) r.push_back(t / v.units);
    return median(r);
  }

 private:
  const std::vector<Variant> &variants_;
};

void report_in_process(const Figures &f, const Settings &s, size_t chunks,
                       const char *left_out) {
  printf("In-process: %d rounds, each over %zu chunks of up to %zu instructions decoded by\n"
         "every variant in turn; thread CPU time; median over the rounds, ratio range\n",
         s.rounds, chunks, s.chunk);
  printf("  %-17s %8s  %6s  %-12s  %-14s %s\n", "variant", "ns/insn", "ratio", "range",
         "against", "");
  struct Row {
    const char *name;
    const char *against;
    const char *note;
  };
  const Row rows[] = {
      {"floor", nullptr, "the library linked in, callbacks beside it"},
      {"floor+far", "floor", "its print callback in another shared object"},
      {"floor@plugin", "floor", "the plug-in's own copy of the decoder, bare"},
      {"floor@plugin+near", "floor", "that, with a print callback beside it"},
      {"plugin", "floor", "goal <= 1.05"},
      {"plugin", "floor@plugin", "the plug-in's own code, same decoder copy"},
      {"plugin", "floor+far", "the plug-in's own code, same call layout"},
      {"plugin+count", "floor", "host event callback that counts"},
      {"plugin+xml", "floor", "XML-like writer to /dev/null"},
      {"calls of 256", "plugin", "against the same instructions in long calls"},
      {"calls of 16", "plugin", "goal <= 1.25"},
      {"calls of 1", "plugin", ""},
      {"floor+fprintf", "floor", "the bare loop printing with fprintf"},
      {"plugin+fprintf", "floor+fprintf", "the plug-in's fprintf default"},
      {"baseline", "floor", "--baseline"},
      {"plugin", "baseline", "--baseline"},
  };
  for (const Row &row : rows) {
    if (!f.has(row.name) || (row.against != nullptr && !f.has(row.against))) continue;
    if (row.against == nullptr) {
      printf("  %-17s %8.1f  %6s  %-12s  %-14s %s\n", row.name, f.per_unit(row.name), "", "", "",
             row.note);
      continue;
    }
    std::vector<double> r = f.ratio(row.name, row.against);
    printf("  %-17s %8.1f  %6.3f  %-12s  %-14s %s\n", row.name, f.per_unit(row.name), median(r),
           spread(r).c_str(), row.against, row.note);
  }
  if (left_out != nullptr) printf("  (%s)\n", left_out);
}

void report_per_call(const Figures &f, double first_call_ns) {
  const Variant &sw = f.get("mach switch");
  const Variant &em = f.get("empty call");
  std::vector<double> switch_cost;
  for (size_t i = 0; i < sw.ns.size(); ++i)
    switch_cost.push_back(sw.ns[i] / sw.units - em.ns[i] / em.units);
  printf("\nPer call\n");
  printf("  first call of the process (builds the opcode table): %.1f us\n",
         first_call_ns / 1e3);
  printf("  empty-range call: %.0f ns\n", f.per_unit("empty call"));
  printf("  call of 1 insn: %.0f ns, of 16: %.0f ns, of 256: %.0f ns\n", f.per_unit("calls of 1"),
         f.per_unit("calls of 16") * 16, f.per_unit("calls of 256") * 256);
  printf("  machine switch between calls (re-sorts the opcode table): %.0f us a switch\n",
         median(switch_cost) / 1e3);
}

// Heap calls per call in the steady state, on every kind of pass; returns
// the most of them (machine switches aside, which rebuild the tables).
double measure_heap(Subjects &x, const Chunk &whole, size_t insns) {
  printf("\nHeap calls (allocations and frees, whole process, during the calls)\n");
  printf("  first call of the process: %lu\n", x.first.heap_calls);
  auto heap_per_call = [](const std::function<void()> &run, double calls) {
    unsigned long before = heap_call_count();
    run();
    return static_cast<double>(heap_call_count() - before) / calls;
  };
  const size_t calls16 = (insns + 15) / 16;
  double heap_plain = heap_per_call([&] { x.plain.run(whole); }, 1);
  double heap_counted = heap_per_call([&] { x.counted.run(whole); }, 1);
  double heap_xml = heap_per_call([&] { x.xml.run(whole); }, 1);
  double heap_fprintf = heap_per_call([&] { x.printing.run(whole); }, 1);
  double heap_small = heap_per_call([&] { x.plain.run(whole, 16); }, static_cast<double>(calls16));
  double heap_empty = heap_per_call([&] { x.plain.run_empty(1000); }, 1000);
  PluginPass with_options = x.plain;
  with_options.options = "mach=sparc:v9b,tolvy-quiet";
  double heap_options = heap_per_call([&] { with_options.run_empty(1000); }, 1000);
  double heap_switch = heap_per_call([&] { x.plain.run_switching(10); }, 10);
  printf("  later calls: whole corpus %.0f, counting sink %.0f, xml writer %.0f, fprintf %.0f,\n"
         "  calls of 16 %.3f, empty %.3f, with options %.3f per call\n",
         heap_plain, heap_counted, heap_xml, heap_fprintf, heap_small, heap_empty, heap_options);
  printf("  a call that switches the machine: %.1f (the library frees and rebuilds its hash"
         " table)\n",
         heap_switch);
  return std::max({heap_plain, heap_counted, heap_xml, heap_fprintf, heap_small, heap_empty,
                   heap_options});
}

// Stack use of the plug-in's own code; returns the deepest chain of its
// frames, or -1 without a stack-usage file.
long report_stack(const Settings &s) {
  printf("\nStack (from -fstack-usage of tolvy.cpp, %s)\n", s.stack_usage.c_str());
  std::vector<Frame> frames = read_stack_usage(s.stack_usage);
  if (frames.empty()) {
    printf("  no stack-usage file\n");
    return -1;
  }
  std::string deepest_text;
  long deepest = deepest_chain(frames, &deepest_text);
  const Frame *entry = find_frame(frames, "decode_instructions_virtual");
  printf("  decode_instructions_virtual's own frame: %ld bytes\n", entry ? entry->bytes : -1L);
  printf("  deepest chain of the plug-in's frames: %ld bytes = %s\n", deepest,
         deepest_text.c_str());
  return deepest;
}

/* ------------------------------------------------------------------------ */
/* Whole processes                                                          */
/* ------------------------------------------------------------------------ */

// objdump, the plug-in, and for reference the bare loop printing with
// fprintf, each over the corpus (or its slice).
std::vector<std::vector<std::string>> process_argvs(const Settings &s, const Corpus &corpus) {
  std::vector<std::string> objdump_argv = {s.objdump, "-d", "-j", ".text", s.library};
  if (s.slice != 0) {
    char from[32], to[32];
    snprintf(from, sizeof from, "--start-address=0x%" PRIxPTR, corpus.vma);
    snprintf(to, sizeof to, "--stop-address=0x%" PRIxPTR, corpus.vma + corpus.bytes.size());
    objdump_argv.push_back(from);
    objdump_argv.push_back(to);
  }
  char vma[32];
  snprintf(vma, sizeof vma, "0x%" PRIxPTR, corpus.vma);
  return {objdump_argv,
          {"/proc/self/exe", "--child-plugin", s.plugin, corpus.file, vma},
          {"/proc/self/exe", "--child-floor", corpus.file, vma}};
}

// Runs the sets of processes, in an order that rotates from one set to the
// next, and reports them; returns the plug-in's speed against objdump.
double run_processes(const Settings &s, const Corpus &corpus, size_t insns) {
  const std::vector<std::vector<std::string>> argvs = process_argvs(s, corpus);
  const char *const labels[] = {"objdump -d -j .text", "plug-in, fprintf default",
                                "bare loop, fprintf"};
  std::vector<double> wall[3], cpu[3], speedup[3], wall_speedup[3];
  for (int i = 0; i < s.process_sets; ++i) {
    ProcessTime t[3];
    for (int k = 0; k < 3; ++k) {
      int j = (k + i) % 3;
      t[j] = run_process(argvs[j], "/dev/null");
    }
    for (int j = 0; j < 3; ++j) {
      wall[j].push_back(t[j].wall_ns);
      cpu[j].push_back(t[j].cpu_ns);
      // CPU time (user + system) of the whole process: what the other work
      // on a shared machine takes from its wall time does not count.
      speedup[j].push_back(t[0].cpu_ns / t[j].cpu_ns);
      wall_speedup[j].push_back(t[0].wall_ns / t[j].wall_ns);
    }
  }
  auto mips = [&](double ns) { return static_cast<double>(insns) / ns * 1e3; };
  printf("\nWhole processes, %d sets run side by side, output to /dev/null, a newline after\n"
         "each instruction. Median CPU time (user + system) and wall time; speed against\n"
         "objdump from CPU time (median of the sets, range, ratio of the best times)\n",
         s.process_sets);
  for (int j = 0; j < 3; ++j) {
    printf("  %-25s cpu %6.1f ms %5.2f M insn/s, wall %6.1f ms", labels[j], median(cpu[j]) / 1e6,
           mips(median(cpu[j])), median(wall[j]) / 1e6);
    if (j > 0)
      printf("\n  %25s x%.2f (%s, best x%.2f); from wall time x%.2f", "", median(speedup[j]),
             spread(speedup[j]).c_str(),
             *std::min_element(cpu[0].begin(), cpu[0].end()) /
                 *std::min_element(cpu[j].begin(), cpu[j].end()),
             median(wall_speedup[j]));
    printf("\n");
  }
  return median(speedup[1]);
}

/* ------------------------------------------------------------------------ */
/* Goals                                                                    */
/* ------------------------------------------------------------------------ */

// What the goals judge, besides the times of the rounds.
struct Measured {
  double objdump_ratio;  // 0 when no whole processes ran
  double heap_steady;
  long deepest;  // -1 without a stack-usage file
};

// Prints the goals; returns the untimed ones (heap calls, stack) that are
// missed, comma-separated, or nothing. The timed ones are reported only.
std::string report_goals(const Figures &f, const Settings &s, const Measured &m) {
  double plugin_ratio = median(f.ratio("plugin", "floor"));
  double calls16_ratio = median(f.ratio("calls of 16", "plugin"));
  double empty_ns = f.per_unit("empty call");
  printf("\nGoals%s\n",
         s.short_mode ? " (short mode: times from a small slice are not judged)" : "");
  printf("  plug-in / floor                 %6.3f   goal <= 1.05   %s\n", plugin_ratio,
         verdict(plugin_ratio <= 1.05));
  if (f.has("floor@plugin"))
    printf("    the plug-in's own code: plug-in / floor@plugin %.3f\n",
           median(f.ratio("plugin", "floor@plugin")));
  if (s.process_sets > 0)
    printf("  plug-in / objdump speed         %6.2f   goal >= 2.3    %s\n", m.objdump_ratio,
           verdict(m.objdump_ratio >= 2.3));
  printf("  16-insn call / 16 in long call  %6.3f   goal <= 1.25   %s\n", calls16_ratio,
         verdict(calls16_ratio <= 1.25));
  printf("  empty-range call                %6.0f ns goal < 2000   %s\n", empty_ns,
         verdict(empty_ns < 2000));
  const bool heap_met = m.heap_steady == 0;
  const bool stack_met = m.deepest <= 4096;
  printf("  heap calls per later call       %6.3f   goal 0         %s\n", m.heap_steady,
         verdict(heap_met, false));
  if (m.deepest >= 0)
    printf("  plug-in stack                   %6ld B  goal <= 4096   %s\n", m.deepest,
           verdict(stack_met, false));
  std::string missed = heap_met ? "" : "heap calls per later call";
  if (!stack_met) missed += std::string(missed.empty() ? "" : ", ") + "plug-in stack";
  return missed;
}

void pin_to_one_cpu() {
  // One CPU for the whole run, children included: no migrations mid-pass.
  int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (cpu >= 0) sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && (strcmp(argv[1], "--child-plugin") == 0 || strcmp(argv[1], "--child-floor") == 0))
    return child_main(argc, argv);
  Settings s = parse_arguments(argc, argv);
  judge_times = !s.short_mode;
  if (s.pin) pin_to_one_cpu();

  Corpus corpus = load_corpus(s);
  const size_t insns = corpus.bytes.size() / 4;
  printf("corpus: .text of %s at 0x%" PRIxPTR ", %zu bytes, %zu instructions%s\n",
         s.library.c_str(), corpus.vma, corpus.bytes.size(), insns,
         s.short_mode ? " (short mode: a slice)" : "");
  printf("plug-in: %s\n\n", s.plugin.c_str());

  Subjects x(s, corpus);
  const Chunk whole = {0, corpus.bytes.size()};
  check_instruction_counts(x, corpus, whole, insns);
  std::vector<Variant> variants = make_variants(x, s, insns);
  if (!s.profile.empty()) {
    Variant &v = variants[index_of(variants, s.profile.c_str())];
    for (int r = 0; r < s.rounds; ++r) v.run(whole);
    unlink(corpus.file.c_str());
    return 0;
  }

  const std::vector<Chunk> chunks = cut_into_chunks(whole, s.chunk);
  run_rounds(variants, chunks, whole, s);
  fflush(x.dev_null);
  const Figures figures(variants);
  report_in_process(figures, s, chunks.size(), x.own.left_out);
  report_per_call(figures, x.first.ns);

  Measured m;
  m.heap_steady = measure_heap(x, whole, insns);
  m.deepest = report_stack(s);
  m.objdump_ratio = s.process_sets > 0 ? run_processes(s, corpus, insns) : 0;
  const std::string missed = report_goals(figures, s, m);
  unlink(corpus.file.c_str());
  if (!missed.empty()) {
    fflush(stdout);
    fprintf(stderr, "tolvy_bench: goal missed: %s\n", missed.c_str());
    return 2;
  }
  return 0;
}
