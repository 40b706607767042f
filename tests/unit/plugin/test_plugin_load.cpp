/*
 * Loads the built libmailagent.so with dlopen and drives it through its exported entries, as a
 * host does. LoadApp gets a counting host, which hands out a counting registry; the module the
 * library registers there is then used to make agents. The library is opened once for the suite
 * and its module is one static object, so it keeps the host of the last LoadApp from test to test.
 * A test that uses the module therefore calls LoadApp with its own host first. Settings and state
 * go to a temporary directory, set in the environment before the library is loaded.
 */
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "AgentModuleInterface.h"
#include "Registry.h"
#include "mailagent.h"

namespace {

using namespace mailagent;

// Keeps what the plug-in registers as bare pointers and owns none of them. Release merely counts,
// so a test can compare the registry references given out with those given back.
class CountingRegistry final : public ServiceRegistry {
public:
    HostObject* QueryService(std::int32_t) override { return nullptr; }
    std::int32_t Release() override { return ++releases; }
    void Register(std::int32_t number, HostObject* object) override { registered.emplace_back(number, object); }

    int releases = 0;
    std::vector<std::pair<std::int32_t, HostObject*>> registered;
};

// Answers service 102 for its first `registryAnswers` queries, then null.
class CountingHost final : public HostApplication {
public:
    explicit CountingHost(int registryAnswers = 1000) : registryAnswers_(registryAnswers) {}

    HostObject* QueryService(std::int32_t number) override
    {
        // Noted before the answer is chosen, so a query answered with null is counted too.
        queried.push_back(number);
        // The count is tested, then lowered. With 1, the first query sees 1 and gets the registry,
        // the second sees 0 and gets null.
        if (number == kServiceRegistryService)
            return registryAnswers_-- > 0 ? &registry : nullptr;
        if (number == kOtherService)
            return &other;
        return nullptr;
    }
    std::int32_t Release() override { return 0; }

    // A service number of the tests' own; the address of `other` shows which host a forwarded
    // query reached.
    static constexpr std::int32_t kOtherService = 555;
    CountingRegistry registry;
    CountingRegistry other;
    std::vector<std::int32_t> queried;

private:
    int registryAnswers_;
};

class CapturingLog final : public Error_Handler {
public:
    CapturingLog() : Error_Handler(nullptr) {}
    std::vector<std::string> entries;

protected:
    // The text is copied, since the view need not outlive the call.
    void Emit(Enum_Status, std::string_view text) override { entries.emplace_back(text); }
};

class PluginLoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The agents made here read settings; keep them away from the user's.
        char pattern[] = "/tmp/mailagent-plugin-XXXXXX";
        // mkdtemp writes the chosen name over the X's, which is why the pattern is a writable
        // array and not a pointer to a literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        configHome_ = pattern;
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
        setenv("XDG_STATE_HOME", configHome_.c_str(), 1);

        const std::string path = std::string(MAILAGENT_BIN_DIR) + "/libmailagent.so";
        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later test;
        // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded
        // afterwards.
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            // Read at once, because a later dl call may replace or clear the message. SetUp prints
            // it with each failed test.
            loadError_ = dlerror();
            return;
        }
        loadApp_ = reinterpret_cast<LoadAppFunction>(dlsym(handle_, "LoadApp"));
    }

    // A failure in SetUpTestSuite would only skip the tests; here it fails them.
    void SetUp() override
    {
        ASSERT_NE(handle_, nullptr) << loadError_;
        ASSERT_NE(loadApp_, nullptr) << "no LoadApp";
    }

    static void TearDownTestSuite()
    {
        std::filesystem::remove_all(configHome_);
    }

    // Takes the latest registration, or null if there was none. The cast relies on the plug-in
    // registering nothing but its IAgentModule, as the first test checks by service number.
    static IAgentModule* ModuleOf(const CountingRegistry& registry)
    {
        return registry.registered.empty() ? nullptr : static_cast<IAgentModule*>(registry.registered.back().second);
    }

    static inline void* handle_ = nullptr;
    static inline LoadAppFunction loadApp_ = nullptr;
    static inline std::string configHome_;
    static inline std::string loadError_;
};

TEST_F(PluginLoadTest, SuccessfulLoadAsksTwiceRegistersTwiceReleasesTwice)
{
    CountingHost host;
    ASSERT_EQ(loadApp_(&host), 0);

    // LoadApp asks for the registry a second time after the first answer, and both answers count
    // as references: two queries, two registrations of the same object, two releases.
    EXPECT_THAT(host.queried, ::testing::ElementsAre(kServiceRegistryService, kServiceRegistryService));
    ASSERT_EQ(host.registry.registered.size(), 2u);
    EXPECT_EQ(host.registry.registered[0].first, kAgentModuleService);
    EXPECT_EQ(host.registry.registered[1].first, kAgentModuleService);
    EXPECT_NE(host.registry.registered[0].second, nullptr);
    EXPECT_EQ(host.registry.registered[0].second, host.registry.registered[1].second);
    EXPECT_EQ(host.registry.releases, 2);
}

// A host checks this before its first call through the agent's slots.
TEST_F(PluginLoadTest, ServesThisKitAndEveryOlderOneItNames)
{
    // dlsym gives null for a name the library lacks, which is the answer ServedInterfaces expects
    // for a missing entry.
    const InterfaceRange served = ServedInterfaces([](const char* name) { return dlsym(handle_, name); });
    EXPECT_EQ(served.newest, kInterfaceVersion);
    EXPECT_EQ(served.oldest, kOldestServedInterfaceVersion);
    EXPECT_TRUE(served.Serves(kInterfaceVersion));
    EXPECT_TRUE(served.Serves(4));
    EXPECT_FALSE(served.Serves(3));
    EXPECT_FALSE(served.Serves(kInterfaceVersion + 1));
}

// A host built with kit 4 knows only the version entry and takes nothing
// but its own number from it; then it calls the slots it knows.
TEST_F(PluginLoadTest, AHostOfKitFourIsStillServed)
{
    constexpr std::int32_t kKitFour = 4;
    auto version = reinterpret_cast<InterfaceVersionFunction>(dlsym(handle_, kInterfaceVersionSymbol));
    ASSERT_NE(version, nullptr);
    // The version entry has to stay at 4 although the range entry reports kInterfaceVersion as the
    // newest; raising it would shut out hosts that compare for equality.
    ASSERT_EQ(version(), kKitFour);

    CountingHost host;
    ASSERT_EQ(loadApp_(&host), 0);
    IAgentModule* module = ModuleOf(host.registry);
    ASSERT_NE(module, nullptr);
    // Written through a store of the test's own and closed again before Init, so that the agent
    // finds the values when it reads its settings.
    Registry* settings = Registry::Create(kSettingsLocation, ARegistry::ReadWrite, nullptr);
    ASSERT_NE(settings, nullptr);
    settings->WriteBool(kUseMailerSetting, true);
    settings->WriteString(kServerNameSetting, "127.0.0.1");
    settings->WriteInt(kServerPortSetting, 9);  // discard: nothing answers, the message waits
    Object::Destruct(settings);

    CapturingLog log;
    IMailTransportAgent* agent = module->CreateAgent(&log);
    ASSERT_NE(agent, nullptr);
    ASSERT_EQ(agent->Init(), 0);
    EXPECT_EQ(agent->IsReady(), 0);
    QueuedMessage message;
    message.to = "someone@example.test";
    message.subject = "from a host of kit 4";
    // Both start values are ones a successful call must replace: 0 is no valid id here, and -1 is
    // no status of a waiting message.
    std::uint32_t id = 0;
    ASSERT_EQ(agent->Spool(message, id), 0);
    EXPECT_NE(id, 0u);
    std::int32_t status = -1;
    EXPECT_EQ(agent->GetStatus(id, status), 0);
    EXPECT_NE(status, -1);
    // QueryService returns the general HostObject, so the caller casts to the interface that
    // belongs to the number it asked for.
    auto* queue = static_cast<IMessageQueue*>(agent->QueryService(kMessageQueueService));
    ASSERT_NE(queue, nullptr);
    MessageState state;
    EXPECT_EQ(queue->GetState(id, state), 0);
    EXPECT_EQ(state.id, id);
    // The queue was obtained from the agent, so it is given back before Destroy ends the agent.
    queue->Release();
    EXPECT_EQ(agent->Destroy(), 0);
}

TEST_F(PluginLoadTest, WithoutServiceRegistryNothingIsRegistered)
{
    // With no answers left, the first query already gets null; LoadApp must stop there, with
    // nothing to release.
    CountingHost host(0);
    EXPECT_EQ(loadApp_(&host), -1);
    EXPECT_THAT(host.queried, ::testing::ElementsAre(kServiceRegistryService));
    EXPECT_TRUE(host.registry.registered.empty());
    EXPECT_EQ(host.registry.releases, 0);
}

TEST_F(PluginLoadTest, RegistryRefusedToAttachIsReleasedOnce)
{
    // The first query gets the registry, the second gets null. LoadApp then fails without
    // registering, but still owes one release for the reference it did receive.
    CountingHost host(1);
    EXPECT_EQ(loadApp_(&host), -1);
    EXPECT_EQ(host.queried.size(), 2u);
    EXPECT_TRUE(host.registry.registered.empty());
    EXPECT_EQ(host.registry.releases, 1);
}

TEST_F(PluginLoadTest, NullHostIsRefused)
{
    EXPECT_EQ(loadApp_(nullptr), -1);
}

TEST_F(PluginLoadTest, ModuleForwardsQueriesToTheLatestHost)
{
    CountingHost first;
    ASSERT_EQ(loadApp_(&first), 0);
    IAgentModule* module = ModuleOf(first.registry);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->QueryService(CountingHost::kOtherService), &first.other);
    EXPECT_EQ(module->QueryService(777), nullptr);

    // Loading again must not make a second module: the same object now forwards to the new host,
    // although the first one still exists.
    CountingHost second;
    ASSERT_EQ(loadApp_(&second), 0);
    EXPECT_EQ(ModuleOf(second.registry), module) << "one static module";
    EXPECT_EQ(module->QueryService(CountingHost::kOtherService), &second.other);
}

TEST_F(PluginLoadTest, ReleaseAlwaysAnswersZeroAndKeepsTheModule)
{
    CountingHost host;
    ASSERT_EQ(loadApp_(&host), 0);
    IAgentModule* module = ModuleOf(host.registry);
    ASSERT_NE(module, nullptr);
    // A host may release more often than it took references; the static module must go on
    // answering, since no count of its own ends its life.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(module->Release(), 0);
    EXPECT_EQ(module->QueryService(CountingHost::kOtherService), &host.other);
}

TEST_F(PluginLoadTest, CreateAgentGivesIndependentAgentsWithTheirOwnLog)
{
    CountingHost host;
    ASSERT_EQ(loadApp_(&host), 0);
    IAgentModule* module = ModuleOf(host.registry);
    ASSERT_NE(module, nullptr);

    CapturingLog firstLog;
    CapturingLog secondLog;
    IMailTransportAgent* first = module->CreateAgent(&firstLog);
    IMailTransportAgent* second = module->CreateAgent(&secondLog);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);

    QueuedMessage message;
    message.to = "someone@example.test";
    std::uint32_t id = 0;
    // Spool before Init is refused, and the one entry it writes must reach the log given to that
    // agent and not its neighbour's.
    EXPECT_EQ(first->Spool(message, id), -1) << "not initialised";
    EXPECT_EQ(firstLog.entries.size(), 1u);
    EXPECT_TRUE(secondLog.entries.empty());
    EXPECT_EQ(first->IsReady(), -1);
    EXPECT_EQ(second->IsReady(), -1);

    EXPECT_EQ(first->Destroy(), 0);
    EXPECT_EQ(second->Destroy(), 0);
}

// Loading these costs a start more than a whole delivery; only the dialog
// (Qt) and a sign-in (libcurl) need them, and they load them when called.
TEST_F(PluginLoadTest, AnInitialisedAgentHoldsNoLibraryThatOnlyTheDialogOrASignInNeeds)
{
    CountingHost host;
    ASSERT_EQ(loadApp_(&host), 0);
    IAgentModule* module = ModuleOf(host.registry);
    ASSERT_NE(module, nullptr);
    CapturingLog log;
    IMailTransportAgent* agent = module->CreateAgent(&log);
    ASSERT_NE(agent, nullptr);
    agent->Init();

    // With RTLD_NOLOAD dlopen loads nothing and gives a handle just for a library already in the
    // process. The check covers the whole process, so this test binary must not link or load these
    // libraries itself, and the names have to match the sonames the agent would load.
    for (const char* library : {"libcurl.so.4", "libQt6Core.so.6", "libQt6Widgets.so.6"})
        EXPECT_EQ(dlopen(library, RTLD_NOW | RTLD_NOLOAD), nullptr) << library << " is loaded";
    EXPECT_EQ(agent->Destroy(), 0);
}

}  // namespace
