// A host for the soak run: loads the plug-in as mailhost does, spools many
// messages from several threads at once, waits until every one is delivered
// or the time runs out, then destroys the agent and reports as JSON what
// happened and what the process's memory did.
//
//   soak_driver --plugin PATH --port N --count N --threads N --limit SECONDS
//               --report FILE --log FILE
//
// The settings store is the one under $XDG_CONFIG_HOME. Each message's body
// carries "marker: soak-T-N", which the receiving server records.
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AgentModuleInterface.h"
#include "Registry.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mailagent::HostObject;

// Run ties the pieces together: it writes the settings, loads the plug-in, lets it register its
// module through Host and Registrar, and has that module create the agent. SpoolFromThreads then
// feeds the agent and returns ids paired with markers, which Undelivered polls against the agent's
// status until none is left or the deadline passes. CountingLog tallies the same outcomes from the
// log text, a second account to hold against the status. The log, its sink and the host must
// outlive the agent, and the agent must be destroyed before the plug-in is unloaded.
constexpr auto kStatusPollInterval = 250ms;

struct Options {
    std::string plugin;
    std::string report;
    std::string log;
    int port = 0;
    int count = 10000;
    int threads = 8;
    // Counted from the start of spooling, so the spread uses it up too: with a limit of 1200 and a
    // spread of 600, about 600 seconds remain after the last message.
    int limitSeconds = 1200;
    double spreadSeconds = 0;
};

Options ParseOptions(int argc, char** argv)
{
    Options options;
    for (int index = 1; index + 1 < argc; index += 2) {
        std::string name = argv[index];
        std::string value = argv[index + 1];
        if (name == "--plugin")
            options.plugin = value;
        else if (name == "--report")
            options.report = value;
        else if (name == "--log")
            options.log = value;
        else if (name == "--port")
            options.port = std::stoi(value);
        else if (name == "--count")
            options.count = std::stoi(value);
        else if (name == "--threads")
            options.threads = std::stoi(value);
        else if (name == "--limit")
            options.limitSeconds = std::stoi(value);
        else if (name == "--spread")
            options.spreadSeconds = std::stod(value);
        else
            throw std::runtime_error("unknown option " + name);
    }
    // The defaults for count and threads pass this check, so those two fail only when given as
    // zero or less. A value that is not a number has already thrown in std::stoi or std::stod.
    if (options.plugin.empty() || options.report.empty() || options.log.empty() || options.port <= 0 ||
        options.count <= 0 || options.threads <= 0)
        throw std::runtime_error("--plugin, --report, --log and --port are needed");
    return options;
}

// The process's resident memory in KiB, from /proc: "VmRSS" now, "VmHWM" the peak.
long MemoryKib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // A line looks like "VmRSS:", a tab, padding, then "12345 kB". The extra 1 steps over the
        // tab, strtol skips the padding and stops before the unit.
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
    }
    return -1;
}

// Counts the outcomes as they are logged, and keeps the lines in the log file.
class CountingLog : public Error_Handler {
public:
    explicit CountingLog(std::FILE* sink) : Error_Handler(sink) {}
    // The counters are atomic so that lines logged on several threads are counted without a lock
    // here. They count log lines, not messages: one that fails twice and then arrives adds two to
    // failed and one to delivered.
    std::atomic<long> delivered{0};
    std::atomic<long> failed{0};
    std::atomic<long> expired{0};
    std::atomic<long> other{0};

protected:
    void Emit(Enum_Status status, std::string_view text) override
    {
        // The first match wins, and lines about spooling are left out of the counts. Log texts can
        // quote the subject, so the subjects spooled below must not contain these phrases.
        if (text.find("successfully delivered") != std::string_view::npos)
            ++delivered;
        else if (text.find("message failed") != std::string_view::npos)
            ++failed;
        else if (text.find("expired") != std::string_view::npos)
            ++expired;
        else if (text.find("spooled") == std::string_view::npos)
            ++other;
        Error_Handler::Emit(status, text);
    }
};

class Registrar final : public mailagent::ServiceRegistry {
public:
    HostObject* QueryService(std::int32_t) override { return nullptr; }
    // Nothing is counted or freed: the registrar and the host live on Run's stack until it
    // returns.
    std::int32_t Release() override { return 0; }
    void Register(std::int32_t number, HostObject* object) override
    {
        // The service number is the sole evidence of the object's type, so the cast must stay
        // behind this test. Other services are ignored.
        if (number == mailagent::kAgentModuleService)
            module = static_cast<mailagent::IAgentModule*>(object);
    }
    mailagent::IAgentModule* module = nullptr;
};

class Host final : public mailagent::HostApplication {
public:
    HostObject* QueryService(std::int32_t number) override
    {
        return number == mailagent::kServiceRegistryService ? &registrar : nullptr;
    }
    std::int32_t Release() override { return 0; }
    Registrar registrar;
};

void WriteSettings(int port)
{
    Registry* settings = Registry::Create("SMTP Mail Server", ARegistry::ReadWrite, nullptr);
    if (settings == nullptr)
        throw std::runtime_error("cannot open the settings store " + Registry::StorePath());
    settings->WriteBool("Use Send Mailer", true);
    settings->WriteString("Server Name", "127.0.0.1");
    settings->WriteInt("Server Port", port);
    settings->WriteString("Send Mail From", "Soak <soak-sender@example.test>");
    settings->WriteInt("Authentication Type", 0);
    settings->WriteInt("Message Expiration", 24);
    Object::Destruct(settings);
}

// ids[i] and markers[i] belong to the same accepted message, so both must grow together. A refused
// message is in neither, which makes ids.size() + refused equal the requested count.
struct Spooled {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> markers;
    long refused = 0;
};

// `threads` host threads spool `count` messages between them, spread evenly
// over `spreadSeconds` (0: all at once), so that the agent is delivering
// while the server comes and goes.
Spooled SpoolFromThreads(mailagent::IMailTransportAgent& agent, int count, int threads, double spreadSeconds)
{
    // Sized before any thread starts, so the slots do not move, and each worker writes to its own
    // slot without a lock.
    std::vector<Spooled> perThread(static_cast<std::size_t>(threads));
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (int thread = 0; thread < threads; ++thread) {
        // The thread number is captured by value because the loop changes it; the rest is captured
        // by reference and stays alive until the joins below.
        workers.emplace_back([&, thread] {
            auto& mine = perThread[static_cast<std::size_t>(thread)];
            // The numbers are dealt out in strides: with 10 messages and 4 threads, thread 1 takes
            // 1, 5 and 9. No number is used twice, so the markers are unique.
            for (int number = thread; number < count; number += threads) {
                // Due times are measured from the common start, so a slow Spool does not push back
                // later messages. With a spread of 100 and a count of 10000, number 5000 is due at
                // 50 seconds; with no spread the time has already passed and the sleep returns at
                // once.
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(spreadSeconds * number / count)));
                mailagent::QueuedMessage message;
                auto marker = "soak-" + std::to_string(thread) + "-" + std::to_string(number);
                message.to = "Soak Receiver <soak@example.test>";
                message.subject = "Soak " + marker;
                message.body = "marker: " + marker + "\nA line of text to carry.\n";
                std::uint32_t id = 0;
                if (agent.Spool(message, id) != 0) {
                    ++mine.refused;
                    continue;
                }
                mine.ids.push_back(id);
                mine.markers.push_back(marker);
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    Spooled all;
    for (auto& part : perThread) {
        all.ids.insert(all.ids.end(), part.ids.begin(), part.ids.end());
        all.markers.insert(all.markers.end(), part.markers.begin(), part.markers.end());
        all.refused += part.refused;
    }
    return all;
}

std::vector<std::string> Undelivered(mailagent::IMailTransportAgent& agent, const Spooled& spooled)
{
    std::vector<std::string> left;
    for (std::size_t index = 0; index < spooled.ids.size(); ++index) {
        std::int32_t status = -1;
        // A query that fails counts as undelivered, as does any status but 0. Every id is asked
        // again on each call, since a failed message may still be delivered by a later attempt.
        if (agent.GetStatus(spooled.ids[index], status) != 0 || status != 0)
            left.push_back(spooled.markers[index]);
    }
    return left;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int Run(const Options& options)
{
    WriteSettings(options.port);
    std::FILE* sink = std::fopen(options.log.c_str(), "a");
    if (sink == nullptr)
        throw std::runtime_error("cannot open " + options.log);
    CountingLog log(sink);

    // RTLD_NOW resolves the plug-in's functions here, so a missing symbol stops the run at loading
    // and not in the middle of it.
    void* plugin = dlopen(options.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // Qt, loaded with the plug-in, keeps memory in its globals that is lost
    // when it is unloaded; pinning it keeps the leak check to our own code.
    dlopen("libQt6Core.so.6", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    auto loadApp = reinterpret_cast<LoadAppFunction>(dlsym(plugin, "LoadApp"));
    Host host;
    // LoadApp is expected to call back into the host, which hands out the registrar; the module
    // pointer is therefore checked after the call, even if it returned 0.
    if (loadApp == nullptr || loadApp(&host) != 0 || host.registrar.module == nullptr)
        throw std::runtime_error("the plug-in did not register its module");
    auto* agent = host.registrar.module->CreateAgent(&log);
    if (agent == nullptr || agent->Init() != 0)
        throw std::runtime_error("the agent could not be initialised; see " + options.log);

    // Freed heap pages go back to the system before each of the two readings, so that their
    // difference reflects memory still in use and not what malloc holds in reserve.
    malloc_trim(0);
    const long rssStart = MemoryKib("VmRSS:");
    const auto started = Clock::now();
    auto spooled = SpoolFromThreads(*agent, options.count, options.threads, options.spreadSeconds);
    const double spoolSeconds = SecondsSince(started);

    std::vector<std::string> left;
    const auto deadline = started + std::chrono::seconds(options.limitSeconds);
    // The body runs at least once, so the list is filled even if spooling used up the limit. A
    // message that is never delivered keeps the loop going to the deadline.
    do {
        std::this_thread::sleep_for(kStatusPollInterval);
        left = Undelivered(*agent, spooled);
    } while (!left.empty() && Clock::now() < deadline);
    const double deliverSeconds = SecondsSince(started);

    malloc_trim(0);
    const long rssEnd = MemoryKib("VmRSS:");
    const auto destroyStarted = Clock::now();
    agent->Destroy();
    const double destroySeconds = SecondsSince(destroyStarted);
    // Read after Destroy so that the peak includes the shutdown. It covers the whole life of the
    // process, loading the plug-in included.
    const long rssPeak = MemoryKib("VmHWM:");
    dlclose(plugin);

    std::ofstream report(options.report);
    report << "{\n"
           << "  \"sent\": " << spooled.ids.size() << ",\n"
           << "  \"refused\": " << spooled.refused << ",\n"
           << "  \"status_delivered\": " << spooled.ids.size() - left.size() << ",\n"
           << "  \"log_delivered\": " << log.delivered << ",\n"
           << "  \"log_failed\": " << log.failed << ",\n"
           << "  \"log_expired\": " << log.expired << ",\n"
           << "  \"log_other\": " << log.other << ",\n"
           << "  \"spool_seconds\": " << spoolSeconds << ",\n"
           << "  \"deliver_seconds\": " << deliverSeconds << ",\n"
           << "  \"destroy_seconds\": " << destroySeconds << ",\n"
           << "  \"rss_start_kib\": " << rssStart << ",\n"
           << "  \"rss_end_kib\": " << rssEnd << ",\n"
           << "  \"rss_peak_kib\": " << rssPeak << ",\n"
           << "  \"markers\": [";
    // Markers consist of letters, digits and hyphens, so they need no JSON escaping.
    for (std::size_t index = 0; index < spooled.markers.size(); ++index)
        report << (index ? "," : "") << '"' << spooled.markers[index] << '"';
    report << "],\n  \"undelivered\": [";
    for (std::size_t index = 0; index < left.size(); ++index)
        report << (index ? "," : "") << '"' << left[index] << '"';
    report << "]\n}\n";
    std::fclose(sink);
    // Undelivered or refused messages do not change the exit code; whoever runs the driver has to
    // read them from the report.
    return report ? 0 : 1;
}

}  // namespace

// Exit code 2 means that an exception ended the run, such as a bad option or a plug-in that would
// not load; 0 and 1 come from Run.
int main(int argc, char** argv)
{
    try {
        return Run(ParseOptions(argc, argv));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "soak_driver: %s\n", error.what());
        return 2;
    }
}
