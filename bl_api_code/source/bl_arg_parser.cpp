/*
 * Turns a command line into records of an option code and its argument, with code 0 for words that
 * are not options. The options table ends at a row with code 0; long options match a unique prefix
 * of their name, and short options may be grouped after one dash. Words after "--" are kept as
 * they are, after every other record. The first error stops parsing, empties the records and
 * leaves its message in error_, which argument() also returns for an index out of range.
 */
#include "bl_arg_parser.h"

#include <cstring>

namespace bl {

namespace {

// A lone "-" is an ordinary word, not an option.
bool IsOptionItem(const char* item) { return item[0] == '-' && item[1] != '\0'; }

// An empty next word counts as a missing argument.
bool Present(const char* next) { return next != nullptr && next[0] != '\0'; }

}  // namespace

BlArgParser::BlArgParser(int argc, const char* const argv[], const Option options[],
                         bool in_order) {
  if (argc <= 1 || argv == nullptr || options == nullptr) return;

  std::vector<std::string> non_options;
  int first_after_dashes = argc;
  int i = 1;
  while (i < argc) {
    // A null entry of argv is treated as an empty word.
    const char* item = argv[i] ? argv[i] : "";
    const char* next = (i + 1 < argc) ? argv[i + 1] : nullptr;
    if (IsOptionItem(item)) {
      if (std::strcmp(item, "--") == 0) {
        // Parsing stops here; the words after "--" are appended last, without being parsed.
        first_after_dashes = i + 1;
        break;
      }
      int consumed = 1;
      bool ok = (item[1] == '-') ? ParseLong(item, next, options, &consumed)
                                 : ParseShort(item, next, options, &consumed);
      if (!ok) break;
      i += consumed;
      continue;
    }
    // With in_order false, words are gathered and put after every option: "a -x b" gives records
    // x, a, b.
    if (in_order) {
      data.emplace_back(0, item);
    } else {
      non_options.emplace_back(item);
    }
    ++i;
  }

  // After any error no record is kept, so callers see either a whole parse or none.
  if (!error_.empty()) {
    data.clear();
    return;
  }
  for (const std::string& text : non_options) data.emplace_back(0, text);
  for (int j = first_after_dashes; j < argc; ++j) data.emplace_back(0, argv[j] ? argv[j] : "");
}

// Parses one option with its possible argument; a non-option word becomes a code-0 record and "--"
// gives nothing.
BlArgParser::BlArgParser(const char* opt, const char* arg, const Option options[]) {
  if (opt == nullptr || opt[0] == '\0' || options == nullptr) return;
  if (!IsOptionItem(opt)) {
    data.emplace_back(0, opt);
    return;
  }
  if (std::strcmp(opt, "--") == 0) return;
  int consumed = 1;
  bool ok = (opt[1] == '-') ? ParseLong(opt, arg, options, &consumed)
                            : ParseShort(opt, arg, options, &consumed);
  if (!ok) data.clear();
}

int BlArgParser::code(int i) const {
  // An index out of range gives code 0.
  if (i < 0 || i >= arguments()) return 0;
  return data[i].code;
}

const std::string& BlArgParser::argument(int i) const {
  // An index out of range gives the error text, empty when there was no error.
  if (i < 0 || i >= arguments()) return error_;
  return data[i].argument;
}

bool BlArgParser::ParseLong(const char* item, const char* next, const Option options[],
                            int* consumed) {
  const char* name = item + 2;
  const char* eq = std::strchr(name, '=');
  // For "--name=value" only the part before "=" is matched.
  size_t typed_len = eq ? static_cast<size_t>(eq - name) : std::strlen(name);

  const Option* match = nullptr;
  bool ambiguous = false;
  // An exact name wins at once; prefixes conflict only when the rows differ in code or has_arg, so
  // aliases of one option do not. With "verbose" and "version" as different codes, "--ver" is
  // ambiguous and "--verb" is not.
  for (const Option* row = options; row->code != 0; ++row) {
    if (row->name == nullptr) continue;
    if (std::strncmp(row->name, name, typed_len) != 0) continue;
    if (std::strlen(row->name) == typed_len) {
      match = row;
      ambiguous = false;
      break;
    }
    if (match == nullptr) {
      match = row;
    } else if (row->code != match->code || row->has_arg != match->has_arg) {
      ambiguous = true;
    }
  }
  if (ambiguous) {
    error_ = std::string("option '") + item + "' is ambiguous";
    return false;
  }
  if (match == nullptr) {
    error_ = std::string("unrecognized option '") + item + "'";
    return false;
  }

  Record record(match->code, "");
  *consumed = 1;
  // An argument other than no or yes is taken only after "="; the next word is never consumed for
  // it.
  if (eq != nullptr) {
    if (match->has_arg == no) {
      error_ = std::string("option '--") + match->name + "' doesn't allow an argument";
      return false;
    }
    if (match->has_arg == yes && eq[1] == '\0') {
      error_ = std::string("option '--") + match->name + "' requires an argument";
      return false;
    }
    record.argument = eq + 1;
  } else if (match->has_arg == yes) {
    if (!Present(next)) {
      error_ = std::string("option '--") + match->name + "' requires an argument";
      return false;
    }
    record.argument = next;
    *consumed = 2;
  }
  data.push_back(record);
  return true;
}

bool BlArgParser::ParseShort(const char* item, const char* next, const Option options[],
                             int* consumed) {
  *consumed = 1;
  // Each letter of a group is one option: "-vo file" gives v, then o with "file", using two words.
  for (const char* p = item + 1; *p != '\0'; ++p) {
    // The byte is taken as unsigned so it compares with the table's non-negative codes.
    const int c = static_cast<unsigned char>(*p);
    const Option* match = nullptr;
    for (const Option* row = options; row->code != 0; ++row) {
      if (row->code == c) {
        match = row;
        break;
      }
    }
    if (match == nullptr) {
      error_ = std::string("invalid option -- ") + *p;
      return false;
    }
    // An option that takes an argument uses the rest of the group: "-ofile" gives o with "file".
    if (match->has_arg != no && p[1] != '\0') {
      data.emplace_back(c, p + 1);
      return true;
    }
    if (match->has_arg == yes) {
      if (!Present(next)) {
        error_ = std::string("option requires an argument -- ") + *p;
        return false;
      }
      data.emplace_back(c, next);
      *consumed = 2;
      return true;
    }
    data.emplace_back(c, "");
  }
  return true;
}

}  // namespace bl
