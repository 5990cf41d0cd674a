// Option parsing in the usual POSIX/GNU manner: short options that may be
// bundled (-qd DIR), long options with "=VALUE" or a separate value, operands
// anywhere, and "--" to end the options. Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Strings.h"

namespace quillop::cli {

struct TOptionSpec {
  char ShortName;  // 0 when the option has no short form
  std::string_view LongName;
  bool TakesValue;
};

struct TParsedArgs {
  std::vector<std::string> Flags;  // long names of the options given without a value
  std::vector<std::pair<std::string, String>> Values;  // long name and value; the last one counts
  std::vector<String> Operands;

  bool Has(std::string_view name) const;
  const String* Value(std::string_view name) const;
};

// False, with a one-line `error`, on an unknown option, a missing or empty value
// or a value given to an option that takes none.
bool ParseArgs(const std::vector<String>& args, std::span<const TOptionSpec> specs,
               TParsedArgs& parsed, std::string& error);

}  // namespace quillop::cli
