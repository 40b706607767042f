// The settings store's test fixture: a private XDG_CONFIG_HOME per test,
// and the store file read and changed as another program would.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Registry.h"


namespace registry_test {

namespace fs = std::filesystem;

inline constexpr const char* kLocation = "SMTP Mail Server";

// A Registry is ended through Object::Destruct, not delete; as a deleter this also covers a test
// that returns early from a failed ASSERT.
struct RegistryDestruct {
    void operator()(Registry* registry) const { Object::Destruct(registry); }
};
using RegistryPtr = std::unique_ptr<Registry, RegistryDestruct>;

// The pointer is null when the store could not be opened, so tests check it before use.
inline RegistryPtr Open(const char* location = kLocation, ARegistry::Modus modus = ARegistry::ReadWrite,
                 Error_Handler* log = nullptr)
{
    return RegistryPtr(Registry::Create(location, modus, log));
}

// The store's word on why it gave none: null for the store, else the fault.
inline StoreFault FaultOfOpening(ARegistry::Modus modus, Error_Handler* log = nullptr)
{
    StoreFault fault = StoreFault::None;
    const RegistryPtr registry(Registry::Create(kLocation, modus, log, fault));
    // Checks both directions at once: a store with a fault fails, and so does null without one.
    EXPECT_EQ(registry == nullptr, fault != StoreFault::None) << "a store comes with no fault, and only then";
    return fault;
}

// Binary, so the bytes compare exactly. A file that cannot be opened reads as an empty string.
inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const fs::path& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

inline mode_t ModeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    // Drops the file type and keeps the permission bits: 0100600 becomes 0600.
    return info.st_mode & 07777;
}

// Runs SQL on the store file as another program would.
inline void RunSql(const fs::path& database, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free, and the database is closed before the last
    // ASSERT, which returns from the function when it fails. Otherwise a failing statement would
    // leave the file open.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

class CapturingLog : public Error_Handler {
public:
    CapturingLog() : Error_Handler(nullptr) {}
    std::vector<std::string> entries;

protected:
    void Emit(Enum_Status, std::string_view text) override { entries.emplace_back(text); }
};

// XDG_CONFIG_HOME belongs to the whole process, so it has to be set before a test opens a store,
// and tests sharing a process cannot run at the same time. Registries are locals of the test body
// and are closed before TearDown removes their directory.
class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/mailagent-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // Not made yet: Create must make the whole chain.
        configHome_ = root_ / "config";
        setenv("XDG_CONFIG_HOME", configHome_.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(root_);
    }

    fs::path StoreDir() const { return configHome_ / "mailagent"; }
    fs::path StoreFile() const { return StoreDir() / "settings.db"; }

    fs::path root_;
    fs::path configHome_;
};

}  // namespace registry_test
