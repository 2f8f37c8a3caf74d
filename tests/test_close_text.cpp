// Closing event texts for every combination of the four per-instruction
// fields, through the test-only build that exposes the composition (the
// SPARC decoder itself reports only a few kinds; the golden cases cover
// those end to end).
#include <gtest/gtest.h>

#include "host.h"

using namespace tolvy_test;

namespace {

using compose_fn = void (*)(int, int, int, int, char *, size_t);

compose_fn compose() {
  static const Plugin probe = Plugin::load(TOLVY_PROBE_PLUGIN_PATH);
  static compose_fn fn = reinterpret_cast<compose_fn>(probe.symbol("tolvy_test_compose_close_text"));
  return fn;
}

std::string close_text(int valid, int type, int dsize, int delay) {
  char out[128];
  compose()(valid, type, dsize, delay, out, sizeof out);
  return out;
}

TEST(CloseText, EveryKindAndAttribute) {
  ASSERT_NE(compose(), nullptr);
  struct {
    int valid, type, dsize, delay;
    const char *text;
  } cases[] = {
      {0, 2, 4, 1, "/insn"},
      {1, 1, 0, 0, "/insn"},
      {2, 1, 0, 0, "/insn"},
      {-1, 1, 0, 0, "/insn"},
      {1, 1, 4, 0, "/insn dsize='4'"},
      {1, 1, 0, 1, "/insn delay='1'"},
      {1, 1, 4, 1, "/insn dsize='4' delay='1'"},
      {1, 0, 0, 0, "/insn type='unknown'"},
      {1, 2, 0, 1, "/insn type='branch' delay='1'"},
      {1, 3, 0, 1, "/insn type='condbranch' delay='1'"},
      {1, 4, 0, 1, "/insn type='jsr' delay='1'"},
      {1, 5, 0, 0, "/insn type='condjsr'"},
      {1, 6, 4, 0, "/insn type='dref' dsize='4'"},
      {1, 7, 8, 0, "/insn type='dref2' dsize='8'"},
      {1, 8, 0, 0, "/insn type='unknown'"},
      {1, -1, 0, 0, "/insn type='unknown'"},
      {1, 1, 0xff, 0, "/insn dsize='-1'"},
      {1, 1, 10, 100, "/insn dsize='10' delay='100'"},
      {1, 1, 127, 99, "/insn dsize='127' delay='99'"},
      {1, 3, -128, -128, "/insn type='condbranch' dsize='-128' delay='-128'"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(close_text(c.valid, c.type, c.dsize, c.delay), c.text)
        << c.valid << " " << c.type << " " << c.dsize << " " << c.delay;
  EXPECT_EQ(close_text(1, 3, -128, -128).size(), 49u);
}

}  // namespace
