// Entry points, data words, defaults and the call's result.
#include <gtest/gtest.h>

#include "host.h"

using namespace tolvy_test;

namespace {

const uintptr_t kStart = 0x10000;

TEST(Entry, DataWordsHoldTheEntryPoints) {
  const Plugin &p = Plugin::get();
  EXPECT_EQ(*p.virt_word, p.virt);
  EXPECT_EQ(*p.in_place_word, p.in_place);
}

}  // namespace
