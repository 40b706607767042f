/*
 * Maps the words of a command line to one registered command and runs it. Add fills the table that
 * the usage text, the help and the spelling hint read. Dispatch first looks at the raw words
 * through CommandPosition, to answer `help` and unknown commands itself, and only then lets CLI11
 * parse and runs the entry whose subcommand was parsed. Commands must therefore be added before
 * Dispatch is called.
 */
#include "CommandTable.h"

#include <algorithm>
#include <ostream>

#include "ExitStatus.h"

namespace mailagent::host {
namespace {

// Not an entry of the table, so Usage, Nearest and Dispatch each deal with it by name.
constexpr const char* kHelpCommand = "help";
constexpr std::size_t kSummaryColumn = 13;

// Global options whose value is the next word.
bool TakesValue(std::string_view option)
{
    // Must name each global option that the constructor registers with a value; otherwise
    // CommandPosition would take that value for the command. "--log=FILE" is a single word and is
    // skipped as an option.
    return option == "--plugin" || option == "--log";
}

// Levenshtein distance: few edits explain most typos.
std::size_t EditDistance(std::string_view a, std::string_view b)
{
    // One row of the usual table is enough: before each pass, row[j] is the distance from the
    // first i - 1 characters of `a` to the first j of `b`. "sned" against "send" gives 2, since a
    // swap costs two edits.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Saves the upper-left value, which the next assignments overwrite.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<std::size_t> CommandPosition(const std::vector<std::string>& args)
{
    // "--log out.txt send" gives 2: the option also skips its value. An option at the end without
    // a value just ends the loop.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (TakesValue(args[i]))
            ++i;
        else if (!args[i].starts_with("-"))
            return i;
    }
    return std::nullopt;
}

// The options are bound to the fields of `globals`, which parsing fills in, so `globals` must
// still exist when Dispatch runs.
CommandTable::CommandTable(CLI::App& app, GlobalOptions& globals) : app_(app)
{
    app.add_option("--plugin", globals.plugin, "the plug-in to load (default: beside mailhost, then the install's)");
    app.add_option("--log", globals.logFile, "append log entries to FILE (default: standard error)");
    app.add_flag("--quiet", globals.quiet, "no log entries and no line per retried attempt on the terminal (--log still gets the entries)");
    app.add_flag("--verbose", globals.verbose, "show the SMTP dialogue on standard error, passwords masked");
    // Subcommands made after this hand options they do not know to mailhost.
    app.fallthrough();
    // One command a run: a value that reads like a command's name ("login",
    // "send") stays the value of the command being parsed.
    app.require_subcommand(0, 1);
}

// The returned subcommand belongs to `app_`; the caller adds the command's own options to it.
CLI::App& CommandTable::Add(const std::string& name, const std::string& summary, Run run)
{
    CLI::App* command = app_.add_subcommand(name, summary);
    entries_.push_back({name, summary, command, std::move(run)});
    return *command;
}

// The pointer goes into `entries_`, so a later Add may invalidate it.
const CommandTable::Entry* CommandTable::Find(std::string_view name) const
{
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
    return found == entries_.end() ? nullptr : &*found;
}

std::string CommandTable::Usage() const
{
    std::string usage =
        "usage: mailhost [--plugin PATH] [--log FILE] [--quiet] [--verbose] COMMAND [OPTIONS]\n"
        "       mailhost --version\n"
        "       mailhost help [COMMAND]\n\ncommands:\n";
    for (const auto& entry : entries_) {
        // "send" gets 13 - 4 = 9 spaces. The inner limit of 12 leaves one space after a longer
        // name and keeps the unsigned subtraction from wrapping.
        usage += "  " + entry.name + std::string(kSummaryColumn - std::min(kSummaryColumn - 1, entry.name.size()), ' ') +
                 entry.summary + "\n";
    }
    usage += "  " + std::string(kHelpCommand) + std::string(kSummaryColumn - 4, ' ') + "this text, or a command's options\n"
             "\nGlobal options may also follow the command. More in mailhost(1).\n";
    return usage;
}

std::string CommandTable::Nearest(std::string_view typed) const
{
    // Starting from `help` gives an answer even for an empty table; on a tie the earlier candidate
    // stays.
    std::string nearest = kHelpCommand;
    std::size_t best = EditDistance(typed, nearest);
    for (const auto& entry : entries_) {
        const std::size_t distance = EditDistance(typed, entry.name);
        if (distance < best) {
            best = distance;
            nearest = entry.name;
        }
    }
    return nearest;
}

int CommandTable::Help(const std::vector<std::string>& topic, std::ostream& out, std::ostream& err) const
{
    if (topic.empty()) {
        out << Usage();
        return kExitSuccess;
    }
    const Entry* entry = Find(topic.front());
    if (entry == nullptr) {
        err << "mailhost: no command \"" << topic.front() << "\"; did you mean \"" << Nearest(topic.front())
            << "\"?\n\n" << Usage();
        return kExitUsage;
    }
    out << entry->app->help();
    return kExitSuccess;
}

int CommandTable::Dispatch(int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    // Drops the program name, so `argc` must be at least 1.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto position = CommandPosition(args);
    const bool asksVersionOrHelp = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg == "--version" || arg == "--help" || arg == "-h";
    });
    if (!position && !asksVersionOrHelp) {
        err << Usage();
        return kExitUsage;
    }
    // Answered before parsing, because CLI11 has no such subcommand. "--quiet help send" passes
    // "send" as the topic.
    if (position && args[*position] == kHelpCommand)
        return Help({args.begin() + static_cast<std::ptrdiff_t>(*position) + 1, args.end()}, out, err);
    if (position && Find(args[*position]) == nullptr) {
        err << "mailhost: unknown command \"" << args[*position] << "\"; did you mean \"" << Nearest(args[*position])
            << "\"?\n\n" << Usage();
        return kExitUsage;
    }
    try {
        app_.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // CallForHelp derives from ParseError, so its handler has to stand first. Help without a
        // command gets the table's own usage.
        if (!position) {
            out << Usage();
            return kExitSuccess;
        }
        return app_.exit(help, out, err) == 0 ? kExitSuccess : kExitUsage;
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for requests such as the version; their exit code is 0, which counts
        // as success.
        const int code = app_.exit(error, out, err);
        return code == 0 ? kExitSuccess : kExitUsage;
    }
    for (const auto& entry : entries_) {
        // A CLI11 subcommand converts to true once it was parsed, and at most one can be.
        if (*entry.app)
            return entry.run();
    }
    err << Usage();
    return kExitUsage;
}

}  // namespace mailagent::host
