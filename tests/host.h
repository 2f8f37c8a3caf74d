// A test host for tolvy.so: loads the plug-in as a host does, and records
// everything that reaches its callbacks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tolvy.h"

namespace tolvy_test {

using Texts = std::vector<std::string>;

// The address most tests decode their code at.
const uintptr_t kStart = 0x10000;
const uintptr_t kTop = ~uintptr_t{0};  // the last address there is

// Instruction words the tests decode, with their text.
const uint32_t kSave = 0x9de3bf50;     // save  %sp, -176, %sp
const uint32_t kCall = 0x40000003;     // call  (its own address + 12); a jsr with a delay slot
const uint32_t kNop = 0x01000000;      // nop
const uint32_t kRestore = 0x81e80000;  // restore
// sethi %hi(0x12345400), %g1, then or %g1, 0x2a, %g1: the or reads the word
// before it, finds the sethi and is annotated "! 0x000000001234542a".
const uint32_t kSethiG1 = 0x03048d15, kOrG1 = 0x8210602a;
const uint32_t kLdG1 = 0xc2006000;  // ld  [ %g1 ], %g1
// sethi %hi(0x2d1000), %l7, then add %l7, 0x3dc, %l7: annotated like the or.
const uint32_t kSethiL7 = 0x2f000b44, kAddL7 = 0xae05e3dc;

// The help text, each line one call of the print callback.
const char kHelpHeading[] = "tolvy output options:\n";
const char kHelpMachLine[] = "  mach=<arch>   select disassembly mode\n";
const char kHelpHelpLine[] = "  help          print this message\n";
const std::string kHelp = std::string(kHelpHeading) + kHelpMachLine + kHelpHelpLine;

// The plug-in, loaded once per process with dlopen. The entry points are
// found by name; the data words are looked up beside them.
struct Plugin {
  void *handle;
  decode_instructions_virtual_fn virt;  // by name
  decode_instructions_fn in_place;      // by name
  const decode_instructions_virtual_fn *virt_word;
  const decode_instructions_fn *in_place_word;

  static const Plugin &get();
  // Loads another build of the plug-in (a test-only variant).
  static Plugin load(const char *path);
  void *symbol(const char *name) const;
};

// One call of the event callback. text_pos is how much print text had
// arrived before it, so text between two events can be cut out.
struct Event {
  std::string text;
  uintptr_t arg;
  std::string name;  // the argument as text, for "mach name='%s'"
  size_t text_pos;
};

// One call of the print callback: its format, the text it produced and its
// stream argument.
struct Print {
  std::string format;
  std::string text;
  void *stream;
};

struct Recorder {
  std::vector<Event> events;
  std::vector<Print> prints;
  std::string text;             // all printed text, concatenated
  void *addr_result = nullptr;  // what the event callback answers to "addr/"
  std::vector<void *> event_streams;  // the stream argument of each event

  static void *event_callback(void *stream, const char *event, void *arg);
  static int print_callback(void *stream, const char *format, ...);

  // decode_instructions_virtual with this recorder on both sides.
  uintptr_t run(uintptr_t start, uintptr_t end, const unsigned char *bytes, size_t length,
                const char *options = nullptr, int newline = 0);

  // Event texts alone, in order.
  std::vector<std::string> event_texts() const;
  // Printed text between event i and the next event (or the end).
  std::string text_after(size_t i) const;

  // One decoded instruction: its address, text and closing event.
  struct Insn {
    uintptr_t address;
    std::string text;
    std::string close;
    uintptr_t next;
  };
  std::vector<Insn> instructions() const;
};

// Which side of a GuardedBuffer's bytes lies against its PROT_NONE page.
enum class Guard {
  after,   // the guard page begins right after the last byte
  before,  // the guard page ends right before the first byte
};
const Guard kBothGuards[] = {Guard::after, Guard::before};
const char *guard_name(Guard guard);

// Bytes placed against a PROT_NONE guard page on one side: a read that
// strays past that edge crashes. The other side is readable zero padding up
// to the page boundary, where a stray read goes unnoticed; tests that must
// catch reads on both sides run with each guard.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(const std::vector<unsigned char> &bytes, Guard guard = Guard::after);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer &) = delete;
  GuardedBuffer &operator=(const GuardedBuffer &) = delete;
  const unsigned char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char *map_ = nullptr;
  size_t map_size_ = 0;
  unsigned char *data_ = nullptr;
  size_t size_ = 0;
};

// Runs body in a child process of its own (fork), for a test that needs
// state the process has only once, and expects the child to pass: body's
// failures are reported by the child as they happen, and the child exits
// with status 1 after any of them.
void in_child(const std::function<void()> &body);

// Waits at most `seconds` for a child process; kills it when it has not
// ended by then. Returns its exit status; -1 when it hung or was killed by
// a signal.
int wait_for_child(int child, double seconds);

// Everything written to f so far (flushed and read from its start).
std::string read_file(FILE *f);

// Big-endian bytes of SPARC instruction words.
std::vector<unsigned char> words(std::initializer_list<uint32_t> list);

// The format of each print call, in order.
Texts formats(const Recorder &r);

// The report of a refused read at `address`, as the plug-in prints it.
std::string out_of_bounds(uintptr_t address);

}  // namespace tolvy_test
