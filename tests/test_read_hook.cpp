// Reads the library makes through the plug-in: served from the host's buffer
// exactly when they lie wholly inside it. Every case runs twice, with the
// guard page right after the buffer and right before it, so that a read
// straying past either edge crashes.
#include <gtest/gtest.h>

#include "host.h"

using namespace tolvy_test;

namespace {

// Each call decodes the first `bytes` bytes of nop, nop, save, nop.
const char *const kEndTexts[] = {"nop ", "nop ", "save  %sp, -176, %sp", "nop "};

struct EndCase {
  const char *what;
  size_t bytes;
  uintptr_t end;   // the range's end, as an offset from its start
  bool in_place;   // decode_instructions over the buffer: the range is the buffer
  size_t decoded;  // instructions decoded before the call ends
  bool refused;    // the next instruction's read is refused and ends the call
};

const EndCase kEndCases[] = {
    {"the last word ends at the buffer's end", 12, 12, false, 3, false},
    // The range ends inside an instruction that the buffer holds: it is
    // decoded whole. The bound is the buffer, not the range.
    {"range ends inside the third word of three", 12, 10, false, 3, false},
    {"range ends inside the second word of two", 8, 6, false, 2, false},
    // A read that starts inside the buffer and reaches past its end is
    // refused, even when it lies inside the range.
    {"a word reaching one byte past the buffer", 5, 8, false, 1, true},
    {"the buffer is the range, which ends inside a word", 10, 10, false, 2, true},
    {"no bytes", 0, 16, false, 0, true},
    {"one byte", 1, 16, false, 0, true},
    {"three bytes", 3, 16, false, 0, true},
    {"a range of a gigabyte", 12, uintptr_t{1} << 30, false, 3, true},
    {"a range up to the top of the address space", 12, kTop - kStart, false, 3, true},
    // In place the buffer is the range: the second word crosses its end.
    {"in place, the range ends inside the second word", 8, 6, true, 1, true},
};

uintptr_t run_end_case(const EndCase &c, const GuardedBuffer &buf, uintptr_t start, Recorder &r) {
  if (!c.in_place) return r.run(start, start + c.end, buf.data(), buf.size(), nullptr, 1);
  return Plugin::get().in_place(start, start + c.end, Recorder::event_callback, &r,
                                Recorder::print_callback, &r, nullptr);
}

// The events and the text: each decoded instruction with its newline (none
// in place), then for a refused read its "insn", the report and "/insns",
// with no closing event and no newline for the failing instruction.
void expect_end_case(const EndCase &c, const Recorder &r, uintptr_t start) {
  Texts events = {"insns", "mach name='%s'"};
  std::vector<uintptr_t> args = {start, 0};
  std::string text;
  for (size_t i = 0; i < c.decoded; ++i) {
    events.insert(events.end(), {"insn", "/insn"});
    args.insert(args.end(), {start + 4 * i, start + 4 * i + 4});
    text += std::string(kEndTexts[i]) + (c.in_place ? "" : "\n");
  }
  const uintptr_t at = start + 4 * c.decoded;
  if (c.refused) {
    events.insert(events.end(), {"insn", "/insns"});
    args.insert(args.end(), {at, at});
    text += out_of_bounds(at);
    // The report is the library's format with the address as its argument.
    ASSERT_FALSE(r.prints.empty());
    EXPECT_EQ(r.prints.back().format, "Address 0x%s is out of bounds.\n");
  }
  ASSERT_EQ(r.event_texts(), events);
  for (size_t i = 0; i < args.size(); ++i)
    if (i != 1) EXPECT_EQ(r.events[i].arg, args[i]) << "event " << i;
  EXPECT_EQ(r.text, text);
}

TEST(ReadHook, ReadsAreServedUpToTheBufferEndAndRefusedPastIt) {
  for (Guard guard : kBothGuards) {
    for (const EndCase &c : kEndCases) {
      SCOPED_TRACE(std::string(c.what) + ", " + guard_name(guard));
      std::vector<unsigned char> bytes = words({kNop, kNop, kSave, kNop});
      bytes.resize(c.bytes);
      GuardedBuffer buf(bytes, guard);
      const uintptr_t start = c.in_place ? reinterpret_cast<uintptr_t>(buf.data()) : kStart;
      Recorder r;
      EXPECT_EQ(run_end_case(c, buf, start, r), start + 4 * c.decoded);
      expect_end_case(c, r, start);
    }
  }
}

// An or of an immediate reads the word before it for a sethi of the same
// register, and the word before that when the first is a delayed branch.
// A look-back before the start of the buffer is refused silently: no
// annotation, no report, no failure.
TEST(ReadHook, LookBackBeforeTheBufferIsRefusedSilently) {
  const uint32_t kCallFar = 0x40000010;  // a delayed branch before the or
  struct {
    const char *what;
    std::vector<unsigned char> code;
    uintptr_t start;
    const char *text;  // of the or, the last instruction
    const char *close;
  } cases[] = {
      {"the or first, one word before it", words({kOrG1}), kStart + 4, "or  %g1, 0x2a, %g1",
       "/insn"},
      {"a branch first, two words before the or", words({kCallFar, kOrG1}), kStart,
       "or  %g1, 0x2a, %g1", "/insn"},
      {"the sethi one word back", words({kSethiG1, kOrG1}), kStart,
       "or  %g1, 0x2a, %g1\t! 0x000000001234542a", "/insn type='dref' dsize='4'"},
      {"the sethi two words back, past the branch", words({kSethiG1, kCallFar, kOrG1}), kStart,
       "or  %g1, 0x2a, %g1\t! 0x000000001234542a", "/insn type='dref' dsize='4'"},
  };
  for (Guard guard : kBothGuards) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + guard_name(guard));
      GuardedBuffer buf(c.code, guard);
      const uintptr_t end = c.start + c.code.size();
      Recorder r;
      EXPECT_EQ(r.run(c.start, end, buf.data(), buf.size()), end);
      std::vector<Recorder::Insn> insns = r.instructions();
      ASSERT_EQ(insns.size(), c.code.size() / 4);
      EXPECT_EQ(insns.back().text, c.text);
      EXPECT_EQ(insns.back().close, c.close);
      // Nothing printed but the instructions' own text.
      std::string all;
      for (const Recorder::Insn &i : insns) all += i.text;
      EXPECT_EQ(r.text, all);
    }
  }
}

}  // namespace
