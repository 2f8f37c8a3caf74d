// The options string: how it is split and classified, what the machine
// option and the library's options text end up holding, and what the set-up
// hands the opcodes library. What the library receives is not visible from
// outside, so those checks go through the test build tolvy_probe.so, whose
// one extra export runs the options step and the set-up of a call and
// describes the result.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host.h"

using namespace tolvy_test;

namespace {

using describe_fn = size_t (*)(const char *options, print_callback_fn print, void *print_stream,
                               char *out, size_t out_size);

const Plugin &probe_plugin() {
  static const Plugin plugin = Plugin::load(TOLVY_PROBE_PLUGIN_PATH);
  return plugin;
}

// The set-up of one call with the given options string, as tolvy_probe.so
// describes it: "key=value" lines, with mach_buffer and disassembler_options
// given as LENGTH:TEXT (or "null" for no options text at all).
struct LibrarySetup {
  std::map<std::string, std::string> field;
  std::string mach_buffer;
  bool options_null = false;
  std::string options;
  int helps = 0;  // help texts printed during the options step
};

// Reads LENGTH:TEXT at pos and moves pos past it.
std::string counted_text(const std::string &s, size_t &pos) {
  size_t colon = s.find(':', pos);
  size_t length = std::stoul(s.substr(pos, colon - pos));
  pos = colon + 1 + length;
  return s.substr(colon + 1, length);
}

LibrarySetup describe(const char *options) {
  auto fn = reinterpret_cast<describe_fn>(probe_plugin().symbol("tolvy_test_describe_setup"));
  Recorder printed;
  char out[1024];
  size_t n = fn(options, Recorder::print_callback, &printed, out, sizeof out);
  EXPECT_LT(n, sizeof out);
  std::string s(out, n);

  LibrarySetup setup;
  for (size_t pos = 0; pos < s.size();) {
    size_t eq = s.find('=', pos);
    std::string key = s.substr(pos, eq - pos);
    pos = eq + 1;
    if (key == "disassembler_options") {
      setup.options_null = s.compare(pos, std::string::npos, "null") == 0;
      if (setup.options_null)
        pos += 4;
      else
        setup.options = counted_text(s, pos);
      EXPECT_EQ(pos, s.size()) << s;
      break;
    }
    if (key == "mach_buffer") {
      setup.mach_buffer = counted_text(s, pos);
    } else {
      size_t nl = s.find('\n', pos);
      setup.field[key] = s.substr(pos, nl - pos);
      pos = nl;
    }
    EXPECT_EQ(s[pos], '\n') << s;
    ++pos;
  }
  for (const Print &p : printed.prints) setup.helps += p.format == kHelpHeading;
  return setup;
}

// The hook exists only in the test build.
TEST(Options, DescribeHookIsNotExportedByTheRealPlugin) {
  EXPECT_NE(probe_plugin().symbol("tolvy_test_describe_setup"), nullptr);
  EXPECT_EQ(Plugin::get().symbol("tolvy_test_describe_setup"), nullptr);
}

struct ParseCase {
  const char *options;
  const char *library_text;  // null: no options text handed on
  const char *machine_option;
  int helps;
};

TEST(Options, SplitAndClassify) {
  const ParseCase cases[] = {
      {nullptr, nullptr, "", 0},
      {"", "", "", 0},
      {"a,,b", "a,,b", "", 0},
      {",,a,b", "a,b", "", 0},
      {",a", "a", "", 0},
      {"a,", "a,", "", 0},
      {",", "", "", 0},
      {",,,", "", "", 0},
      {"a,help,b", "a,b", "", 1},
      {"help,help", "", "", 2},
      // "help" only as the whole item, exactly.
      {"HELP", "HELP", "", 0},
      {"help=1, help,help ,hel,helpx", "help=1, help,help ,hel,helpx", "", 0},
      {"mach=sparc:v9a", "", "sparc:v9a", 0},
      {"mach=sparc:v9a,mach=", "", "", 0},
      // The last "mach=" wins, wherever the others stand.
      {"mach=sparc,x,mach=sparc:v9a", "x", "sparc:v9a", 0},
      {"mach=sparc:v9a,mach=,mach=sparc", "", "sparc", 0},
      // A machine name cannot hold a comma.
      {"mach=a,b", "b", "a", 0},
      // Near misses of "mach=" are passed on; blanks are part of the item.
      {"mach,Mach=x,mach:x, mach=x", "mach,Mach=x,mach:x, mach=x", "", 0},
      {"mach= x", "", " x", 0},
      // The plug-in's prefix counts from seven characters on.
      {"tolvy-", "tolvy-", "", 0},
      {"a,tolvy-x,b", "a,b", "", 0},
      {"tolvy-x,tolvy-long-option=1", "", "", 0},
      {"tolvy,tolvyx,Tolvy-x,xtolvy-x", "tolvy,tolvyx,Tolvy-x,xtolvy-x", "", 0},
      {"tolvy-x,a", "a", "", 0},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.options != nullptr ? c.options : "(null)");
    LibrarySetup s = describe(c.options);
    if (c.library_text == nullptr) {
      EXPECT_TRUE(s.options_null);
    } else {
      EXPECT_FALSE(s.options_null);
      EXPECT_EQ(s.options, c.library_text);
    }
    EXPECT_EQ(s.mach_buffer, c.machine_option);
    EXPECT_EQ(s.helps, c.helps);
  }
}

// The library's options text holds at most 255 characters; what does not
// fit is cut without a word, and later items still take effect.
TEST(Options, LibraryTextIsCutAt255) {
  const std::string a253(253, 'a'), a254(254, 'a'), a255(255, 'a');
  struct {
    std::string options;
    std::string text;
  } cases[] = {
      {a254 + ",b", a254 + ","},          // room for the comma only
      {a253 + ",bc", a253 + ",b"},        // the comma and one character
      {a255 + ",b", a255},                // not even a comma
      {std::string(300, 'x'), std::string(255, 'x')},
      {a255 + ",,,", a255},
  };
  for (const auto &c : cases) {
    LibrarySetup s = describe(c.options.c_str());
    EXPECT_EQ(s.options, c.text) << c.options.size();
  }

  // Many short items: the joined text, stopped at 255 characters.
  std::string many, joined;
  for (int i = 0; i < 100; ++i) many += (i ? "," : "") + std::to_string(1000 + i);
  EXPECT_EQ(describe(many.c_str()).options, many.substr(0, 255));

  // A full buffer still lets "help" and "mach=" act.
  LibrarySetup full = describe((a255 + ",x,help,mach=sparc:v9a,y").c_str());
  EXPECT_EQ(full.options, a255);
  EXPECT_EQ(full.helps, 1);
  EXPECT_EQ(full.mach_buffer, "sparc:v9a");
}

TEST(Options, MachineOptionIsCutAt63) {
  const std::string name63 = "sparc:v9b" + std::string(54, 'z');
  EXPECT_EQ(describe(("mach=" + name63).c_str()).mach_buffer, name63);
  EXPECT_EQ(describe(("mach=" + name63 + "1234567").c_str()).mach_buffer, name63);
  // A long value followed by a short one leaves no tail behind.
  EXPECT_EQ(describe(("mach=" + name63 + "tail,mach=ab").c_str()).mach_buffer, "ab");
}

// What the set-up and the warm-up call leave in the library's record for the
// built-in machine, a chosen one and one the library does not know.
TEST(Options, SetUpOfTheLibrarysRecord) {
  LibrarySetup builtin = describe(nullptr);
  const std::map<std::string, std::string> expected = {
      {"machine_name", "sparc:v9b"},  {"machine", "sparc:v9b"},
      {"arch", "sparc"},              {"mach", "sparc:v9b"},
      {"endian", "big"},              {"display_endian", "big"},
      {"octets_per_byte", "1"},       {"skip_zeroes", "16"},
      {"skip_zeroes_at_end", "7"},    {"needs_relocs", "0"},
      {"decoder", "print_insn_sparc"}, {"hooks", "installed"},
      // One warm-up call at address 0 over zero bytes, printing nowhere,
      // with the usual hooks back afterwards.
      {"warm_up", "1 call(s) at 0x0, zeros read, silent"},
  };
  EXPECT_EQ(builtin.field, expected);

  // "mach=" alone and "tolvy-" items leave the built-in machine.
  for (const char *options : {"", "mach=", "mach=sparc:v9a,mach=", "tolvy-mach=sparc"}) {
    LibrarySetup s = describe(options);
    EXPECT_EQ(s.field["machine_name"], "sparc:v9b") << options;
    EXPECT_EQ(s.field["mach"], "sparc:v9b") << options;
  }

  struct {
    const char *options;
    const char *mach;
  } chosen[] = {{"mach=sparc:v9a", "sparc:v9a"},
                {"mach=sparc:v8plus", "sparc:v8plus"},
                {"mach=sparc", "sparc"},
                {"a,mach=sparc:v9m,b", "sparc:v9m"}};
  for (const auto &c : chosen) {
    LibrarySetup s = describe(c.options);
    EXPECT_EQ(s.field["machine_name"], "mach_buffer") << c.options;
    EXPECT_EQ(s.field["machine"], c.mach) << c.options;
    EXPECT_EQ(s.field["mach"], c.mach) << c.options;
    EXPECT_EQ(s.field["endian"], "big") << c.options;
    EXPECT_EQ(s.field["decoder"], "print_insn_sparc") << c.options;
    EXPECT_EQ(s.field["warm_up"], "1 call(s) at 0x0, zeros read, silent") << c.options;
  }

  // An unknown name falls back to the library's default record, which has
  // no decoder; the hooks are installed all the same.
  LibrarySetup unknown = describe("mach=nosuch");
  EXPECT_EQ(unknown.field["machine_name"], "mach_buffer");
  EXPECT_EQ(unknown.field["machine"], "unknown");
  EXPECT_EQ(unknown.field["arch"], "unknown");
  EXPECT_EQ(unknown.field["decoder"], "null");
  EXPECT_EQ(unknown.field["warm_up"], "none");
  EXPECT_EQ(unknown.field["hooks"], "installed");
  EXPECT_EQ(unknown.options, "");
}

// Through the real plug-in: the machine option reaches the library's own
// lookup, and so the "mach" event. The lookup ignores case, takes a name
// without its colon, and a bare "sparc:" as the default machine of the
// architecture, "sparc"; it does not take the machine part alone.
TEST(Options, MachineOptionChoosesTheMachine) {
  GuardedBuffer buf(words({kNop}));
  struct {
    const char *options;
    const char *name;
  } cases[] = {{"mach=sparc:v9a", "sparc:v9a"},
               {"mach=sparc:v9a,mach=", "sparc:v9b"},
               {"mach=sparc,x,mach=sparc:v8plus", "sparc:v8plus"},
               {"tolvy-mach=sparc", "sparc:v9b"},
               {"mach=SPARC:V9A", "sparc:v9a"},
               {"mach=Sparc:V9A", "sparc:v9a"},
               {"mach=sparcv9a", "sparc:v9a"},
               {"mach=sparc:", "sparc"},
               {"mach=SPARC", "sparc"}};
  for (const auto &c : cases) {
    Recorder r;
    EXPECT_EQ(r.run(kStart, kStart + 4, buf.data(), buf.size(), c.options), kStart + 4)
        << c.options;
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].name, c.name) << c.options;
    EXPECT_EQ(r.text, "nop ") << c.options;
  }
  // The machine part alone is no name.
  Recorder bare;
  EXPECT_EQ(bare.run(kStart, kStart + 4, buf.data(), buf.size(), "mach=v9a"), kStart);
  EXPECT_EQ(bare.text, "tolvy: bad mach=v9a\n" + kHelp);
}

// Each "help" prints the help text at once, before any event; then the
// call decodes as it would without the item.
TEST(Options, HelpComesFirstAndDecodingGoesOn) {
  GuardedBuffer buf(words({kCall, kNop}));
  Recorder plain, helped;
  plain.run(kStart, kStart + 8, buf.data(), buf.size(), "", 1);
  EXPECT_EQ(helped.run(kStart, kStart + 8, buf.data(), buf.size(), "help,x,help", 1), kStart + 8);
  EXPECT_EQ(helped.text, kHelp + kHelp + plain.text);
  ASSERT_FALSE(helped.events.empty());
  EXPECT_EQ(helped.events[0].text_pos, 2 * kHelp.size());
  EXPECT_EQ(helped.event_texts(), plain.event_texts());
}

}  // namespace
