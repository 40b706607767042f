// mailhost's commands. Each registers its name, a one-line summary and what
// it runs; the usage, `help` and the hint for a mistyped command all come
// from this one table, so a new command cannot be left out of them.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent::host {

// The options every command takes, before or after its name.
struct GlobalOptions {
    std::string plugin;
    std::string logFile;
    bool quiet = false;
    bool verbose = false;
};

class CommandTable {
public:
    using Run = std::function<int()>;

    // Adds the global options to `app`, which must outlive the table.
    CommandTable(CLI::App& app, GlobalOptions& globals);

    // A command of `app`; `run` gives its exit status when it is chosen.
    CLI::App& Add(const std::string& name, const std::string& summary, Run run);

    // Parses the command line and runs the chosen command. Without a command,
    // with `help` or with an unknown one, prints the usage (and for an
    // unknown command the nearest known one). Returns the exit status.
    int Dispatch(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

    std::string Usage() const;
    // The known command whose name is fewest edits away from `typed`.
    std::string Nearest(std::string_view typed) const;

private:
    struct Entry {
        std::string name;
        std::string summary;
        CLI::App* app;
        Run run;
    };

    const Entry* Find(std::string_view name) const;
    int Help(const std::vector<std::string>& topic, std::ostream& out, std::ostream& err) const;

    CLI::App& app_;
    std::vector<Entry> entries_;
};

// The first word of `args` that is neither a global option nor its value.
std::optional<std::size_t> CommandPosition(const std::vector<std::string>& args);

}  // namespace mailagent::host
