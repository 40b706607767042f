/*
 * Keeps typed settings in an SQLite file inside the configuration folder, each value stored under
 * a location and a name, with passwords sealed before they are written. Create checks that the
 * folder and files are private, then Open joins store, location and cipher in one Impl that the
 * Registry owns. Typed reads go through Impl::Find, which answers only for a matching kind, so a
 * missing or mismatched value gives the caller's default. While a Snapshot has its copy in the
 * Impl, those reads use the copy instead of the file; a write or removal drops it.
 */
#include "Registry.h"

#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string_view>

#include "PasswordCipher.h"
#include "SqliteStore.h"
#include "StoreFiles.h"

using mailagent::store::PasswordCipher;
using mailagent::store::SqliteStore;
using mailagent::store::StoredValue;
using mailagent::store::ValueKind;

namespace {

constexpr const char* kStoreFileName = "settings.db";
constexpr const char* kKeyFileName = "key";

// Binds a sealed password to where it is stored.
std::string PasswordContext(const std::string& location, const char* name)
{
    std::string context = location;
    // The NUL keeps the two parts apart, as neither C string can contain one: "ab" with "c" and
    // "a" with "bc" give different contexts. Passwords already sealed open only under the same
    // layout, so changing it loses them.
    context += '\0';
    context += name;
    return context;
}

// A kind outside the four cases gives nullopt, which makes List leave the entry out.
std::optional<SettingKind> ShownKind(ValueKind kind)
{
    switch (kind) {
    case ValueKind::String:
        return SettingKind::String;
    case ValueKind::Password:
        return SettingKind::Password;
    case ValueKind::Int:
        return SettingKind::Int;
    case ValueKind::Bool:
        return SettingKind::Bool;
    }
    return std::nullopt;
}

// The store holds 64-bit numbers. 2147483648 is one too many for an int32, so ReadInt gives its
// default instead of a wrapped value.
bool FitsInt32(std::int64_t number)
{
    return number >= std::numeric_limits<std::int32_t>::min() && number <= std::numeric_limits<std::int32_t>::max();
}

void LogOpenFailure(Error_Handler* log, const std::string& path, const std::string& why)
{
    // The text goes in as an argument to "%s", so a percent sign in a path is not read as a
    // format.
    if (log != nullptr)
        log->Print_Out(Status_Error, "%s", ("Settings store " + path + " cannot be opened: " + why + ".").c_str());
}

void LogRefusal(Error_Handler* log, const mailagent::store::StoreRefusal& refusal)
{
    if (log != nullptr)
        log->Print_Out(Status_Error, "%s", ("Settings store not opened: " + refusal.sentence + ".").c_str());
}

StoreFault FaultOf(const mailagent::store::StoreRefusal& refusal)
{
    return refusal.kind == mailagent::store::StoreRefusal::Kind::NotPrivate ? StoreFault::NotPrivate
                                                                              : StoreFault::Unusable;
}

}  // namespace

struct Registry::Impl {
    SqliteStore store;
    std::string location;
    PasswordCipher cipher;
    // The location's values while a Snapshot lives.
    std::optional<std::map<std::string, StoredValue, std::less<>>> copy;

    std::optional<StoredValue> Find(const char* name, ValueKind kind) const
    {
        if (name == nullptr)
            return std::nullopt;
        // With a copy in place, a name it lacks counts as absent; the file is not asked as a
        // second choice.
        auto value = copy ? Copied(name) : store.Read(location, name);
        if (!value || value->kind != kind)
            return std::nullopt;
        return value;
    }

    std::optional<StoredValue> Copied(std::string_view name) const
    {
        // The map's std::less<> allows a lookup by string_view without building a std::string. The
        // copy must be engaged here, which Find checks first.
        const auto found = copy->find(name);
        if (found == copy->end())
            return std::nullopt;
        return found->second;
    }

    bool Store(const char* name, StoredValue value)
    {
        // Dropped before the write is tried, so later reads see what the store holds, whether or
        // not the write succeeds. A live Snapshot gives no fixed view from here on.
        copy.reset();
        return name != nullptr && store.Write(location, name, value);
    }

    bool Remove(const char* name)
    {
        copy.reset();
        return name != nullptr && store.Remove(location, name);
    }
};

Registry* Registry::Create(const char* location, ARegistry::Modus modus, Error_Handler* log)
{
    StoreFault fault = StoreFault::None;
    return Create(location, modus, log, fault);
}

Registry* Registry::Create(const char* location, ARegistry::Modus modus, Error_Handler* log, StoreFault& fault)
{
    // Set first so that the return for a null location already reports a fault.
    fault = StoreFault::Unusable;
    if (location == nullptr)
        return nullptr;
    const auto folder = mailagent::store::ConfigFolder();
    if (!folder) {
        fault = StoreFault::NoHome;
        LogOpenFailure(log, kStoreFileName, "no home directory");
        return nullptr;
    }
    const std::string directory = folder->Path();
    const std::string path = directory + "/" + kStoreFileName;
    const std::string keyPath = directory + "/" + kKeyFileName;
    // A reader never makes the store: without one, every read gives its
    // default. A folder that is there is still checked like any other.
    const bool readingNothing = modus == ARegistry::ReadOnly && mailagent::store::IsMissing(path);
    // With the folder missing too there is nothing to check, so this returns before
    // EnsurePrivateDirectory is reached.
    if (readingNothing && mailagent::store::IsMissing(directory))
        return OpenEmpty(location, keyPath, log, fault);
    mailagent::store::StoreRefusal refusal;
    // Runs in order and stops at the first refusal, which is the one logged: folder, store file,
    // key file. A reader without a store file skips the middle step.
    if (!mailagent::store::EnsurePrivateDirectory(*folder, refusal) ||
        (!readingNothing && !mailagent::store::EnsurePrivateFile(path, refusal)) ||
        !mailagent::store::CheckSecretFile(keyPath, refusal)) {
        fault = FaultOf(refusal);
        LogRefusal(log, refusal);
        return nullptr;
    }
    if (readingNothing)
        return OpenEmpty(location, keyPath, log, fault);
    return Open(path, location, keyPath, modus == ARegistry::ReadWrite, log, fault);
}

Registry* Registry::Open(const std::string& path, const char* location, const std::string& keyPath, bool writable,
                         Error_Handler* log, StoreFault& fault)
{
    std::string error;
    auto store = SqliteStore::Open(path, writable, fault, error);
    if (!store) {
        LogOpenFailure(log, path, error);
        return nullptr;
    }
    Impl* impl = new (std::nothrow)
        Impl{std::move(*store), location, PasswordCipher(keyPath), std::nullopt};
    Registry* registry = impl != nullptr ? new (std::nothrow) Registry(impl) : nullptr;
    // Either allocation may have failed. Until a Registry exists nobody else owns the Impl, so it
    // is freed here; deleting null does nothing.
    if (registry == nullptr) {
        delete impl;
        fault = StoreFault::Unusable;
    }
    return registry;
}

Registry* Registry::OpenEmpty(const char* location, const std::string& keyPath, Error_Handler* log,
                              StoreFault& fault)
{
    // SQLite's name for a database in memory: it starts without values and leaves no file behind.
    return Open(":memory:", location, keyPath, false, log, fault);
}

std::string Registry::StorePath()
{
    const std::string directory = mailagent::store::StoreDirectory();
    return directory.empty() ? std::string() : directory + "/" + kStoreFileName;
}

Registry::Registry(Impl* impl) : impl_(impl) {}

Registry::~Registry()
{
    delete impl_;
}

std::string Registry::ReadString(const char* name, const char* defaultValue)
{
    const auto value = impl_->Find(name, ValueKind::String);
    if (value)
        return value->bytes;
    return defaultValue != nullptr ? defaultValue : "";
}

std::string Registry::ReadPassword(const char* name, const char* defaultValue)
{
    const auto value = impl_->Find(name, ValueKind::Password);
    if (value) {
        // Find has already turned a null name away, so the context can be built. A value that does
        // not open falls through to the default, just like a missing one.
        auto clear = impl_->cipher.Open(value->bytes, PasswordContext(impl_->location, name));
        if (clear)
            return std::move(*clear);
    }
    return defaultValue != nullptr ? defaultValue : "";
}

std::int32_t Registry::ReadInt(const char* name, std::int32_t defaultValue)
{
    const auto value = impl_->Find(name, ValueKind::Int);
    if (value && FitsInt32(value->number))
        return static_cast<std::int32_t>(value->number);
    return defaultValue;
}

bool Registry::ReadBool(const char* name, bool defaultValue)
{
    const auto value = impl_->Find(name, ValueKind::Bool);
    if (value && (value->number == 0 || value->number == 1))
        return value->number == 1;
    return defaultValue;
}

bool Registry::WriteString(const char* name, const char* value)
{
    return value != nullptr && impl_->Store(name, {ValueKind::String, 0, value});
}

bool Registry::WritePassword(const char* name, const char* value)
{
    // The name is checked here because PasswordContext uses it before Impl::Store could refuse it.
    if (name == nullptr || value == nullptr)
        return false;
    auto sealed = impl_->cipher.Seal(value, PasswordContext(impl_->location, name));
    // When sealing fails nothing is written, so a password stored earlier stays.
    return sealed && impl_->Store(name, {ValueKind::Password, 0, std::move(*sealed)});
}

bool Registry::WriteInt(const char* name, std::int32_t value)
{
    return impl_->Store(name, {ValueKind::Int, value, {}});
}

bool Registry::WriteBool(const char* name, bool value)
{
    return impl_->Store(name, {ValueKind::Bool, value ? 1 : 0, {}});
}

std::vector<StoredSetting> Registry::List()
{
    std::vector<StoredSetting> settings;
    // Reads the store itself, even while a Snapshot's copy is in place.
    for (const auto& [name, value] : impl_->store.ReadAll(impl_->location)) {
        const auto kind = ShownKind(value.kind);
        if (!kind)
            continue;
        // The value starts empty and stays so for a password: its entry shows name and kind, not
        // the sealed bytes.
        StoredSetting shown{name, *kind, {}};
        if (value.kind == ValueKind::String)
            shown.value = value.bytes;
        else if (value.kind == ValueKind::Int)
            shown.value = std::to_string(value.number);
        else if (value.kind == ValueKind::Bool)
            shown.value = value.number != 0 ? "true" : "false";
        settings.push_back(std::move(shown));
    }
    return settings;
}

bool Registry::Remove(const char* name)
{
    return impl_->Remove(name);
}

std::int64_t Registry::DataVersion()
{
    return impl_->store.DataVersion().value_or(-1);
}

Registry::Snapshot::Snapshot(Registry& store) : store_(store)
{
    Impl& impl = *store_.impl_;
    std::vector<mailagent::store::NamedValue> values;
    std::int64_t version = -1;
    // On failure the Impl's copy is left untouched, so without an earlier one reads keep going to
    // the store.
    if (!impl.store.ReadAllAtVersion(impl.location, values, version))
        return;
    // Whole or not at all: reads never see part of a copy.
    std::map<std::string, StoredValue, std::less<>> copy;
    for (auto& [name, value] : values)
        copy.emplace(std::move(name), std::move(value));
    impl.copy = std::move(copy);
    version_ = version;
}

Registry::Snapshot::~Snapshot()
{
    // There is one copy per Registry, so of two overlapping Snapshots the first to end sends reads
    // back to the store. The Registry must outlive its Snapshots.
    store_.impl_->copy.reset();
}
