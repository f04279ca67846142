#pragma once
// Walks a command line in order with getopt_long and hands out one step per argument. It is as strict
// as the tools' documented syntax: a long option only by its full name (getopt_long would take any
// unique prefix), a short option standing alone ("-h", never "-hv"), a value from the next argument
// as it is (even one that begins with '-'), and "--name=value" only where the tool allows it.

#include <getopt.h>

#include <string>
#include <vector>

namespace tooloptions {

struct OptionStep {
  enum Kind {
    OPTION,         // a known option; `id` is its val, `value` its value for one that takes a value
    ARGUMENT,       // not an option
    END_OF_OPTIONS, // "--": every argument after it is an ARGUMENT
    UNKNOWN,        // looks like an option but is none of the table's, as typed
    MISSING_VALUE,  // the option wants a value and the command line ends
    UNWANTED_VALUE, // "--name=value" for an option that takes none
  };
  Kind kind = ARGUMENT;
  int id = 0;
  std::string name; // the option as typed without "=value": "--listen", "-x"
  std::string text; // the whole argument as typed
  std::string value;
};

class OptionWalk {
 public:
  // `options` ends with a zero entry; `short_options` in getopt's form ("hx:"). With `equals_values`
  // false, "--name=value" is an unknown option.
  OptionWalk(int argc, const char* const* argv, const option* options, const char* short_options,
             bool equals_values);
  // The next step; false when the command line is used up.
  bool next(OptionStep& step);

 private:
  bool knownLong(const std::string& name, bool& takes_value) const;

  std::vector<std::string> _args;
  std::vector<char*> _argv;
  const option* _options;
  std::string _short;
  bool _equals_values;
  // The next argument to look at.
  int _next = 1;
  bool _options_ended = false;
};

} // namespace tooloptions
