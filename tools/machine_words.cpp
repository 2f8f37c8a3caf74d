// Prints the instruction words that tests/test_machines.cpp decodes for
// every SPARC machine, as tests/cases/machine-words.txt holds them: for each
// distinct opcode pattern of the opcodes library's SPARC table
// (sparc_opcodes), its match bits alone and once more with its don't-care
// bits (neither match nor lose) filled at random; then a few sethi pairs,
// whose second instruction the decoder annotates with the value the pair
// builds; then random words. All randomness comes from one fixed seed, so
// the output depends only on the table.
//
// Built from the build's own opcodes library, the one linked into the
// plug-in (target tolvy_machine_words, not built by default):
//
//   cmake --build build --target tolvy_machine_words
//   build/tests/tolvy_machine_words > tests/cases/machine-words.txt
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <set>

extern "C" {
#include "opcode/sparc.h"
}

namespace {

const unsigned random_words = 2048;
const std::mt19937::result_type seed = 0x746f6c76;  // "tolv"

// A sethi, then an instruction that adds or ors an immediate to its
// register: the decoder annotates the second with the sum ("! 0x..."),
// which it computes in 64 bits. Chosen around bit 31, where a machine with
// 32-bit addresses prints less than the 64-bit value.
struct SethiPair {
  uint32_t words[3];
  const char *what;
};
const SethiPair sethi_pairs[] = {
    {{0x03048d15, 0x8210602a}, "sethi/or: 0x1234542a"},
    {{0x03000000, 0x82107fff}, "sethi/or -1: all 64 bits set"},
    {{0x03000000, 0x82007ff8}, "sethi/add -8: below 0"},
    {{0x033fffff, 0x82006010}, "sethi/add: 0xfffffc10, bit 31 set"},
    {{0x03200000, 0x82007ffc}, "sethi/add -4: 0x7ffffffc"},
    {{0x03200000, 0x82107ffc}, "sethi/or -4: below 0"},
    {{0x11000040, 0xd2023ffc}, "sethi/ld [%o0 - 4]: 0xfffc"},
    {{0x03048d15, 0x40000004, 0x8210602a}, "sethi/call/or: looked up past the call"},
    {{0x033fffff, 0x82006fff}, "sethi/add: 0x100000bff, carries past bit 31"},
};

void print_header() {
  printf(
      "# Instruction words decoded for every SPARC machine by test_machines.cpp\n"
      "# and, at build time, by sparc64-linux-gnu-objdump -D -b binary -m <name>.\n"
      "# One big-endian word a line, in order from address 0; after '#' the\n"
      "# sparc_opcodes entry whose match bits the word carries (\"operands\": its\n"
      "# don't-care bits filled at random), the sethi pair it belongs to (the\n"
      "# second word annotated with the value the pair builds), or \"random\".\n"
      "#\n"
      "# Generated from the opcodes library's table by tools/machine_words.cpp:\n"
      "#   cmake --build build --target tolvy_machine_words\n"
      "#   build/tests/tolvy_machine_words > tests/cases/machine-words.txt\n");
}

}  // namespace

int main() {
  std::mt19937 rng(seed);
  std::set<unsigned long> seen;
  print_header();
  printf("# %d opcode table entries\n", sparc_num_opcodes);
  for (int i = 0; i < sparc_num_opcodes; ++i) {
    const sparc_opcode &op = sparc_opcodes[i];
    const unsigned long match = op.match & 0xffffffffUL;
    const unsigned long free_bits = ~(op.match | op.lose) & 0xffffffffUL;
    // One random draw per entry, used or not, so that each entry's variant
    // depends only on its position in the table.
    const unsigned long filled = match | (rng() & free_bits);
    if (seen.insert(match).second) printf("%08lx  # %s\n", match, op.name);
    if (seen.insert(filled).second) printf("%08lx  # %s, operands\n", filled, op.name);
  }
  for (const SethiPair &pair : sethi_pairs)
    for (uint32_t w : pair.words)
      if (w != 0) printf("%08x  # %s\n", static_cast<unsigned>(w), pair.what);
  for (unsigned i = 0; i < random_words; ++i) printf("%08lx  # random\n", static_cast<unsigned long>(rng()));
  return 0;
}
