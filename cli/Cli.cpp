// Dispatch: the command table, its help texts and the operand counts.
#include "cli/Cli.h"

#include <array>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Output.h"

namespace quillop::cli {

namespace {

constexpr std::string_view Version = "quillop 1.0\n";

constexpr std::string_view MainHelp =
    "Usage: quillop COMMAND [OPTION]... ARGUMENT...\n"
    "Join MP3 files into one wrapped MP3 file that keeps an index of them, and\n"
    "list, check or split wrapped files.\n"
    "\n"
    "Commands:\n"
    "  join [-q] DEST SOURCE...             join the SOURCE files into DEST; when DEST\n"
    "                                       is a wrapped file, add them after its entries\n"
    "  list [--json] FILE                   show the entries of a wrapped file\n"
    "  check [-q] FILE                      verify the CRC of a wrapped file\n"
    "  split [-q] [-d DIR] [--force] [--no-check] FILE [N]...\n"
    "                                       write the entries of a wrapped file into DIR\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help; 'quillop COMMAND --help' shows a command's\n"
    "      --version  show the version\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error, 130 cancelled (Ctrl-C, or on POSIX\n"
    "SIGTERM or SIGHUP).\n";

constexpr std::string_view JoinHelp =
    "Usage: quillop join [-q] DEST SOURCE...\n"
    "Join 1 to 255 MP3 files into the wrapped file DEST. When DEST exists it must be\n"
    "an intact wrapped file: the SOURCE files are added after its entries. DEST is\n"
    "replaced only when everything succeeded. The index records each SOURCE by its\n"
    "absolute path.\n"
    "\n"
    "  -q, --quiet  show no progress\n"
    "  -h, --help   show this help\n";

constexpr std::string_view ListHelp =
    "Usage: quillop list [--json] FILE\n"
    "Show the entries of the wrapped file FILE: position, offset in FILE, size in\n"
    "bytes and stored name, then the totals. Entries that a file cut short no longer\n"
    "holds whole are marked, and the exit status is then 1.\n"
    "\n"
    "      --json   print one JSON document instead\n"
    "  -h, --help   show this help\n";

constexpr std::string_view CheckHelp =
    "Usage: quillop check [-q] FILE\n"
    "Verify the CRC stored in the wrapped file FILE, leaving out an ID3v1 trailer.\n"
    "Exit status 0 when FILE is intact, 1 when it is damaged or unreadable.\n"
    "\n"
    "  -q, --quiet  show no progress\n"
    "  -h, --help   show this help\n";

constexpr std::string_view SplitHelp =
    "Usage: quillop split [-q] [-d DIR] [--force] [--no-check] FILE [N]...\n"
    "Verify the wrapped file FILE, then write each entry into DIR, byte for byte as\n"
    "it was joined; with positions N (1 is the first, as 'quillop list' shows them)\n"
    "only those entries. Only the last part of each stored name is used; characters\n"
    "a file name cannot hold become '_', a name left empty becomes \"entry N.mp3\"\n"
    "(each change is reported), repeated names are numbered: \"a.mp3\", \"a (2).mp3\".\n"
    "\n"
    "  -d, --dir=DIR    the folder to write into (default: the current folder);\n"
    "                   created when missing\n"
    "      --force      replace files that already exist (never FILE itself)\n"
    "      --no-check   skip the CRC check and write every entry that lies wholly\n"
    "                   in FILE: rescues what a damaged or cut-short file still holds\n"
    "  -q, --quiet      show no progress\n"
    "  -h, --help       show this help\n";

constexpr TOptionSpec HelpOption{'h', "help", false};
constexpr TOptionSpec QuietOption{'q', "quiet", false};
constexpr std::array<TOptionSpec, 2> JoinOptions{HelpOption, QuietOption};
constexpr std::array<TOptionSpec, 2> ListOptions{HelpOption, {0, "json", false}};
constexpr std::array<TOptionSpec, 2> CheckOptions{HelpOption, QuietOption};
constexpr std::array<TOptionSpec, 5> SplitOptions{
    HelpOption, QuietOption, {'d', "dir", true}, {0, "force", false}, {0, "no-check", false}};

struct TCommand {
  std::string_view Name;
  std::span<const TOptionSpec> Options;
  std::string_view Help;
  size_t MinOperands, MaxOperands;
  std::string_view OperandsWanted;  // said when the count is wrong
  int (*Handler)(const TParsedArgs&);
};

constexpr size_t Unlimited = static_cast<size_t>(-1);
const std::array<TCommand, 4> Commands{{
    {"join", JoinOptions, JoinHelp, 2, Unlimited, "a destination and at least one source", RunJoin},
    {"list", ListOptions, ListHelp, 1, 1, "exactly one file", RunList},
    {"check", CheckOptions, CheckHelp, 1, 1, "exactly one file", RunCheck},
    {"split", SplitOptions, SplitHelp, 1, Unlimited, "a file", RunSplit},
}};

int RunCommand(const TCommand& command, const std::vector<String>& args) {
  TParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args, command.Options, parsed, error)) {
    PrintUsageError(error, command.Name);
    return ExitUsage;
  }
  if (parsed.Has("help")) {
    PrintOut(command.Help);
    return ExitOk;
  }
  const size_t count = parsed.Operands.size();
  if (count < command.MinOperands || count > command.MaxOperands) {
    PrintUsageError(std::string(command.Name) + " needs " + std::string(command.OperandsWanted),
                    command.Name);
    return ExitUsage;
  }
  return command.Handler(parsed);
}

int RunArgs(const std::vector<String>& args) {
  if (args.empty()) {
    PrintUsageError("no command given", "");
    return ExitUsage;
  }
  const std::string first = ToUtf8(args[0]);
  if (first == "-h" || first == "--help" || first == "help") {
    if (first == "help" && args.size() > 1) return RunArgs({args[1], u"--help"});
    PrintOut(MainHelp);
    return ExitOk;
  }
  if (first == "--version") {
    PrintOut(Version);
    return ExitOk;
  }
  for (const TCommand& command : Commands) {
    if (command.Name != first) continue;
    try {
      return RunCommand(command, std::vector<String>(args.begin() + 1, args.end()));
    } catch (const std::exception& error) {
      PrintError("unexpected error", FromUtf8(error.what()));
      return ExitFailed;
    }
  }
  PrintUsageError(
      first.starts_with("-") ? "unknown option '" + first + "'" : "unknown command '" + first + "'",
      "");
  return ExitUsage;
}

}  // namespace

int Run(const std::vector<String>& args) {
  ResetOutput();
  return FinishOutput(RunArgs(args));
}

}  // namespace quillop::cli
