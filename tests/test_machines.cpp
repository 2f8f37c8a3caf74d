// Text identity with binutils' objdump for every SPARC machine BFD knows.
// The words of tests/cases/machine-words.txt (each opcode pattern of the
// library's table, with and without operand bits, a few sethi pairs, and
// random words) are decoded from address 0 through the plug-in with
// mach=<machine>, and once with no options for the built-in machine, and
// compared line by line with sparc64-linux-gnu-objdump -D -b binary
// -m <machine> on the same bytes, disassembled at build time.
//
// The one difference allowed is in how an address is written. objdump
// (which finds no symbols in raw bytes) prints 0x and its digits without
// leading zeros, and for a machine with 32-bit addresses only the low 32
// bits; the plug-in prints 0x and 16 digits of the 64-bit value the library
// computes: sign-extended for such a machine where a value lies below 0
// (b 0xfffffffffffffff8 where objdump prints b 0xfffffff8), and with the
// carry of a sethi pair's sum past bit 31 (! 0x0000000100000bff where
// objdump prints ! 0xbff).
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include "host.h"
#include "objdump_text.h"

using namespace tolvy_test;

namespace {

// One line of machine-words.txt: "c0000000  # ld".
struct Word {
  uint32_t word;
  std::string origin;
};

std::vector<Word> read_words(const char *path) {
  std::vector<Word> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || !is_hex(line[0])) continue;
    size_t hash = line.find('#');
    out.push_back(Word{static_cast<uint32_t>(std::stoul(line, nullptr, 16)),
                       hash == std::string::npos ? "" : line.substr(hash + 2)});
  }
  return out;
}

std::vector<std::string> split(const std::string &list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

// The machines whose addresses BFD gives 32 bits (bfd/cpu-sparc.c): V7/V8,
// SPARClet, SPARClite and the V8+ family.
bool has_32_bit_addresses(const std::string &mach) {
  return mach == "sparc" || mach.compare(0, 12, "sparc:sparcl") == 0 ||
         mach.compare(0, 12, "sparc:v8plus") == 0;
}

// An address as objdump prints it: for a 32-bit machine, its low 32 bits.
std::string objdump_address(uint64_t value, bool bits32) {
  if (bits32) value &= 0xffffffffu;
  char out[24];
  snprintf(out, sizeof out, "0x%llx", static_cast<unsigned long long>(value));
  return out;
}

// The text of each instruction the plug-in decoded, with every address it
// announced by an "addr/" event (and printed right after it as 0x and 16
// digits) written as objdump prints it. Text at such a place that is not
// the announced address is left as it is, so the comparison shows it.
std::vector<std::string> texts_in_objdump_form(const Recorder &r, bool bits32) {
  std::vector<std::string> out;
  std::string text;
  size_t pos = 0;
  bool open = false;
  for (const Event &e : r.events) {
    if (e.text == "insn") {
      open = true;
      text.clear();
      pos = e.text_pos;
    } else if (open && e.text == "addr/") {
      text += r.text.substr(pos, e.text_pos - pos);
      pos = e.text_pos;
      char printed[24];
      snprintf(printed, sizeof printed, "0x%016llx", static_cast<unsigned long long>(e.arg));
      if (r.text.compare(pos, strlen(printed), printed) == 0) {
        text += objdump_address(e.arg, bits32);
        pos += strlen(printed);
      }
    } else if (open && e.text.compare(0, 5, "/insn") == 0 && e.text != "/insns") {
      out.push_back(text + r.text.substr(pos, e.text_pos - pos));
      open = false;
    }
  }
  return out;
}

// The digits of objdump's section line, "00000000 <.data>:": 8 for a
// machine with 32-bit addresses, 16 for one with 64-bit addresses.
size_t objdump_address_digits(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find(" <.data>:");
    if (at != std::string::npos) return at;
  }
  return 0;
}

TEST(MachineWords, BytesAreTheWordList) {
  std::vector<Word> words = read_words(TOLVY_MACHINE_WORDS);
  std::vector<unsigned char> code = read_bytes(TOLVY_MACHINE_BYTES);
  ASSERT_GT(words.size(), 4000u);
  ASSERT_EQ(code.size(), words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i)
    ASSERT_EQ(word_at(code, i * 4), words[i].word) << "word " << i << ": " << words[i].origin;
}

TEST(MachineWords, AddressesAsObjdumpPrintsThem) {
  EXPECT_EQ(objdump_address(0x10, false), "0x10");
  EXPECT_EQ(objdump_address(0, true), "0x0");
  EXPECT_EQ(objdump_address(0xfffffffffffffff8ull, false), "0xfffffffffffffff8");
  EXPECT_EQ(objdump_address(0xfffffffffffffff8ull, true), "0xfffffff8");
  EXPECT_EQ(objdump_address(0x80000010ull, true), "0x80000010");
  // Neither zero- nor sign-extended 32 bits: objdump cuts them all the same.
  EXPECT_EQ(objdump_address(0x100000bffull, true), "0xbff");
  EXPECT_EQ(objdump_address(0x100000bffull, false), "0x100000bff");
  EXPECT_EQ(objdump_address(0xffffffff7ffffff8ull, true), "0x7ffffff8");
}

// Decodes the words with the options given and compares each text with
// objdump's for the machine mach.
void expect_objdump_text(const std::string &mach, const char *options) {
  std::string dis = std::string(TOLVY_MACHINE_DIS_DIR) + "/" + mach + ".dis";
  for (char &c : dis) c = c == ':' ? '-' : c;
  const bool bits32 = has_32_bit_addresses(mach);
  ASSERT_EQ(objdump_address_digits(dis), bits32 ? 8u : 16u) << dis;
  std::vector<ObjdumpLine> expected = read_objdump(dis);
  std::vector<Word> words = read_words(TOLVY_MACHINE_WORDS);
  std::vector<unsigned char> code = read_bytes(TOLVY_MACHINE_BYTES);
  ASSERT_EQ(code.size(), words.size() * 4);
  ASSERT_EQ(expected.size(), words.size());

  GuardedBuffer buf(code);
  Recorder r;
  EXPECT_EQ(r.run(0, code.size(), buf.data(), buf.size(), options), code.size());
  ASSERT_GE(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].name, mach);
  std::vector<std::string> got = texts_in_objdump_form(r, bits32);
  ASSERT_EQ(got.size(), words.size());

  size_t identical = 0, differing = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    ASSERT_EQ(expected[i].address, i * 4);
    ASSERT_EQ(expected[i].word, words[i].word);
    if (got[i] == expected[i].text) {
      ++identical;
    } else if (++differing <= 20) {
      ADD_FAILURE() << mach << " " << std::hex << i * 4 << ": " << words[i].word << " ("
                    << words[i].origin << ") objdump \"" << expected[i].text << "\" plug-in \""
                    << got[i] << "\"";
    }
  }
  EXPECT_EQ(identical, words.size());
  printf("%s%s: %zu of %zu instructions identical\n", mach.c_str(),
         options == nullptr ? " (default)" : "", identical, words.size());
}

class Machine : public ::testing::TestWithParam<std::string> {};

TEST_P(Machine, TextIsIdenticalToObjdump) {
  const std::string options = "mach=" + GetParam();
  expect_objdump_text(GetParam(), options.c_str());
}

// Without a mach= option the plug-in decodes for its built-in machine.
TEST(MachineDefault, TextIsIdenticalToObjdumpForSparcV9b) {
  expect_objdump_text("sparc:v9b", nullptr);
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
  std::string name = info.param;
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Objdump, Machine, ::testing::ValuesIn(split(TOLVY_SPARC_MACHINES)),
                         test_name);

}  // namespace
