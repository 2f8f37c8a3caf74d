/*
 * Loads the plug-in with dlopen, drives its virtual-address entry point with recording callbacks,
 * and gives tests guarded memory, child processes and expected texts. A Recorder passes itself as
 * both stream arguments, so the two static callbacks append to one shared record. Each event
 * stores the length of the printed text on its arrival, and the later queries cut the text at
 * those positions. A run clears nothing, so a second run on the same Recorder adds to the first
 * one's record.
 */
#include "host.h"

#include "format_text.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tolvy_test {

Plugin Plugin::load(const char *path) {
  Plugin p{};
  // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test; RTLD_LOCAL
  // keeps this build's names from resolving references in libraries loaded later.
  p.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (p.handle == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    abort();
  }
  p.virt = reinterpret_cast<decode_instructions_virtual_fn>(p.symbol("decode_instructions_virtual"));
  p.in_place = reinterpret_cast<decode_instructions_fn>(p.symbol("decode_instructions"));
  // For a data symbol dlsym gives the variable's address, so these two need one more dereference
  // than the functions above to reach an entry point.
  p.virt_word = static_cast<const decode_instructions_virtual_fn *>(p.symbol("decode_func_virtual_address"));
  p.in_place_word = static_cast<const decode_instructions_fn *>(p.symbol("decode_func_address"));
  if (!p.virt || !p.in_place || !p.virt_word || !p.in_place_word) {
    fprintf(stderr, "%s lacks an entry point\n", path);
    abort();
  }
  return p;
}

const Plugin &Plugin::get() {
  static const Plugin plugin = load(TOLVY_PLUGIN_PATH);
  return plugin;
}

void *Plugin::symbol(const char *name) const { return dlsym(handle, name); }

void *Recorder::event_callback(void *stream, const char *event, void *arg) {
  Recorder *r = static_cast<Recorder *>(stream);
  Event e{event, reinterpret_cast<uintptr_t>(arg), "", r->text.size()};
  // The event is compared with the unexpanded format. Only for this event is arg read as a string;
  // otherwise it is kept as a number and never dereferenced.
  if (strcmp(event, "mach name='%s'") == 0 && arg != nullptr) e.name = static_cast<const char *>(arg);
  r->events.push_back(e);
  r->event_streams.push_back(stream);
  return strcmp(event, "addr/") == 0 ? r->addr_result : nullptr;
}

// A null stream is accepted: the text is formatted and its length returned, as printf would, but
// nothing is recorded.
int Recorder::print_callback(void *stream, const char *format, ...) {
  Recorder *r = static_cast<Recorder *>(stream);
  va_list args;
  va_start(args, format);
  std::string out = format_text(format, args);
  va_end(args);
  if (r != nullptr) {
    r->prints.push_back(Print{format, out, stream});
    r->text += out;
  }
  return static_cast<int>(out.size());
}

uintptr_t Recorder::run(uintptr_t start, uintptr_t end, const unsigned char *bytes, size_t length,
                        const char *options, int newline) {
  return Plugin::get().virt(start, end, bytes, length, event_callback, this, print_callback, this,
                            options, newline);
}

std::vector<std::string> Recorder::event_texts() const {
  std::vector<std::string> out;
  for (const Event &e : events) out.push_back(e.text);
  return out;
}

// With events at text positions 0 and 5 and nine characters printed, event 0 yields characters 0
// to 4 and event 1 yields 5 to 8. The index must be below events.size().
std::string Recorder::text_after(size_t i) const {
  size_t from = events[i].text_pos;
  size_t to = i + 1 < events.size() ? events[i + 1].text_pos : text.size();
  return text.substr(from, to - from);
}

// Pairs each "insn" with its closing event, stepping over the "addr/" events between them, so the
// text spans the addresses printed inside the instruction. An instruction without a close ends the
// list.
std::vector<Recorder::Insn> Recorder::instructions() const {
  std::vector<Insn> out;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].text != "insn") continue;
    size_t j = i + 1;
    while (j < events.size() && events[j].text == "addr/") ++j;
    // "/insns" shares the five-character prefix, so it has to be excluded by name.
    if (j == events.size() || events[j].text.compare(0, 5, "/insn") != 0 || events[j].text == "/insns")
      break;
    Insn insn{events[i].arg, text.substr(events[i].text_pos, events[j].text_pos - events[i].text_pos),
              events[j].text, events[j].arg};
    out.push_back(insn);
  }
  return out;
}

const char *guard_name(Guard guard) {
  return guard == Guard::after ? "guard page after the buffer" : "guard page before the buffer";
}

GuardedBuffer::GuardedBuffer(const std::vector<unsigned char> &bytes, Guard guard)
    : size_(bytes.size()) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5 bytes take 4096 and 4097 take 8192. Zero
  // bytes would give an empty body, so that case is raised to one page.
  size_t body = (size_ + page - 1) / page * page;
  if (body == 0) body = page;
  // A guard page on each side of the body; the data lies against one of them.
  map_size_ = body + 2 * page;
  // Everything starts inaccessible and only the body is opened below, which leaves the outer two
  // pages as guards.
  void *m = mmap(nullptr, map_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) abort();
  map_ = static_cast<unsigned char *>(m);
  if (mprotect(map_ + page, body, PROT_READ | PROT_WRITE) != 0) abort();
  // Against the page after: the data ends where that page begins (with no
  // bytes, the data pointer sits on it). Against the page before: the data
  // begins where that page ends.
  data_ = guard == Guard::after ? map_ + page + body - size_ : map_ + page;
  if (size_ != 0) memcpy(data_, bytes.data(), size_);
  // Read-only once filled, so a write into the buffer crashes as well.
  if (mprotect(map_ + page, body, PROT_READ) != 0) abort();
}

GuardedBuffer::~GuardedBuffer() { munmap(map_, map_size_); }

void in_child(const std::function<void()> &body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  fflush(stdout);
  fflush(stderr);
  const pid_t child = fork();
  ASSERT_NE(child, -1) << "fork failed";
  if (child == 0) {
    body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers and static destructors inherited from the parent. It does not
    // flush stdio either, hence the flushes before it.
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the child died of signal " << WTERMSIG(status);
  } else {
    const int exit_status = WEXITSTATUS(status);
    EXPECT_EQ(exit_status, 0) << "the child failed (its failures are above)";
  }
}

int wait_for_child(int child, double seconds) {
  // The monotonic clock keeps the limit unaffected by changes to the system time.
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and still adds up: from 1.9 s to 2.1 s is 1 - 0.8
    // = 0.2 s.
    double waited = static_cast<double>(now.tv_sec - start.tv_sec) +
                    static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9;
    if (waited >= seconds) break;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(child, SIGKILL);
  // Reaps the killed child so that it does not remain a zombie.
  waitpid(child, nullptr, 0);
  return -1;
}

std::string read_file(FILE *f) {
  fflush(f);
  rewind(f);
  std::string out;
  char chunk[4096];
  // Appending by count keeps any zero bytes in the file.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) out.append(chunk, n);
  return out;
}

std::vector<unsigned char> words(std::initializer_list<uint32_t> list) {
  std::vector<unsigned char> out;
  for (uint32_t w : list) {
    // Shifting puts the high byte first whatever the host's byte order: 0x9de3bf50 becomes 9d e3
    // bf 50.
    out.push_back(static_cast<unsigned char>(w >> 24));
    out.push_back(static_cast<unsigned char>(w >> 16));
    out.push_back(static_cast<unsigned char>(w >> 8));
    out.push_back(static_cast<unsigned char>(w));
  }
  return out;
}

Texts formats(const Recorder &r) {
  Texts out;
  for (const Print &p : r.prints) out.push_back(p.format);
  return out;
}

std::string out_of_bounds(uintptr_t address) {
  char text[64];
  // The address is padded to 16 digits, so 0x10000 prints as 0x0000000000010000. The text is
  // always 45 characters long and fits the buffer.
  snprintf(text, sizeof text, "Address 0x%016llx is out of bounds.\n",
           static_cast<unsigned long long>(address));
  return text;
}

}  // namespace tolvy_test
