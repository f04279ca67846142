#include "OptionWalk.h"

#include <cstring>

namespace tooloptions {

OptionWalk::OptionWalk(int argc, const char* const* argv, const option* options, const char* short_options,
                       bool equals_values)
    : _args(argv, argv + argc), _options(options), _short(short_options), _equals_values(equals_values) {
  // getopt_long wants writable strings; it gets copies, and "+" keeps it from reordering them.
  for (std::string& a : _args) _argv.push_back(a.data());
  _argv.push_back(nullptr);
}

bool OptionWalk::knownLong(const std::string& name, bool& takes_value) const {
  for (const option* o = _options; o->name != nullptr; o++) {
    if (name == std::string("--") + o->name) {
      takes_value = o->has_arg != no_argument;
      return true;
    }
  }
  return false;
}

bool OptionWalk::next(OptionStep& step) {
  const int argc = int(_args.size());
  if (_next >= argc) return false;
  const std::string& a = _args[size_t(_next)];
  step = OptionStep{};
  step.text = a;
  step.name = a.substr(0, a.find('='));
  if (_options_ended || a == "--" || a.size() < 2 || a[0] != '-') {
    step.kind = !_options_ended && a == "--" ? OptionStep::END_OF_OPTIONS : OptionStep::ARGUMENT;
    _options_ended = _options_ended || a == "--";
    _next++;
    return true;
  }
  bool takes_value = false;
  const bool is_long = a[1] == '-';
  const bool has_equals = is_long && a.find('=') != std::string::npos;
  if (is_long ? !knownLong(step.name, takes_value) || (has_equals && !_equals_values)
              : a.size() != 2 || a[1] == ':' || _short.find(a[1]) == std::string::npos) {
    step.kind = OptionStep::UNKNOWN;
    _next++;
    return true;
  }
  // One argument (and its value) at a time: getopt_long starts afresh (optind 0) on the rest of the
  // command line, whose first element stands where a program name would. "+" keeps it from looking
  // past that argument, ":" makes it report a missing value.
  const std::string short_options = "+:" + _short;
  optind = 0;
  opterr = 0;
  int index = 0;
  const int c =
      getopt_long(argc - _next + 1, _argv.data() + _next - 1, short_options.c_str(), _options, &index);
  _next += optind - 1;
  if (c == ':') {
    step.kind = OptionStep::MISSING_VALUE;
  } else if (c == '?') {
    step.kind = OptionStep::UNWANTED_VALUE;
  } else {
    step.kind = OptionStep::OPTION;
    step.id = c;
    if (optarg != nullptr) step.value = optarg;
  }
  return true;
}

} // namespace tooloptions
