/*
 * Sorts a command line into operands, options without a value and name/value pairs in a single
 * pass, looking each option up by long or short name in the caller's spec table. Results collect
 * in TParsedArgs, which Has and Value then query by long name, whichever form was typed. Values
 * are appended in the order given, so a repeated option keeps every occurrence. Parsing stops at
 * the first error, which leaves `parsed` partly filled.
 */
#include "cli/Args.h"

#include <algorithm>

namespace quillop::cli {

// True whether the option was given as a flag or with a value.
bool TParsedArgs::Has(std::string_view name) const {
  return std::find(Flags.begin(), Flags.end(), name) != Flags.end() || Value(name) != nullptr;
}

// Searches from the end, so the last occurrence wins: "--dir a --dir b" gives "b".
const String* TParsedArgs::Value(std::string_view name) const {
  for (auto it = Values.rbegin(); it != Values.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

bool ParseArgs(const std::vector<String>& args, std::span<const TOptionSpec> specs,
               TParsedArgs& parsed, std::string& error) {
  const auto byLong = [&](std::string_view name) -> const TOptionSpec* {
    for (const auto& spec : specs)
      if (spec.LongName == name) return &spec;
    return nullptr;
  };
  const auto byShort = [&](char name) -> const TOptionSpec* {
    for (const auto& spec : specs)
      if (spec.ShortName != 0 && spec.ShortName == name) return &spec;
    return nullptr;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const String& arg = args[i];
    // Everything after "--" is an operand, even text that starts with '-'.
    if (arg == u"--") {
      parsed.Operands.insert(parsed.Operands.end(), args.begin() + i + 1, args.end());
      break;
    }
    // A lone "-" and any text not starting with '-' are operands; so "-" reaches the command,
    // which decides what to do with it.
    if (arg.size() < 2 || arg[0] != u'-') {
      parsed.Operands.push_back(arg);
      continue;
    }
    const std::string text = ToUtf8(arg);
    if (text.starts_with("--")) {
      const size_t equals = text.find('=');
      // For "--dir=x", equals is 5 and the length is 3, giving "dir"; without '=' npos takes the
      // rest of the text.
      const std::string name = text.substr(2, equals == std::string::npos ? equals : equals - 2);
      const TOptionSpec* spec = byLong(name);
      if (spec == nullptr) {
        error = "unknown option '--" + name + "'";
        return false;
      }
      if (!spec->TakesValue) {
        if (equals != std::string::npos) {
          error = "option '--" + name + "' takes no value";
          return false;
        }
        parsed.Flags.emplace_back(spec->LongName);
      } else if (equals != std::string::npos && equals + 1 < arg.size()) {
        parsed.Values.emplace_back(spec->LongName, arg.substr(equals + 1));
      } else if (equals == std::string::npos && i + 1 < args.size() && !args[i + 1].empty()) {
        parsed.Values.emplace_back(spec->LongName, args[++i]);
      } else {
        // "--dir=" and "--dir ''" name nothing either.
        error = "option '--" + name + "' needs a value";
        return false;
      }
      continue;
    }
    // A bundle of short options; one that takes a value takes the rest or the next argument.
    for (size_t j = 1; j < arg.size(); ++j) {
      const char16_t c = arg[j];
      // A character outside ASCII can match no short name, so it is reported as unknown.
      const TOptionSpec* spec = c < 0x80 ? byShort(static_cast<char>(c)) : nullptr;
      if (spec == nullptr) {
        error = "unknown option '-" + ToUtf8(String(1, c)) + "'";
        return false;
      }
      if (!spec->TakesValue) {
        parsed.Flags.emplace_back(spec->LongName);
        continue;
      }
      if (j + 1 < arg.size()) {
        parsed.Values.emplace_back(spec->LongName, arg.substr(j + 1));
      } else if (i + 1 < args.size() && !args[i + 1].empty()) {
        parsed.Values.emplace_back(spec->LongName, args[++i]);
      } else {
        error = "option '-" + std::string(1, spec->ShortName) + "' needs a value";
        return false;
      }
      // An option that takes a value has consumed the rest of the bundle, so the scan of this
      // argument ends.
      break;
    }
  }
  return true;
}

}  // namespace quillop::cli
