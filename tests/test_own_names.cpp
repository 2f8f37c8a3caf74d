// A host that defines functions with the plug-in's own names, and exports
// them (this executable is linked with -rdynamic), as a host with a fallback
// of its own or a second plug-in loaded RTLD_GLOBAL does. The plug-in's
// references to its own entry points must bind inside the plug-in all the
// same: decode_instructions forwards to tolvy's decode_instructions_virtual,
// and the data words hold tolvy's functions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host.h"

using namespace tolvy_test;

namespace {

const uintptr_t kHostsAnswer = 42;

}  // namespace

extern "C" uintptr_t decode_instructions_virtual(uintptr_t, uintptr_t, const unsigned char *,
                                                 uintptr_t, event_callback_fn, void *,
                                                 print_callback_fn, void *, const char *, int) {
  return kHostsAnswer;
}

extern "C" uintptr_t decode_instructions(uintptr_t, uintptr_t, event_callback_fn, void *,
                                         print_callback_fn, void *, const char *) {
  return kHostsAnswer + 1;
}

namespace {

TEST(OwnNames, HostFunctionsOfTheSameNamesAreNotCalled) {
  // The host's functions are in the global scope, where a lookup by name
  // from the plug-in would find them first.
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "decode_instructions_virtual"),
            reinterpret_cast<void *>(&decode_instructions_virtual));

  const Plugin &p = Plugin::get();
  ASSERT_NE(reinterpret_cast<void *>(p.virt), reinterpret_cast<void *>(&decode_instructions_virtual));
  EXPECT_EQ(*p.virt_word, p.virt);
  EXPECT_EQ(*p.in_place_word, p.in_place);

  // Code at its own addresses, decoded through the in-place entry point,
  // which forwards to the virtual one.
  const std::vector<unsigned char> code = words({kSave, kNop});
  uintptr_t at = reinterpret_cast<uintptr_t>(code.data());
  for (decode_instructions_fn entry : {p.in_place, *p.in_place_word}) {
    Recorder r;
    EXPECT_EQ(entry(at, at + code.size(), Recorder::event_callback, &r, Recorder::print_callback,
                    &r, nullptr),
              at + code.size());
    EXPECT_EQ(r.text, "save  %sp, -176, %sp" "nop ");
  }
  Recorder r;
  GuardedBuffer buf(code);
  EXPECT_EQ((*p.virt_word)(kStart, kStart + 8, buf.data(), buf.size(), Recorder::event_callback, &r,
                           Recorder::print_callback, &r, nullptr, 1),
            kStart + 8);
  EXPECT_EQ(r.text, "save  %sp, -176, %sp\nnop \n");
}

}  // namespace
