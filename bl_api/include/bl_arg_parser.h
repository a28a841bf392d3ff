// Command-line parser in the POSIX and GNU manner: short options (combinable),
// long options accepted by any unambiguous prefix, option arguments in the same
// or the next item, "--" to end option processing, and non-option arguments.
// The whole command line is parsed by the constructor into records or one
// error text; the parser prints nothing. Holds no shared state and takes no
// lock: one object belongs to the thread that built it.
#pragma once

#include <string>
#include <vector>

namespace bl {

class BlArgParser {
 public:
  enum Has_arg { no = 0, yes = 1, maybe = 2 };

  // One row of the caller's table; a row with code 0 ends the table.
  struct Option {
    int code;
    const char* name;  // long name without "--", or null
    Has_arg has_arg;
  };

  // One result: the option's code and argument, or code 0 and the text of a
  // non-option argument.
  struct Record {
    int code;
    std::string argument;
    Record() : code(0) {}
    Record(int c, const std::string& arg) : code(c), argument(arg) {}
  };

  BlArgParser(int argc, const char* const argv[], const Option options[], bool in_order);
  BlArgParser(const char* opt, const char* arg, const Option options[]);

  const std::string& error() const { return error_; }
  int arguments() const { return static_cast<int>(data.size()); }
  int code(int i) const;
  const std::string& argument(int i) const;

 private:
  bool ParseLong(const char* item, const char* next, const Option options[], int* consumed);
  bool ParseShort(const char* item, const char* next, const Option options[], int* consumed);

  std::string error_;
  std::vector<Record> data;
};

}  // namespace bl
