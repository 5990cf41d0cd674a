// Dispatch: the command table, its help texts and the operand counts.
#include "cli/Cli.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Args.h"
#include "cli/Commands.h"
#include "cli/Output.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"

namespace quillop::cli {

namespace {

// The package's version, from the build, so that it is the same everywhere.
constexpr std::string_view Version = "quillop " QUILLOP_VERSION "\n";

// Shared by the error shown when no arguments are given and by the full help.
constexpr std::string_view UsageLine = "Usage: quillop COMMAND [OPTION]... ARGUMENT...\n";

// Shown both on a bare "quillop" (to standard error) and in the full help (to standard output).
constexpr std::string_view CommandList =
    "Commands:\n"
    "  join DEST SOURCE...  join the SOURCE files into DEST, which comes first; when\n"
    "                       DEST is a wrapped file, add them after its entries\n"
    "  list FILE...         show the entries of wrapped files\n"
    "  check FILE...        verify that wrapped files are whole\n"
    "  split FILE [N]...    write the entries of a wrapped file into files\n";

// Follows the command list only in the full help, not in the bare-invocation error.
constexpr std::string_view MainHelpRest =
    "\n"
    "Examples:\n"
    "  quillop join mix.mp3 intro.mp3 song.mp3   make mix.mp3 of two MP3 files\n"
    "  quillop list -H mix.mp3                   show its entries, sizes in KiB\n"
    "  quillop split -d parts mix.mp3            write them back into parts/\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help; 'quillop COMMAND --help' shows a command's\n"
    "                 options and more examples\n"
    "  -V, --version  show the version\n"
    "Every command takes -q (--quiet): on success nothing is printed but join's\n"
    "warnings (--no-warnings silences those); errors are always shown. Options may\n"
    "stand before the command, after it or among the operands; '--' ends them.\n"
    "\n"
    "A wrapped file holds at most 255 entries and is smaller than 4 GiB.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error; cancelled by a signal, 128\n"
    "and its number: 130 Ctrl-C (SIGINT), on POSIX 143 SIGTERM and 129 SIGHUP.\n";

// Each command's help is printed to standard output by RunCommand when --help or -h is given, with
// exit status 0.
constexpr std::string_view JoinHelp =
    "Usage: quillop join [-qf] [--no-notes] [--no-warnings] [--cue] DEST SOURCE...\n"
    "Join MP3 files into the wrapped file DEST. DEST comes first, then the SOURCE\n"
    "files. A new DEST holds the SOURCE files; an existing DEST must be an intact\n"
    "wrapped file, and the SOURCE files are added after its entries. A wrapped\n"
    "file holds at most 255 entries and is smaller than 4 GiB: a join past either\n"
    "is refused before anything is written.\n"
    "DEST is replaced only when everything succeeded. The index records each\n"
    "SOURCE by its name as typed, without a leading '/' or '..' parts, as tar\n"
    "does. Then one line tells DEST's entries, how many were added and the file's\n"
    "size. A DEST that fails its check is left as it was, with what 'quillop\n"
    "check' says of it.\n"
    "Before the join starts, a warning on standard error names each SOURCE that\n"
    "players may stop at: one whose sample rate, channels, MPEG version or layer\n"
    "differ from the first audio's (an existing DEST's first entry's), or one with\n"
    "no MPEG audio. A note says when some players will show DEST shorter than it\n"
    "plays, from a length stored at the start of its first file (most encoders\n"
    "store one): said once, when DEST becomes a second or more longer. The join\n"
    "goes ahead all the same.\n"
    "An ID3v1 trailer at the end of DEST stays there. An ID3v2 tag of DEST's that\n"
    "is not the standard one (a tag editor rewrote it) is replaced by it: a warning\n"
    "says so first, naming the title the tag carried.\n"
    "\n"
    "Examples:\n"
    "  quillop join mix.mp3 intro.mp3 song.mp3   make mix.mp3 of two files\n"
    "  quillop join mix.mp3 outro.mp3            add a third one after them\n"
    "\n"
    "Options:\n"
    "  -q, --quiet        print no summary, no progress and no notes; warnings\n"
    "                     (the result will not play right, DEST's tag is replaced,\n"
    "                     a name is stored with '?', joins are not kept apart)\n"
    "                     are still said\n"
    "      --no-notes     leave out the notes about the length players show\n"
    "      --no-warnings  leave out the warnings\n"
    "      --cue          also write DEST's CUE sheet (a track list players show)\n"
    "                     beside it: DEST with .cue in place of its extension, as\n"
    "                     'quillop list --cue' prints it; a sheet that Quillop did\n"
    "                     not write is kept, and the join refused\n"
    "  -f, --force        with --cue, replace a sheet that Quillop did not write\n"
    "  -h, --help         show this help\n";

constexpr std::string_view ListHelp =
    "Usage: quillop list [-q] [-H] [--json | --cue] FILE...\n"
    "Show the entries of the wrapped file FILE: position, offset in FILE, size,\n"
    "length (m:ss, or h:mm:ss from an hour on), audio format and stored name (the\n"
    "one 'quillop split' writes from), then, when any entry's ID3 tags give a\n"
    "title, the titles; then the totals and the whole length.\n"
    "Entries that a file cut short no longer holds whole are marked, with the\n"
    "length of what is left. A file that is cut short, or whose index does not add\n"
    "up, is listed as its index reads, what is wrong is said on standard error, as\n"
    "'quillop check' says it, and the exit status is 1.\n"
    "Several files are listed one after the other, each after a line with its name;\n"
    "with --json in one document whose \"files\" holds each file's, a file that\n"
    "fails with its \"error\".\n"
    "\n"
    "Examples:\n"
    "  quillop list mix.mp3          sizes in bytes\n"
    "  quillop list -H mix.mp3       sizes in KiB, MiB or GiB\n"
    "  quillop list --json mix.mp3   one JSON document, for programs\n"
    "  quillop list --cue mix.mp3 > mix.cue   a track list players show\n"
    "\n"
    "Options:\n"
    "  -H, --human-readable  show sizes in KiB, MiB or GiB (1 KiB is 1024 bytes)\n"
    "      --json            print one JSON document instead (sizes in bytes,\n"
    "                        lengths in seconds, each entry's audio format, and\n"
    "                        its title, artist and album)\n"
    "      --cue             print a CUE sheet instead, for one FILE: a track for\n"
    "                        each entry, titled by its tags (else its file's\n"
    "                        name), where a player playing FILE comes to it\n"
    "  -q, --quiet           print nothing; the exit status tells whether FILE is\n"
    "                        a wrapped file that holds all of its entries\n"
    "  -h, --help            show this help\n";

constexpr std::string_view CheckHelp =
    "Usage: quillop check [-q] [--json] FILE...\n"
    "Verify that each wrapped FILE is whole, and print one line for each. A FILE\n"
    "passes when its index adds up (its count, names and split points agree with\n"
    "each other and with the file's size) and the CRC it stores is right (an ID3v1\n"
    "trailer is left out). Then 'quillop split' gives back every entry byte for\n"
    "byte. A FILE of the older form without a CRC passes on its index alone: its\n"
    "audio is not verified, and its line says so. What does not add up is said:\n"
    "\"cut short\" for a file shorter than its index says, \"damaged index\" for an\n"
    "index that contradicts itself, whatever the CRC says. Exit status 0 when every\n"
    "FILE passes, 1 when any is damaged, cut short or cannot be read.\n"
    "\n"
    "Examples:\n"
    "  quillop check mix.mp3\n"
    "  quillop check *.mp3                        one line for each file\n"
    "  quillop check -q *.mp3 && echo all intact\n"
    "\n"
    "Options:\n"
    "      --json   print one JSON document instead\n"
    "  -q, --quiet  print nothing on success and show no progress\n"
    "  -h, --help   show this help\n";

constexpr std::string_view SplitHelp =
    "Usage: quillop split [-q] [-d DIR] [-f] [--no-check] FILE [N]...\n"
    "Verify the wrapped file FILE as 'quillop check' does (from a file that fails,\n"
    "nothing is written), then write each entry into DIR, byte for byte as\n"
    "it was joined; with positions N (1 is the first, as 'quillop list' shows them)\n"
    "only those entries. Only the last part of each stored name is used: after its\n"
    "last '/', or '\\' in a Windows path (a POSIX name keeps its ':' and '\\').\n"
    "Characters a file name cannot hold here, and the '?' stored for a character\n"
    "the index could not hold, become '_'; a name too long is cut, keeping its\n"
    "extension; a name left empty becomes \"entry N.mp3\" (each change is said);\n"
    "repeated names are numbered: \"a.mp3\", \"a (2).mp3\".\n"
    "\n"
    "Examples:\n"
    "  quillop split mix.mp3                write every entry into this folder\n"
    "  quillop split -d parts mix.mp3 2 3   write entries 2 and 3 into parts/\n"
    "\n"
    "Options:\n"
    "  -d, --dir=DIR   the folder to write into (default: the current folder);\n"
    "                  created when missing\n"
    "  -f, --force     replace files that already exist (never FILE itself)\n"
    "      --no-check  skip the check and write every entry that lies wholly in\n"
    "                  FILE, to rescue what a damaged or cut-short file holds\n"
    "  -q, --quiet     print nothing on success: no names, no progress, and no word\n"
    "                  of renamed entries\n"
    "  -h, --help      show this help\n";

// Shared specs, so -h, -q, -f, --json and --cue mean the same in every command that takes them; a
// short name of 0 means the option has no short form.
constexpr TOptionSpec HelpOption{'h', "help", false};
constexpr TOptionSpec QuietOption{'q', "quiet", false};
constexpr TOptionSpec JsonOption{0, "json", false};
constexpr TOptionSpec CueOption{0, "cue", false};
constexpr TOptionSpec ForceOption{'f', "force", false};
// join's options: only -q, -f and -h have short forms, and none of them takes a value.
constexpr std::array<TOptionSpec, 6> JoinOptions{{HelpOption,
                                                  QuietOption,
                                                  {0, "no-notes", false},
                                                  {0, "no-warnings", false},
                                                  CueOption,
                                                  ForceOption}};
// -h is help in every command: sizes take -H.
constexpr std::array<TOptionSpec, 5> ListOptions{
    {HelpOption, QuietOption, JsonOption, {'H', "human-readable", false}, CueOption}};
// check takes no -H, no --cue and no -d: an unknown option there is a usage error.
constexpr std::array<TOptionSpec, 3> CheckOptions{HelpOption, QuietOption, JsonOption};
// In every table, only "dir" takes a value, so split accepts "-d parts", "-dparts", "--dir parts"
// or "--dir=parts".
constexpr std::array<TOptionSpec, 5> SplitOptions{
    {HelpOption, QuietOption, {'d', "dir", true}, ForceOption, {0, "no-check", false}}};

// One row of the dispatch table: its options go to ParseArgs, its help is printed on --help, and
// the operand count is checked against Min and Max before Handler runs.
struct TCommand {
  std::string_view Name;
  std::span<const TOptionSpec> Options;
  std::string_view Help;
  size_t MinOperands, MaxOperands;
  std::string_view OperandsWanted;  // said when the count is wrong
  // Given the parsed arguments; returns the process's exit status.
  int (*Handler)(const TParsedArgs&);
};

// The largest size_t, so a count can never exceed it.
constexpr size_t Unlimited = static_cast<size_t>(-1);
// split's maximum is Unlimited as well, since any number of positions N may follow FILE; join
// needs at least DEST and one SOURCE.
const std::array<TCommand, 4> Commands{{
    {"join", JoinOptions, JoinHelp, 2, Unlimited, "a destination and at least one source", RunJoin},
    {"list", ListOptions, ListHelp, 1, Unlimited, "at least one file", RunListAll},
    {"check", CheckOptions, CheckHelp, 1, Unlimited, "at least one file", RunCheck},
    {"split", SplitOptions, SplitHelp, 1, Unlimited, "a file", RunSplit},
}};

// Order: parse, then help, then the operand count, then the '-' check, then global output
// settings, then the handler. Help is checked before the count, so "join --help" works with no
// operands.
int RunCommand(const TCommand& command, const std::vector<String>& args) {
  TParsedArgs parsed;
  std::string error;
  if (!ParseArgs(args, command.Options, parsed, error)) {
    // "-dash.mp3" that names a file was meant as one.
    for (const String& arg : args) {
      if (error.starts_with("unknown option") && arg.size() > 1 && arg[0] == u'-' && arg != u"--" &&
          GetPathKind(arg) != PathKind::Missing) {
        error += "; for the file '" + Display(arg) + "', put '--' before it or write './" +
                 Display(arg) + "'";
        break;
      }
    }
    PrintUsageError(error, command.Name);
    return ExitUsage;
  }
  // Help wins over everything else given, including a wrong operand count.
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
  for (size_t i = 0; i < count; ++i) {
    // '-' is refused as any operand; the wording names output only when it stands in join's first
    // place, DEST.
    if (parsed.Operands[i] == u"-") {
      // Wrapped files are sought in and replaced whole: no stream will do.
      const bool output = command.Name == "join" && i == 0;
      PrintUsageError(std::string("'-' would be standard ") +
                          (output ? "output, which quillop writes no wrapped file to"
                                  : "input, which quillop does not read") +
                          "; for a file named '-', write './-'",
                      command.Name);
      return ExitUsage;
    }
  }
  // Quiet and warnings are process-wide output settings, so they are set just before the handler
  // runs; Run resets them at the start of each run.
  SetQuiet(parsed.Has("quiet"));
  SetWarnings(!parsed.Has("no-warnings"));
  return command.Handler(parsed);
}

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Restricted Damerau–Levenshtein: d[i][j] is the edit count between the first i characters of a
  // and the first j of b, in a table of (|a|+1) by (|b|+1). The first row and column count pure
  // insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours costs one edit: "lsit" against "list" gives 1 rather than 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The command the user most likely meant: a typo or two away, or begun; "" when none is.
// "version" is taken for --version.
std::string_view Suggestion(std::string_view typed) {
  // Tested before the commands: "verison" is one swap away, so it suggests "--version".
  if (EditDistance(typed, "version") < 3) return "--version";
  std::string_view best;
  // Starting at 3 admits only distances 0 to 2; on a tie the earlier command in the table is kept.
  size_t bestDistance = 3;
  for (const TCommand& command : Commands) {
    // A prefix of at least two characters counts as distance 0, so "ch" suggests check; one letter
    // such as "l" gets no suggestion, since "l" to "list" is three edits.
    const size_t distance = typed.size() >= 2 && command.Name.starts_with(typed)
                                ? 0
                                : EditDistance(typed, command.Name);
    if (distance < bestDistance) {
      best = command.Name;
      bestDistance = distance;
    }
  }
  return best;
}

// An exact, case-sensitive match of the argument's UTF-8 form against a command name.
bool IsCommand(const String& arg) {
  return std::any_of(Commands.begin(), Commands.end(),
                     [&](const TCommand& command) { return command.Name == ToUtf8(arg); });
}

int RunArgs(const std::vector<String>& args) {
  // With no arguments, the usage and command list go to standard error with exit status 2.
  if (args.empty()) {
    WriteText(StdStream::Err, std::string(UsageLine) + std::string(CommandList) +
                                  "Try 'quillop --help' for more information.\n");
    return ExitUsage;
  }
  const std::string first = ToUtf8(args[0]);
  if (first == "-h" || first == "--help" || first == "help") {
    // "quillop help list", "quillop -h list mix.mp3": list's help.
    if (args.size() > 1 && (first == "help" || IsCommand(args[1])))
      return RunArgs({args[1], u"--help"});
    PrintOut(std::string(UsageLine) +
             "Join MP3 files into one wrapped MP3 file that keeps an index of them; list,\n"
             "check or split wrapped files.\n\n" +
             std::string(CommandList) + std::string(MainHelpRest));
    return ExitOk;
  }
  if (first == "--version" || first == "-V") {
    PrintOut(Version);
    return ExitOk;
  }
  // Options may come before the command too ("quillop -q list mix.mp3", "quillop -d
  // parts split mix.mp3"): they are the command's, as if they followed it.
  size_t at = 0;
  // Skips leading options to the first command name, stopping at "--": for "-d parts split
  // mix.mp3", at ends at 2.
  if (first.starts_with("-")) {
    while (at < args.size() && args[at] != u"--" && !IsCommand(args[at])) ++at;
  }
  for (const TCommand& command : Commands) {
    if (at == args.size() || command.Name != ToUtf8(args[at])) continue;
    // The command's arguments are those before the command followed by those after it, so options
    // placed first are parsed as the command's own.
    std::vector<String> rest(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at));
    rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(at) + 1, args.end());
    // A std::exception escaping a command is reported as an unexpected error with exit status 1,
    // not left to end the process.
    try {
      return RunCommand(command, rest);
    } catch (const std::exception& error) {
      PrintError("unexpected error", FromUtf8(error.what()));
      return ExitFailed;
    }
  }
  // No command was found after a leading option: the first argument is reported, even one that is
  // valid inside a command, so "quillop -q" alone gives "unknown option '-q'".
  if (first.starts_with("-")) {
    PrintUsageError("unknown option '" + Display(args[0]) + "'", "");
    return ExitUsage;
  }
  const std::string_view suggestion = Suggestion(first);
  PrintUsageError(
      "unknown command '" + Display(args[0]) + "'" +
          (suggestion.empty() ? "" : "; did you mean '" + std::string(suggestion) + "'?"),
      "");
  return ExitUsage;
}

}  // namespace

// With no signal recorded, the status is 128 + SIGINT, so 130 on POSIX.
int ExitCancelled() {
  const int number = InterruptSignal();
  return 128 + (number != 0 ? number : SIGINT);  // cancelled without a signal seen: as Ctrl-C
}

// Output state is reset before each run, and the status passes through FinishOutput before it is
// returned.
int Run(const std::vector<String>& args) {
  ResetOutput();
  return FinishOutput(RunArgs(args));
}

}  // namespace quillop::cli
