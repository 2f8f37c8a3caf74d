// The XML-like event writer: what a host that gives an event stream but no
// event callback finds on that stream.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "host.h"

using namespace tolvy_test;

namespace {

// An in-memory FILE whose text can be read back.
class MemStream {
 public:
  MemStream() : file_(open_memstream(&data_, &size_)) {}
  ~MemStream() {
    if (file_ != nullptr) fclose(file_);
    free(data_);
  }
  FILE *file() const { return file_; }
  std::string text() {
    fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char *data_ = nullptr;
  size_t size_ = 0;
  FILE *file_;
};

// Events on a stream of their own, text through the host's print callback.
std::string tags_for(const std::vector<unsigned char> &code, uintptr_t end, const char *options,
                     uintptr_t *stop = nullptr, Recorder *printed = nullptr) {
  GuardedBuffer buf(code);
  MemStream events;
  Recorder local;
  Recorder *r = printed != nullptr ? printed : &local;
  uintptr_t result = Plugin::get().virt(kStart, end, buf.data(), buf.size(), nullptr, events.file(),
                                        Recorder::print_callback, r, options, 0);
  if (stop != nullptr) *stop = result;
  return events.text();
}

TEST(Writer, TagStreamOfAWholeCall) {
  uintptr_t stop = 0;
  Recorder printed;
  std::string tags = tags_for(words({kSave, kCall, kNop, kSethiL7, kAddL7}), kStart + 20, nullptr,
                              &stop, &printed);
  EXPECT_EQ(stop, kStart + 20);
  // Opening tags for "insns" and "mach", one "insn" tag per instruction
  // whatever its address, a done pair for each closing text with attributes,
  // and no closing tag for the range after a normal end. One line, nothing
  // between the tags.
  EXPECT_EQ(tags,
            "<dis:insns><dis:mach name='sparc:v9b'>"
            "<dis:insn></dis:insn>"
            "<dis:insn><dis:addr/><dis:insn_done type='jsr' delay='1'/></dis:insn>"
            "<dis:insn></dis:insn>"
            "<dis:insn></dis:insn>"
            "<dis:insn><dis:addr/><dis:insn_done type='dref' dsize='4'/></dis:insn>");
  // The writer answers null to "addr/", so the library prints each address.
  EXPECT_EQ(printed.text,
            "save  %sp, -176, %sp"
            "call  0x0000000000010010"
            "nop "
            "sethi  %hi(0x2d1000), %l7"
            "add  %l7, 0x3dc, %l7\t! 0x00000000002d13dc");
}

TEST(Writer, TagStreamOfFailedAndEmptyCalls) {
  struct {
    std::vector<unsigned char> code;
    uintptr_t end;
    const char *options;
    const char *tags;
  } cases[] = {
      // The range reaches past the buffer: the failing instruction's tag
      // stays open and the range's closing tag follows it.
      {words({kNop}), kStart + 8, nullptr,
       "<dis:insns><dis:mach name='sparc:v9b'><dis:insn></dis:insn><dis:insn></dis:insns>"},
      // No decoder for the machine.
      {words({kNop}), kStart + 4, "mach=nosuch",
       "<dis:insns><dis:mach name='unknown'></dis:insns>"},
      // An empty range: the opening tags alone.
      {words({kNop}), kStart, "mach=sparc:v9a", "<dis:insns><dis:mach name='sparc:v9a'>"},
  };
  for (const auto &c : cases) {
    Recorder printed;
    EXPECT_EQ(tags_for(c.code, c.end, c.options, nullptr, &printed), c.tags);
  }
}

// One FILE for text and events, fprintf as the print callback: the tags and
// the text interleave in the order of the calls, the address right after
// "<dis:addr/>" and each newline after the instruction's closing tag.
TEST(Writer, SharedStreamInterleavesTagsAndText) {
  GuardedBuffer buf(words({kCall, kNop}));
  const char *expected =
      "<dis:insns><dis:mach name='sparc:v9b'>"
      "<dis:insn>call  <dis:addr/>0x000000000001000c"
      "<dis:insn_done type='jsr' delay='1'/></dis:insn>\n"
      "<dis:insn>nop </dis:insn>\n";
  {
    MemStream shared;
    EXPECT_EQ(Plugin::get().virt(kStart, kStart + 8, buf.data(), buf.size(), nullptr, shared.file(),
                                 nullptr, shared.file(), nullptr, 1),
              kStart + 8);
    EXPECT_EQ(shared.text(), expected);
  }
  // Standard output as the event stream and nothing else: fprintf prints
  // to standard output too.
  testing::internal::CaptureStdout();
  Plugin::get().virt(kStart, kStart + 8, buf.data(), buf.size(), nullptr, stdout, nullptr, nullptr,
                     nullptr, 1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// Help text and complaints go through the print callback, never to the
// event stream.
TEST(Writer, HelpAndComplaintStayOffTheEventStream) {
  Recorder printed;
  EXPECT_EQ(tags_for(words({kNop}), kStart + 4, "help,mach=nosuch", nullptr, &printed),
            "<dis:insns><dis:mach name='unknown'></dis:insns>");
  EXPECT_NE(printed.text.find("tolvy: bad mach=nosuch\n"), std::string::npos);
}

}  // namespace
