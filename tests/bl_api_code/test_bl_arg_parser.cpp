// Command-line parser: every accepted form and all six error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bl_arg_parser.h"

namespace {

using bl::BlArgParser;

// Drives BlArgParser through tables of argument lists and compares the records it produces, plus
// the error text. Each option table ends with a zero entry, and yes, no and maybe say whether an
// option needs, refuses or may take an argument. After parsing, arguments() counts the records,
// code(i) gives the option's short letter or 0 for a plain word, and argument(i) gives its value.
// kTable has one option of each argument kind plus two flags.
const BlArgParser::Option kTable[] = {
    {'h', "help", BlArgParser::no},
    {'v', "version", BlArgParser::no},
    {'f', "file", BlArgParser::yes},
    {'m', "mode", BlArgParser::maybe},
    {0, nullptr, BlArgParser::no},
};

// verbose and version share the prefix "ver" under different codes, so --ver is ambiguous, yet the
// exact --version still matches.
const BlArgParser::Option kAmbiguous[] = {
    {'b', "verbose", BlArgParser::no},
    {'v', "version", BlArgParser::no},
    {0, nullptr, BlArgParser::no},
};

// Two long names map to the same code, so a prefix matching both resolves to one option rather
// than an ambiguity.
const BlArgParser::Option kAliases[] = {
    {'d', "daemon", BlArgParser::no},
    {'d', "daemonize", BlArgParser::no},
    {0, nullptr, BlArgParser::no},
};

struct Case {
  const char* name;
  const BlArgParser::Option* table;
  std::vector<const char*> items;  // without the program name
  bool in_order;
  // For example, "h:,0:a" means option h with no argument, followed by the plain word a.
  std::string records;  // "code:argument" joined by "," (code as a character, 0 as "0")
  std::string error;
};

// Rebuilds a parse in the same form as Case::records, so a whole parse is compared as one string.
std::string Render(const BlArgParser& p) {
  std::string out;
  for (int i = 0; i < p.arguments(); ++i) {
    if (!out.empty()) out += ",";
    out += p.code(i) == 0 ? std::string("0") : std::string(1, static_cast<char>(p.code(i)));
    out += ":" + p.argument(i);
  }
  return out;
}

// Without in_order, plain words are set aside and listed after the options; with it, they keep
// their place. A maybe option takes a value only when attached (-mfast, --mode=fast), never from
// the next item. A yes option takes the next item even when it starts with a dash.
const Case kCases[] = {
    {"long prefix", kTable, {"--he"}, false, "h:", ""},
    {"long with equals", kTable, {"--fi=x"}, false, "f:x", ""},
    {"long with next item", kTable, {"--file", "x"}, false, "f:x", ""},
    {"long takes dash item", kTable, {"--file", "-v"}, false, "f:-v", ""},
    {"long missing argument", kTable, {"--file"}, false, "", "option '--file' requires an argument"},
    {"long empty next item", kTable, {"--file", ""}, false, "", "option '--file' requires an argument"},
    {"long empty after equals", kTable, {"--file="}, false, "", "option '--file' requires an argument"},
    {"long no argument allowed", kTable, {"--help=1"}, false, "",
     "option '--help' doesn't allow an argument"},
    {"long prefix names full name", kTable, {"--he=1"}, false, "",
     "option '--help' doesn't allow an argument"},
    {"long unknown", kTable, {"--hex"}, false, "", "unrecognized option '--hex'"},
    {"long maybe with value", kTable, {"--mode=fast"}, false, "m:fast", ""},
    {"long maybe empty value", kTable, {"--mode="}, false, "m:", ""},
    {"long maybe leaves next item", kTable, {"--mode", "x"}, false, "m:,0:x", ""},
    {"ambiguous prefix", kAmbiguous, {"--ver"}, false, "", "option '--ver' is ambiguous"},
    {"exact match beats ambiguity", kAmbiguous, {"--version"}, false, "v:", ""},
    {"aliases are not ambiguous", kAliases, {"--dae"}, false, "d:", ""},
    {"combined shorts", kTable, {"-hv"}, false, "h:,v:", ""},
    {"short attached argument", kTable, {"-fx"}, false, "f:x", ""},
    {"short after flag takes rest", kTable, {"-hfx"}, false, "h:,f:x", ""},
    {"short next item whatever it is", kTable, {"-f", "-v"}, false, "f:-v", ""},
    {"short unknown", kTable, {"-q"}, false, "", "invalid option -- q"},
    {"short unknown after good one", kTable, {"-hq"}, false, "", "invalid option -- q"},
    {"short missing argument", kTable, {"-f"}, false, "", "option requires an argument -- f"},
    {"short maybe at end", kTable, {"-m", "x"}, false, "m:,0:x", ""},
    {"short maybe attached", kTable, {"-mfast"}, false, "m:fast", ""},
    {"options first", kTable, {"a", "-h", "b"}, false, "h:,0:a,0:b", ""},
    {"in order", kTable, {"a", "-h", "b"}, true, "0:a,h:,0:b", ""},
    {"double dash ends options", kTable, {"-h", "--", "-v"}, false, "h:,0:-v", ""},
    {"double dash after set-aside", kTable, {"x", "--", "-v", "y"}, false, "0:x,0:-v,0:y", ""},
    {"lone dash is an argument", kTable, {"-"}, false, "0:-", ""},
    {"empty item is an argument", kTable, {""}, false, "0:", ""},
    {"error drops earlier records", kTable, {"-h", "a", "--nope"}, false, "",
     "unrecognized option '--nope'"},
};

TEST(BlArgParser, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv{"prog"};
    argv.insert(argv.end(), c.items.begin(), c.items.end());
    // argv always begins with a program name, which the parser skips.
    BlArgParser p(static_cast<int>(argv.size()), argv.data(), c.table, c.in_order);
    EXPECT_EQ(p.error(), c.error);
    EXPECT_EQ(Render(p), c.records);
    // On error, argument(0) still yields the error text and code(0) yields 0, even though
    // arguments() reports 0.
    if (!c.error.empty()) {
      EXPECT_EQ(p.arguments(), 0);
      EXPECT_EQ(p.code(0), 0);
      EXPECT_EQ(p.argument(0), c.error);
    }
  }
}

// A null table or a null argv yields no records, and code() with an index out of range (-1 or 5)
// returns 0.
TEST(BlArgParser, NothingToParse) {
  const char* argv[] = {"prog"};
  BlArgParser only_name(1, argv, kTable, false);
  EXPECT_EQ(only_name.arguments(), 0);
  EXPECT_EQ(only_name.error(), "");
  BlArgParser no_table(1, argv, nullptr, false);
  EXPECT_EQ(no_table.arguments(), 0);
  BlArgParser no_argv(3, nullptr, kTable, false);
  EXPECT_EQ(no_argv.arguments(), 0);
  EXPECT_EQ(only_name.code(-1), 0);
  EXPECT_EQ(only_name.code(5), 0);
}

// The two-string constructor parses one item, with the second string serving as its argument.
// After "--" the second string is not recorded. Unlike an empty argv item, an empty single item
// gives no record.
TEST(BlArgParser, SingleItem) {
  BlArgParser long_opt("--file", "x", kTable);
  EXPECT_EQ(Render(long_opt), "f:x");
  BlArgParser short_opt("-hv", nullptr, kTable);
  EXPECT_EQ(Render(short_opt), "h:,v:");
  BlArgParser plain("word", nullptr, kTable);
  EXPECT_EQ(Render(plain), "0:word");
  BlArgParser dashes("--", "x", kTable);
  EXPECT_EQ(dashes.arguments(), 0);
  BlArgParser bad("-f", nullptr, kTable);
  EXPECT_EQ(bad.error(), "option requires an argument -- f");
  EXPECT_EQ(bad.arguments(), 0);
  BlArgParser empty("", nullptr, kTable);
  EXPECT_EQ(empty.arguments(), 0);
}

}  // namespace
