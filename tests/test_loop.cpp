// The decoding loop: event sequences, results, newlines and "addr/".
#include <gtest/gtest.h>

#include "host.h"

using namespace tolvy_test;

namespace {

// The range is empty whenever the end is not above the start, and the result is then the start,
// not the end. The buffer still holds a decodable save, so a loop entered by mistake would show up
// as an "insn" event and as text.
TEST(Loop, EmptyAndReversedRangesEmitOnlyTheOpeningEvents) {
  GuardedBuffer buf(words({kSave}));
  // In unsigned arithmetic the last two ends minus kStart wrap to huge values, so a loop that
  // tested the difference instead of comparing the addresses would fail here.
  for (uintptr_t end : {kStart, kStart - 4, uintptr_t{0}}) {
    Recorder r;
    EXPECT_EQ(r.run(kStart, end, buf.data(), buf.size()), kStart);
    EXPECT_EQ(r.event_texts(), (Texts{"insns", "mach name='%s'"}));
    EXPECT_EQ(r.events[0].arg, kStart);
    EXPECT_EQ(r.events[1].name, "sparc:v9b");
    EXPECT_EQ(r.text, "");
  }
}

TEST(Loop, OneInstruction) {
  GuardedBuffer buf(words({kSave}));
  Recorder r;
  EXPECT_EQ(r.run(kStart, kStart + 4, buf.data(), buf.size()), kStart + 4);
  EXPECT_EQ(r.event_texts(), (Texts{"insns", "mach name='%s'", "insn", "/insn"}));
  EXPECT_EQ(r.events[2].arg, kStart);
  EXPECT_EQ(r.events[3].arg, kStart + 4);
  EXPECT_EQ(r.text, "save  %sp, -176, %sp");
}

TEST(Loop, EachClosingEventCarriesTheNextInstructionsAddress) {
  GuardedBuffer buf(words({kSave, kCall, kNop, kNop, kRestore}));
  Recorder r;
  EXPECT_EQ(r.run(kStart, kStart + 20, buf.data(), buf.size(), nullptr, 1), kStart + 20);
  std::vector<Recorder::Insn> insns = r.instructions();
  // Stops the test on a short list, because the fixed indexes below would read past its end.
  ASSERT_EQ(insns.size(), 5u);
  for (size_t i = 0; i < insns.size(); ++i) {
    EXPECT_EQ(insns[i].address, kStart + 4 * i);
    EXPECT_EQ(insns[i].next, kStart + 4 * i + 4);
  }
  // The newline follows each closing event, before the next "insn".
  EXPECT_EQ(r.text, "save  %sp, -176, %sp\ncall  0x0000000000010010\nnop \nnop \nrestore \n");
  // The target is relative to the call's own address: this one stands at kStart + 4 and gives
  // 0x10010, while the same word at kStart gives 0x1000c in AddressEventAndItsResult.
  EXPECT_EQ(insns[1].text, "call  0x0000000000010010");
  EXPECT_EQ(insns[2].text, "nop ");
  // Event 6 closes the call: two opening events, two for the save, then "insn", "addr/" and
  // "/insn" at 4, 5 and 6.
  EXPECT_EQ(r.text_after(6), "\n");
  EXPECT_EQ(r.text.back(), '\n');
  EXPECT_EQ(r.events.back().text, "/insn");
}

TEST(Loop, NewlineFlag) {
  GuardedBuffer buf(words({kNop, kNop, kNop}));
  // Any non-zero value turns newlines on, a negative one included.
  for (int flag : {-1, 1, 2, 0}) {
    Recorder r;
    r.run(kStart, kStart + 12, buf.data(), buf.size(), nullptr, flag);
    EXPECT_EQ(r.text, flag != 0 ? "nop \nnop \nnop \n" : "nop nop nop ") << flag;
    if (flag != 0) {
      // Each newline is its own print call, right after a closing event.
      size_t newlines = 0;
      for (const Print &p : r.prints) newlines += p.format == "\n";
      EXPECT_EQ(newlines, 3u);
    }
  }
}

TEST(Loop, InPlaceCallsNeverPrintNewlines) {
  std::vector<unsigned char> code = words({kNop, kNop});
  Recorder r;
  // The addresses are those of the vector's own storage, with no separate buffer, so the vector
  // must stay alive and unresized during the call.
  EXPECT_EQ(Plugin::get().in_place(reinterpret_cast<uintptr_t>(code.data()),
                                   reinterpret_cast<uintptr_t>(code.data()) + code.size(),
                                   Recorder::event_callback, &r, Recorder::print_callback, &r,
                                   nullptr),
            reinterpret_cast<uintptr_t>(code.data()) + 8);
  EXPECT_EQ(r.text, "nop nop ");
}

TEST(Loop, AddressEventAndItsResult) {
  GuardedBuffer buf(words({kCall}));
  struct {
    // The value 1 << 40 becomes 0 when cut to 32 bits, so a result narrowed to int would look null
    // and the address would be printed twice, by host and plug-in.
    void *result;
    const char *text;
  } cases[] = {
      {nullptr, "call  0x000000000001000c"},
      {reinterpret_cast<void *>(1), "call  "},
      // Only the high half set still counts as "printed by the host".
      {reinterpret_cast<void *>(uintptr_t{1} << 40), "call  "},
  };
  for (const auto &c : cases) {
    Recorder r;
    r.addr_result = c.result;
    r.run(kStart, kStart + 4, buf.data(), buf.size());
    EXPECT_EQ(r.event_texts(),
              (Texts{"insns", "mach name='%s'", "insn", "addr/", "/insn type='jsr' delay='1'"}));
    // The event carries the call's target, 0x10000 + 12 = 0x1000c, not the address of the call.
    EXPECT_EQ(r.events[3].arg, kStart + 12);
    // "addr/" comes after the text before the address.
    EXPECT_EQ(r.events[3].text_pos, 6u);
    EXPECT_EQ(r.text, c.text);
  }
}

// Non-null results for events other than "addr/" change nothing.
TEST(Loop, OtherEventResultsAreIgnored) {
  // Neither word raises "addr/", the one event whose result matters; with a call in this list the
  // texts would differ.
  GuardedBuffer buf(words({kSave, kNop}));
  Recorder plain;
  plain.run(kStart, kStart + 8, buf.data(), buf.size());
  auto always = [](void *stream, const char *event, void *arg) -> void * {
    Recorder::event_callback(stream, event, arg);
    return reinterpret_cast<void *>(1);
  };
  Recorder r;
  r.addr_result = reinterpret_cast<void *>(1);
  EXPECT_EQ(Plugin::get().virt(kStart, kStart + 8, buf.data(), buf.size(), always, &r,
                               Recorder::print_callback, &r, nullptr, 0),
            kStart + 8);
  EXPECT_EQ(r.event_texts(), plain.event_texts());
  EXPECT_EQ(r.text, plain.text);
}

// The library reports a data size for the annotated or of a sethi/or pair;
// the load after it must not inherit it.
TEST(Loop, PerInstructionFieldsAreClearedBeforeEachDecode) {
  // The order matters: the or must directly follow its sethi to be annotated, and the load must
  // come right after the or.
  GuardedBuffer buf(words({kSethiG1, kOrG1, kLdG1, kCall, kNop}));
  Recorder r;
  r.run(kStart, kStart + 20, buf.data(), buf.size());
  std::vector<Recorder::Insn> insns = r.instructions();
  ASSERT_EQ(insns.size(), 5u);
  EXPECT_EQ(insns[1].close, "/insn type='dref' dsize='4'");
  EXPECT_EQ(insns[2].close, "/insn");
  EXPECT_EQ(insns[3].close, "/insn type='jsr' delay='1'");
  // The nop after the call checks the same for the type and the delay count.
  EXPECT_EQ(insns[4].close, "/insn");
}

}  // namespace
