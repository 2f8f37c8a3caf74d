// A test host for tolvy.so: loads the plug-in as a host does, and records
// everything that reaches its callbacks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tolvy.h"

namespace tolvy_test {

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

// Bytes placed so that the byte after the last one, and the byte before the
// first, lie on PROT_NONE pages: any read outside the buffer crashes.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(const std::vector<unsigned char> &bytes);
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

// Everything written to f so far (flushed and read from its start).
std::string read_file(FILE *f);

// Big-endian bytes of SPARC instruction words.
std::vector<unsigned char> words(std::initializer_list<uint32_t> list);

}  // namespace tolvy_test
