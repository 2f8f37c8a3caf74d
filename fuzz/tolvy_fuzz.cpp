// libFuzzer harness for tolvy.so.
//
// Each input is split into a flags byte (newline flag, which side of the
// buffer touches a guard page, what the host answers to "addr/", which
// built-in event sink to use), a start address, an end address, a machine,
// an options string, a code length and the code bytes. With them it calls
//   1. decode_instructions_virtual with callbacks that record everything,
//   2. decode_instructions_virtual with the built-in sinks: no print callback
//      and a print stream on /dev/null; no event callback and an event stream
//      on /dev/null (the XML-like writer) or none (the null sink),
//   3. decode_instructions in place over the buffer itself,
// and checks what must hold for every input: the result lies within the
// range plus one instruction and within the bytes that were served, the
// events come in protocol order with consistent addresses, "/insns" comes
// last and only after a failure, a failure is a refused read of bytes that
// really lie outside the buffer, and newlines follow exactly the closing
// events. The buffer lies against a PROT_NONE page on one side (chosen per
// input), so a read past that side faults.
#include <errno.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "format_text.h"
#include "sparc_machines.h"
#include "tolvy.h"

namespace {

// One thing the plug-in delivered: an event, or a piece of printed text.
struct Entry {
  bool is_event;
  std::string text;    // event text, or the formatted print text
  std::string format;  // print format
  uintptr_t arg;       // event argument
  std::string name;    // the machine name of "mach name='%s'"
};

struct Collector {
  std::vector<Entry> log;
  bool answer_addr = false;  // the host claims to print addresses itself

  static void *event(void *stream, const char *text, void *arg) {
    Collector *c = static_cast<Collector *>(stream);
    Entry e{true, text, "", reinterpret_cast<uintptr_t>(arg), ""};
    if (strcmp(text, "mach name='%s'") == 0 && arg != nullptr) e.name = static_cast<const char *>(arg);
    c->log.push_back(std::move(e));
    return strcmp(text, "addr/") == 0 && c->answer_addr ? stream : nullptr;
  }

  static int print(void *stream, const char *format, ...) {
    Collector *c = static_cast<Collector *>(stream);
    va_list args;
    va_start(args, format);
    std::string out = tolvy_test::format_text(format, args);
    va_end(args);
    c->log.push_back(Entry{false, out, format, 0, ""});
    return static_cast<int>(out.size());
  }
};

[[noreturn]] void fail(const char *what, const Collector &c, uintptr_t start, uintptr_t end,
                       size_t length, uintptr_t result) {
  fprintf(stderr, "tolvy_fuzz: %s\n  start %#llx end %#llx length %zu result %#llx\n", what,
          static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), length,
          static_cast<unsigned long long>(result));
  for (const Entry &e : c.log) {
    if (e.is_event)
      fprintf(stderr, "  event %s [%#llx]\n", e.text.c_str(), static_cast<unsigned long long>(e.arg));
    else
      fprintf(stderr, "  print %s\n", e.text.c_str());
  }
  abort();
}

// Whether the read hook may serve the 4 bytes at addr: wholly inside the
// buffer, computed without wrap-around.
bool servable(uintptr_t addr, uintptr_t start, size_t length) {
  if (addr < start) return false;
  uintptr_t offset = addr - start;
  return offset <= length && 4 <= length - offset;
}

std::string out_of_bounds(uintptr_t addr) {
  char text[64];
  snprintf(text, sizeof text, "Address 0x%016llx is out of bounds.\n",
           static_cast<unsigned long long>(addr));
  return text;
}

// "/insn", then optionally " type='WORD'", " dsize='N'", " delay='N'" in
// that order, N a non-zero decimal from -128 to 127.
bool valid_close(const std::string &t) {
  if (t.compare(0, 5, "/insn") != 0) return false;
  size_t i = 5;
  static const char *const words[] = {"unknown", "branch", "condbranch", "jsr",
                                      "condjsr", "dref",   "dref2"};
  if (t.compare(i, 7, " type='") == 0) {
    i += 7;
    bool found = false;
    for (const char *w : words) {
      size_t n = strlen(w);
      if (t.compare(i, n + 1, std::string(w) + "'") == 0) {
        i += n + 1;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  for (const char *attr : {" dsize='", " delay='"}) {
    if (t.compare(i, 8, attr) != 0) continue;
    i += 8;
    size_t digits_from = i + (i < t.size() && t[i] == '-');
    size_t j = digits_from;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j == digits_from || j - digits_from > 3 || j >= t.size() || t[j] != '\'') return false;
    long v = strtol(t.c_str() + i, nullptr, 10);
    if (v == 0 || v < -128 || v > 127) return false;
    i = j + 1;
  }
  return i == t.size();
}

// Checks one recorded call against the protocol.
void check(const Collector &c, uintptr_t start, uintptr_t end, size_t length, uintptr_t result,
           int newline) {
  const std::vector<Entry> &log = c.log;
  auto bad = [&](const char *what) { fail(what, c, start, end, length, result); };

  size_t i = 0;
  while (i < log.size() && !log[i].is_event) ++i;  // help text, complaint
  const size_t opening = i;
  if (i >= log.size() || log[i].text != "insns" || log[i].arg != start) bad("first event is not insns");
  ++i;
  if (i >= log.size() || log[i].text != "mach name='%s'" || log[i].name.empty())
    bad("no mach event after insns");
  ++i;
  if (i < log.size() && log[i].is_event && log[i].text == "format bytes-per-line='%p'/") ++i;

  bool complained = false;
  for (size_t k = 0; k < opening; ++k)
    if (log[k].format == "tolvy: ") complained = true;

  uintptr_t addr = start;
  bool failed = false;
  if (i < log.size() && log[i].is_event && log[i].text == "/insns") {
    // No decoder for the machine: nothing decoded, whatever the range.
    if (!complained && log[1 + opening].name != "unknown") bad("no decoder, but no complaint");
    if (log[i].arg != start) bad("/insns without decoder is not at start");
    failed = true;
    ++i;
  } else {
    while (addr < end) {
      // Text may only come between an instruction's events.
      if (i >= log.size() || !log[i].is_event || log[i].text != "insn") bad("expected insn");
      if (log[i].arg != addr) bad("insn address does not follow on");
      ++i;
      std::string text;
      while (i < log.size() && (!log[i].is_event || log[i].text == "addr/")) {
        if (!log[i].is_event) text += log[i].text;
        ++i;
      }
      if (i >= log.size()) bad("instruction without a closing event");
      if (log[i].text == "/insns") {
        if (log[i].arg != addr) bad("/insns not at the failing instruction");
        if (servable(addr, start, length)) bad("decoding failed on bytes inside the buffer");
        if (text != out_of_bounds(addr)) bad("failure without the out-of-bounds report");
        failed = true;
        ++i;
        break;
      }
      if (!valid_close(log[i].text)) bad("malformed closing text");
      if (!servable(addr, start, length)) bad("decoded bytes from outside the buffer");
      if (log[i].arg - addr != 4) bad("closing address is not 4 past the instruction");
      const bool wrapped = log[i].arg < addr;
      addr = log[i].arg;
      ++i;
      if (newline != 0) {
        if (i >= log.size() || log[i].is_event || log[i].format != "\n") bad("missing newline");
        ++i;
      }
      // An instruction that ends at the top of the address space ends the
      // range there.
      if (wrapped) break;
    }
  }
  if (i != log.size()) bad("something after the last event");
  for (size_t k = opening; k < log.size(); ++k)
    if (newline == 0 && !log[k].is_event && log[k].format == "\n") bad("newline not asked for");
  if (result != addr) bad("result is not the address reached");
  if (!failed && start < end && result - start < end - start) bad("stopped early without /insns");

  // Within the range plus one instruction, and within the bytes served.
  uintptr_t advanced = result - start;
  if (advanced > length) bad("result beyond the buffer");
  if (start >= end) {
    if (result != start) bad("empty range moved");
  } else if (end - start < ~uintptr_t{0} - 3 && advanced > end - start + 3) {
    bad("result beyond the range plus one instruction");
  }
}

// Pages around the buffer: [guard][data pages][guard]. The bytes go against
// the front guard or against the back one.
struct Arena {
  static const size_t kData = 1u << 16;
  unsigned char *map = nullptr;
  size_t page = 0;

  Arena() {
    page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, kData + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) abort();
    map = static_cast<unsigned char *>(m);
  }
  unsigned char *data() const { return map + page; }

  const unsigned char *place(const unsigned char *bytes, size_t n, bool front) {
    if (mprotect(data(), kData, PROT_READ | PROT_WRITE) != 0) abort();
    unsigned char *at = front ? data() : data() + kData - n;
    if (n != 0) memcpy(at, bytes, n);
    if (mprotect(data(), kData, PROT_READ) != 0) abort();
    return at;
  }
};

// The machines an input may choose, by index: the names of
// testing/sparc-machines.txt, then two that have no decoder.
// fuzz/make_corpus.py numbers them the same way.
const char *const machines[] = {TOLVY_SPARC_MACHINE_NAMES, "plugin", "no-such-machine"};

FILE *dev_null() {
  static FILE *f = fopen("/dev/null", "w");
  if (f == nullptr) abort();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Arena arena;
  FuzzedDataProvider in(data, size);

  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  static const int newlines[] = {0, 1, -1, 2};
  const int newline = newlines[flags & 3];
  const bool front = (flags & 4) != 0;
  const bool answer_addr = (flags & 8) != 0;
  const bool null_event_sink = (flags & 16) != 0;
  const bool no_options = (flags & 32) != 0;

  const uint8_t start_mode = in.ConsumeIntegral<uint8_t>();
  const uint64_t start_raw = in.ConsumeIntegral<uint64_t>();
  uintptr_t start;
  switch (start_mode & 3) {
    case 0: start = 0x10000 + (start_raw & 0xfff); break;
    case 1: start = ~uintptr_t{0} - (start_raw & 0xff); break;  // the top of the space
    case 2: start = start_raw & 0xff; break;                     // look-backs below zero
    default: start = start_raw; break;
  }
  const uint8_t end_mode = in.ConsumeIntegral<uint8_t>();
  const uint64_t end_raw = in.ConsumeIntegral<uint64_t>();
  uintptr_t end;
  switch (end_mode & 3) {
    case 0: end = start + (end_raw & 0x3ff); break;  // may wrap past the top
    case 1: end = start - (end_raw & 0x3f); break;   // start at or above end
    case 2: end = ~uintptr_t{0}; break;
    default: end = end_raw; break;
  }
  // Most inputs keep the built-in machine: a change of machine makes the
  // library rebuild its tables, which costs more than the rest of the input.
  const uint8_t machine_byte = in.ConsumeIntegral<uint8_t>();
  const char *machine = machine_byte < 192 ? nullptr
                                           : machines[(machine_byte - 192) % (sizeof machines / sizeof *machines)];
  const uint16_t length_raw = in.ConsumeIntegral<uint16_t>();
  std::string options = in.ConsumeRandomLengthString(4096);
  if (machine != nullptr) options = std::string("mach=") + machine + "," + options;
  const char *opts = no_options && machine == nullptr ? nullptr : options.c_str();

  std::vector<unsigned char> code = in.ConsumeRemainingBytes<unsigned char>();
  size_t length = length_raw < code.size() ? length_raw : code.size();
  if (length > Arena::kData) length = Arena::kData;
  const unsigned char *buf = arena.place(code.data(), length, front);
  // With no bytes, the buffer pointer itself may sit on a guard page.

  Collector collected;
  collected.answer_addr = answer_addr;
  uintptr_t result = decode_instructions_virtual(start, end, buf, length, Collector::event,
                                                 &collected, Collector::print, &collected, opts,
                                                 newline);
  check(collected, start, end, length, result, newline);

  // The built-in sinks: same result.
  uintptr_t sinks = decode_instructions_virtual(start, end, buf, length, nullptr,
                                                null_event_sink ? nullptr : dev_null(), nullptr,
                                                dev_null(), opts, newline);
  if (sinks != result) fail("built-in sinks give another result", collected, start, end, length, sinks);

  // In place: the buffer is exactly the range.
  uintptr_t at = reinterpret_cast<uintptr_t>(buf);
  Collector in_place;
  in_place.answer_addr = answer_addr;
  uintptr_t placed = decode_instructions(at, at + length, Collector::event, &in_place,
                                         Collector::print, &in_place, opts);
  check(in_place, at, at + length, length, placed, 0);
  return 0;
}
