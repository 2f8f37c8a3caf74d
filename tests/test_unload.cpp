// A host that loads the plug-in, makes one call and unloads it, again and
// again. The opcodes library builds its decoding tables on the heap at the
// first call and never frees them, so a plug-in that really went away at
// dlclose would take the only pointers to them along: the heap would grow by
// one set of tables a cycle. This executable holds no handle of its own
// between cycles (it does not use the shared Plugin::get()): each dlclose
// drops the only handle there is, and the plug-in stays loaded by itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include "host.h"

// Under -fsanitize=address GCC defines __SANITIZE_ADDRESS__; clang says so
// through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVY_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TOLVY_LEAK_CHECK 1
#endif
#ifdef TOLVY_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

using namespace tolvy_test;

namespace {

size_t heap_in_use() { return mallinfo2().uordblks; }

// One cycle: dlopen, one call that decodes a save and a call, dlclose.
void load_call_unload(const GuardedBuffer &buf) {
  void *handle = dlopen(TOLVY_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto decode = reinterpret_cast<decode_instructions_virtual_fn>(
      dlsym(handle, "decode_instructions_virtual"));
  ASSERT_NE(decode, nullptr);
  Recorder r;
  EXPECT_EQ(decode(kStart, kStart + 8, buf.data(), buf.size(), Recorder::event_callback, &r,
                   Recorder::print_callback, &r, nullptr, 1),
            kStart + 8);
  EXPECT_EQ(r.text, "save  %sp, -176, %sp\ncall  0x0000000000010010\n");
  EXPECT_EQ(dlclose(handle), 0);
}

TEST(Unload, LoadCallUnloadCyclesDoNotGrowTheHeap) {
  GuardedBuffer buf(words({kSave, kCall}));
  const int cycles = 40;
  size_t after_second = 0;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    load_call_unload(buf);
    if (cycle == 2) after_second = heap_in_use();
  }
  size_t after_last = heap_in_use();
  // One cycle's tables are about 85 KB; 38 more cycles may cost nothing
  // like one of them.
  EXPECT_LT(after_last, after_second + 16 * 1024)
      << "heap grew by " << (after_last - after_second) << " bytes over " << cycles - 2
      << " cycles";
#ifdef TOLVY_LEAK_CHECK
  // Under AddressSanitizer the C library's heap figures do not see the
  // sanitizer's allocator; LeakSanitizer finds tables that nothing points
  // to any more.
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
