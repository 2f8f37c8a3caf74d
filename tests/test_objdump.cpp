// Text identity with binutils' objdump on code nobody here wrote: the whole
// .text of the sparc64 C library, decoded through the plug-in, compared line
// by line with sparc64-linux-gnu-objdump -d on the same file.
//
// objdump prints an address as "HEX <symbol+offset>" where the plug-in
// prints 0x and 16 digits; that is the one difference normalised away.
#include <gtest/gtest.h>

#include "host.h"
#include "objdump_text.h"

using namespace tolvy_test;

namespace {

// "call  2ec10 <abort@@GLIBC_2.2>" -> "call  0x000000000002ec10"
std::string normalise(const std::string &text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t lt = text.find(" <", i);
    size_t gt = lt == std::string::npos ? lt : text.find('>', lt);
    size_t h = lt;
    while (h != std::string::npos && h > i && is_hex(text[h - 1])) --h;
    if (gt == std::string::npos || h == lt) {
      out += text.substr(i);
      break;
    }
    char full[32];
    snprintf(full, sizeof full, "0x%016llx",
             std::stoull(text.substr(h, lt - h), nullptr, 16));
    out += text.substr(i, h - i);
    out += full;
    i = gt + 1;
  }
  return out;
}

TEST(Objdump, NormaliseReplacesOnlySymbolisedAddresses) {
  EXPECT_EQ(normalise("call  2ec10 <abort@@GLIBC_2.2>"), "call  0x000000000002ec10");
  EXPECT_EQ(normalise("add  %l7, 0x3dc, %l7\t! 2d13dc <h_nerr@@GLIBC_2.2+0x14b220>"),
            "add  %l7, 0x3dc, %l7\t! 0x00000000002d13dc");
  EXPECT_EQ(normalise("be,pn   %xcc, 2ec6c <abort@@GLIBC_2.2+0x5c>"),
            "be,pn   %xcc, 0x000000000002ec6c");
  EXPECT_EQ(normalise("sethi  %hi(0x2d1000), %l7"), "sethi  %hi(0x2d1000), %l7");
}

TEST(Objdump, WholeCLibraryTextIsIdentical) {
  std::vector<ObjdumpLine> expected = read_objdump(TOLVY_LIBC_DISASSEMBLY);
  for (ObjdumpLine &e : expected) e.text = normalise(e.text);
  std::vector<unsigned char> code = read_bytes(TOLVY_LIBC_TEXT);
  ASSERT_GT(expected.size(), 100000u);
  ASSERT_EQ(code.size() % 4, 0u);
  const uintptr_t start = expected.front().address;

  // Optionally only the first N instructions (for slow, emulated runs).
  size_t count = code.size() / 4;
  if (const char *limit = getenv("TOLVY_OBJDUMP_SAMPLE")) count = std::min(count, std::stoul(limit));
  code.resize(count * 4);

  GuardedBuffer buf(code);
  Recorder r;
  EXPECT_EQ(r.run(start, start + code.size(), buf.data(), buf.size()), start + code.size());
  std::vector<Recorder::Insn> got = r.instructions();
  ASSERT_EQ(got.size(), count);

  size_t compared = 0, identical = 0;
  for (const ObjdumpLine &e : expected) {
    if (e.address >= start + code.size()) continue;
    size_t index = (e.address - start) / 4;
    ASSERT_EQ(got[index].address, e.address);
    ASSERT_EQ(e.word, word_at(code, index * 4));
    ++compared;
    if (got[index].text == e.text) {
      ++identical;
    } else {
      ADD_FAILURE() << std::hex << e.address << ": objdump \"" << e.text << "\" plug-in \""
                    << got[index].text << "\"";
      if (compared - identical > 20) break;
    }
  }
  EXPECT_EQ(compared, count);
  printf("objdump comparison: %zu of %zu instructions identical\n", identical, compared);
}

}  // namespace
