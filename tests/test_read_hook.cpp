// Reads the library makes through the plug-in: served from the host's buffer
// exactly when they lie wholly inside it.
#include <gtest/gtest.h>

#include "host.h"

using namespace tolvy_test;

namespace {

const uintptr_t S = 0x10000;
const uint32_t kNop = 0x01000000;

// The last word of the buffer ends on the guard page's edge and is served.
TEST(ReadHook, ReadEndingAtTheBufferEndIsServed) {
  GuardedBuffer buf(words({kNop, kNop, 0x9de3bf50}));
  Recorder r;
  EXPECT_EQ(r.run(S, S + 12, buf.data(), buf.size()), S + 12);
  EXPECT_EQ(r.instructions().back().text, "save  %sp, -176, %sp");
}

// A read that starts inside the buffer and reaches past its end is refused,
// even though it lies inside the range.
TEST(ReadHook, ReadReachingPastTheBufferIsRefused) {
  std::vector<unsigned char> bytes = words({kNop, kNop});
  bytes.resize(5);
  GuardedBuffer buf(bytes);
  Recorder r;
  EXPECT_EQ(r.run(S, S + 8, buf.data(), buf.size()), S + 4);
  EXPECT_EQ(r.text_after(4), "Address 0x0000000000010004 is out of bounds.\n");
  // The report is the library's format with the address as its argument.
  EXPECT_EQ(r.prints.back().format, "Address 0x%s is out of bounds.\n");
}

// The range is 6 bytes, the second instruction crosses its end. With a
// buffer of 8 bytes it is decoded whole; in place, the buffer is the range
// and the read is refused.
TEST(ReadHook, BoundIsTheBufferNotTheRange) {
  std::vector<unsigned char> code = words({kNop, 0x9de3bf50});
  GuardedBuffer buf(code);
  Recorder virt;
  EXPECT_EQ(virt.run(S, S + 6, buf.data(), buf.size()), S + 8);
  EXPECT_EQ(virt.instructions().size(), 2u);

  uintptr_t at = reinterpret_cast<uintptr_t>(buf.data());
  Recorder in_place;
  EXPECT_EQ(Plugin::get().in_place(at, at + 6, Recorder::event_callback, &in_place,
                                   Recorder::print_callback, &in_place, nullptr),
            at + 4);
  char expected[64];
  snprintf(expected, sizeof expected, "Address 0x%016llx is out of bounds.\n",
           static_cast<unsigned long long>(at + 4));
  EXPECT_EQ(in_place.text, std::string("nop ") + expected);
  EXPECT_EQ(in_place.events.back().text, "/insns");
  EXPECT_EQ(in_place.events.back().arg, at + 4);
}

// An or of an immediate looks back at the word before it for a sethi. At the
// start of the buffer that read is refused silently: no annotation, no
// report, no failure.
TEST(ReadHook, LookBackBeforeTheBufferIsRefusedSilently) {
  std::vector<unsigned char> code = words({0x03048d15, 0x8210602a});
  GuardedBuffer whole(code);
  GuardedBuffer second_only(std::vector<unsigned char>(code.begin() + 4, code.end()));

  Recorder r;
  EXPECT_EQ(r.run(S + 4, S + 8, second_only.data(), second_only.size()), S + 8);
  EXPECT_EQ(r.text, "or  %g1, 0x2a, %g1");
  EXPECT_EQ(r.instructions().back().close, "/insn");

  Recorder annotated;
  annotated.run(S, S + 8, whole.data(), whole.size());
  EXPECT_EQ(annotated.instructions().back().text, "or  %g1, 0x2a, %g1\t! 0x000000001234542a");
}

// Start addresses near the top of the address space: offsets and sums must
// not wrap around.
TEST(ReadHook, NoWrapAroundAtTheTopOfTheAddressSpace) {
  GuardedBuffer buf(words({kNop, kNop}));
  const uintptr_t top = ~uintptr_t{0} - 7;  // the buffer covers the last 8 addresses
  Recorder r;
  EXPECT_EQ(r.run(top, ~uintptr_t{0}, buf.data(), buf.size()), top + 8);
  EXPECT_EQ(r.instructions().size(), 2u);
}

}  // namespace
