// Golden cases: real instructions, their text and their closing events, read
// from cases/instructions.txt.
#include <gtest/gtest.h>

#include <ctype.h>

#include <fstream>
#include <sstream>

#include "host.h"

using namespace tolvy_test;

namespace {

struct Case {
  int line;
  uintptr_t start;      // kStart unless the case says at=ADDR
  std::string options;  // mach=NAME when the case gives one
  std::vector<uint32_t> words;
  std::string text;
  std::string close;
};

// Strips only spaces in front but spaces and tabs behind, so a leading tab counts in comparisons.
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(' ');
  size_t b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Turns a backslash followed by t into a tab; any other backslash is kept as it is.
std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 't') {
      out += '\t';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  std::ifstream in(TOLVY_CASES_DIR "/instructions.txt");
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    size_t bar1 = line.find('|'), bar2 = line.find('|', bar1 + 1);
    Case c{n, kStart, "", {}, unescape(trim(line.substr(bar1 + 1, bar2 - bar1 - 1))),
           trim(line.substr(bar2 + 1))};
    std::istringstream ws(line.substr(0, bar1));
    for (std::string w; ws >> w;) {
      if (w.compare(0, 3, "at=") == 0)
        c.start = static_cast<uintptr_t>(std::stoull(w.substr(3), nullptr, 16));
      else if (w.compare(0, 5, "mach=") == 0)
        c.options = w;
      else
        c.words.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
    }
    cases.push_back(c);
  }
  return cases;
}

// How many addresses the text holds as the plug-in prints them: 0x and 16
// hexadecimal digits.
size_t printed_addresses(const std::string &text) {
  size_t n = 0;
  for (size_t p = text.find("0x"); p != std::string::npos; p = text.find("0x", p + 2)) {
    size_t digits = 0;
    while (p + 2 + digits < text.size() && isxdigit(static_cast<unsigned char>(text[p + 2 + digits])))
      ++digits;
    n += digits == 16;
  }
  return n;
}

// Decodes the case's words at its start address from a buffer against the
// given guard page, and checks the last instruction.
void expect_case(const Case &c, const std::vector<unsigned char> &bytes, Guard guard) {
  SCOPED_TRACE(guard_name(guard));
  GuardedBuffer buf(bytes, guard);
  Recorder r;
  const uintptr_t end = c.start + bytes.size();
  EXPECT_EQ(r.run(c.start, end, buf.data(), buf.size(), c.options.empty() ? nullptr : c.options.c_str()),
            end);
  std::vector<Recorder::Insn> insns = r.instructions();
  ASSERT_EQ(insns.size(), c.words.size());
  // Trailing blanks ("nop ") are the library's; the objdump comparison
  // checks them.
  EXPECT_EQ(trim(insns.back().text), c.text);
  EXPECT_EQ(insns.back().close, c.close);
  // One "addr/" event for each address in the text.
  size_t addrs = 0;
  for (const Event &e : r.events) addrs += e.text == "addr/";
  size_t printed = 0;
  for (const Recorder::Insn &i : insns) printed += printed_addresses(i.text);
  EXPECT_EQ(addrs, printed);
}

// Each case with the guard page after its buffer and before it: the first
// instruction of a case may look back before the buffer.
TEST(GoldenCases, TextAndClosingEventOfEachInstruction) {
  std::vector<Case> cases = load_cases();
  ASSERT_GT(cases.size(), 10u);
  for (const Case &c : cases) {
    SCOPED_TRACE("instructions.txt line " + std::to_string(c.line));
    std::vector<unsigned char> bytes;
    for (uint32_t w : c.words) {
      std::vector<unsigned char> b = words({w});
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    for (Guard guard : kBothGuards) expect_case(c, bytes, guard);
  }
}

}  // namespace
