// tolvy-dis: decodes a file of raw SPARC machine code through the tolvy
// plug-in, one instruction a line.
//
//   tolvy-dis [--tags] PLUGIN FILE [START [OPTIONS]]
//
// PLUGIN is the path of tolvy.so, FILE holds the code bytes, START is the
// address of the file's first byte (hexadecimal, with or without 0x;
// default 0) and OPTIONS is the plug-in's options string (for example
// "mach=sparc:v9" or "help").
// With --tags the plug-in writes its events as "dis:" tags to standard
// output, interleaved with the text.
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tolvy.h"

namespace {

// Prefixes each instruction with its address, as objdump does.
void *print_address_events(void *stream, const char *event, void *arg) {
  if (strcmp(event, "insn") == 0)
    fprintf(static_cast<FILE *>(stream), "%8" PRIxPTR ":\t", reinterpret_cast<uintptr_t>(arg));
  return nullptr;
}

// Reads a hexadecimal address, with or without a "0x" prefix: digits only,
// at least one, and no more than an address holds. No sign and no blanks.
bool parse_address(const char *text, uintptr_t *out) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  if (*text == '\0') return false;
  uintptr_t value = 0;
  for (; *text != '\0'; ++text) {
    unsigned digit;
    if (*text >= '0' && *text <= '9')
      digit = *text - '0';
    else if (*text >= 'a' && *text <= 'f')
      digit = *text - 'a' + 10;
    else if (*text >= 'A' && *text <= 'F')
      digit = *text - 'A' + 10;
    else
      return false;
    if (value > (UINTPTR_MAX >> 4)) return false;  // one digit more than an address holds
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

int usage() {
  fprintf(stderr, "usage: tolvy-dis [--tags] PLUGIN FILE [START [OPTIONS]]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool tags = argc > 1 && strcmp(argv[1], "--tags") == 0;
  int first = tags ? 2 : 1;
  if (argc - first < 2 || argc - first > 4) return usage();
  const char *plugin = argv[first];
  const char *file = argv[first + 1];
  uintptr_t start = 0;
  if (argc - first > 2 && !parse_address(argv[first + 2], &start)) {
    fprintf(stderr, "tolvy-dis: START must be a hexadecimal address (0x optional), not '%s'\n",
            argv[first + 2]);
    return 2;
  }
  const char *options = argc - first > 3 ? argv[first + 3] : nullptr;

  FILE *in = fopen(file, "rb");
  if (in == nullptr) {
    perror(file);
    return 1;
  }
  std::vector<unsigned char> code;
  unsigned char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0;) code.insert(code.end(), chunk, chunk + n);
  fclose(in);

  // The range ends at the file's end; a file that reaches the top of the
  // address space exactly is decoded up to there, and one that runs past it
  // is refused.
  uintptr_t end = start + code.size();
  if (!code.empty() && code.size() - 1 > UINTPTR_MAX - start) {
    fprintf(stderr, "tolvy-dis: %s (%zu bytes) at 0x%" PRIxPTR " runs past the top of the address space\n",
            file, code.size(), start);
    return 2;
  }
  if (!code.empty() && end == 0) end = UINTPTR_MAX;  // up to the top exactly

  void *handle = dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "tolvy-dis: %s\n", dlerror());
    return 1;
  }
  auto entry = reinterpret_cast<const decode_instructions_virtual_fn *>(
      dlsym(handle, "decode_func_virtual_address"));
  if (entry == nullptr) {
    fprintf(stderr, "tolvy-dis: %s\n", dlerror());
    return 1;
  }

  uintptr_t stop = tags ? (*entry)(start, end, code.data(), code.size(), nullptr, stdout, nullptr,
                                   stdout, options, 1)
                        : (*entry)(start, end, code.data(), code.size(), print_address_events,
                                   stdout, nullptr, stdout, options, 1);
  if (tags) fputc('\n', stdout);
  fflush(stdout);
  // A result below the start has wrapped past zero: decoding reached the top.
  if (stop < end && stop >= start) {
    fprintf(stderr, "tolvy-dis: decoding stopped at 0x%" PRIxPTR "\n", stop);
    return 1;
  }
  return 0;
}
