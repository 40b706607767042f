// The settings and logging library the agent and its host share: typed
// settings kept per location, and the host's log sink. Implemented by
// libmailagent-registry.so; the agent holds none of its code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define REGISTRY_API __attribute__((visibility("default")))

// Severity of one log entry.
enum Enum_Status : int {
    Status_Info = 1,     // success and information
    Status_Warning = 2,
    Status_Error = 3,    // failure of one call or one message
    Status_Fatal = 4,    // the agent cannot work
};

// The word a log line carries for a severity ("info", "error", ...).
REGISTRY_API const char* SeverityWord(Enum_Status status);

// `text` as it may be shown on a terminal or in a log line without the
// terminal obeying it: CR, LF and TAB become \r, \n and \t, every other
// control byte (C0, DEL, and the C1 controls U+0080 to U+009F) and every byte
// that is not part of valid UTF-8 becomes \xHH. Valid UTF-8 text is kept.
REGISTRY_API std::string PrintableLogText(std::string_view text);

// The host's log sink. One entry per call: a line "YYYY-MM-DD HH:MM:SS word
// text" in local time, written whole with one write and a flush, so entries
// from many threads never interleave. The text is written as
// PrintableLogText gives it, so that an entry stays one line and cannot
// drive the terminal. The sink FILE is the
// host's and is not closed here; a null sink writes nothing.
class REGISTRY_API Error_Handler {
public:
    explicit Error_Handler(std::FILE* sink = stderr);
    virtual ~Error_Handler();
    Error_Handler(const Error_Handler&) = delete;
    Error_Handler& operator=(const Error_Handler&) = delete;

    // Expands `format` as printf does and writes one entry. A text built
    // beforehand belongs in a "%s" value, never in the format.
    void Print_Out(Enum_Status status, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

protected:
    // Receives every expanded entry, one call at a time under the sink's lock;
    // the default writes the line to the sink. Overrides (tests, the host's
    // watchers) may call it to keep the line, and must not call Print_Out.
    virtual void Emit(Enum_Status status, std::string_view text);

private:
    std::FILE* sink_;
    std::mutex mutex_;
};

// Common base of the library's objects.
class REGISTRY_API Object {
public:
    virtual ~Object();
    // Releases an object obtained from the library; null is ignored.
    static void Destruct(Object* object);
};

// Abstract settings interface.
class REGISTRY_API ARegistry {
public:
    enum Modus : int { ReadOnly = 0, ReadWrite = 1 };

    virtual ~ARegistry();
    virtual std::string ReadString(const char* name, const char* defaultValue) = 0;
    virtual std::string ReadPassword(const char* name, const char* defaultValue) = 0;
    virtual std::int32_t ReadInt(const char* name, std::int32_t defaultValue) = 0;
    virtual bool ReadBool(const char* name, bool defaultValue) = 0;
    virtual bool WriteString(const char* name, const char* value) = 0;
    virtual bool WritePassword(const char* name, const char* value) = 0;
    virtual bool WriteInt(const char* name, std::int32_t value) = 0;
    virtual bool WriteBool(const char* name, bool value) = 0;
};

// What a stored value is, as `mailhost settings` shows it.
enum class SettingKind { String, Password, Int, Bool };

struct StoredSetting {
    std::string name;
    SettingKind kind;
    std::string value;  // the password's value is never filled in
};

// Why Registry::Create gave no store, for the caller to decide from; the
// logged text is for people. Numbers are kept: never renumber.
enum class StoreFault : int {
    None = 0,        // a store was given
    Busy = 1,        // another process held the store past the wait: it is intact, try again later
    NotPrivate = 2,  // a folder, the store or the key is not the user's alone (or is a link): the text says the fix
    Unusable = 3,    // not a settings store, damaged, something else in its place, or the system refused
    NoHome = 4,      // neither XDG_CONFIG_HOME nor a home folder is known
};

// One settings location in the store file
// $XDG_CONFIG_HOME/mailagent/settings.db (default ~/.config/mailagent/).
class REGISTRY_API Registry : public Object, public ARegistry {
public:
    // Opens `location`, making the store's directory (0700) and file (0600)
    // when missing; ReadOnly makes nothing and reads every default then.
    // Null when the store cannot be opened or is not a settings store, in
    // which case the file is left as it was; the reason is logged when `log`
    // is not null. ReadOnly refuses every write.
    //
    // Reads give the default when the value is missing, unreadable, or stored
    // as another kind. The password is stored sealed (AES-256-GCM) under a key
    // in the file "key" beside the store, made on the first WritePassword; a
    // value that does not open reads as the default. Each write is one
    // transaction; another process's write is waited for up to 5 s.
    // A store held by another process past the wait is StoreFault::Busy: it
    // is intact, only not free yet. An existing folder, store file or key that
    // is not the effective user's, is a link, or that others may change (the
    // key: even read) is StoreFault::NotPrivate, with the fix in the log text.
    static Registry* Create(const char* location, ARegistry::Modus modus, Error_Handler* log);
    // The same, and `fault` says why there is no store (None when there is).
    static Registry* Create(const char* location, ARegistry::Modus modus, Error_Handler* log, StoreFault& fault);

    ~Registry() override;

    std::string ReadString(const char* name, const char* defaultValue) override;
    std::string ReadPassword(const char* name, const char* defaultValue) override;
    std::int32_t ReadInt(const char* name, std::int32_t defaultValue) override;
    bool ReadBool(const char* name, bool defaultValue) override;
    bool WriteString(const char* name, const char* value) override;
    bool WritePassword(const char* name, const char* value) override;
    bool WriteInt(const char* name, std::int32_t value) override;
    bool WriteBool(const char* name, bool value) override;

    // Beyond the agent's needs, for the host's `settings` command: every
    // readable value of this location by name, and removal of one value
    // (true also when there was none).
    std::vector<StoredSetting> List();
    bool Remove(const char* name);
    // A number that differs from the last one this store gave once another
    // connection (another process, or another Registry) has committed a
    // change to the file; -1 when it cannot be read now. Reads no values.
    std::int64_t DataVersion();

    // The store file in use (after $XDG_CONFIG_HOME and $HOME).
    static std::string StorePath();

    // While a Snapshot lives, the reads of its store are answered from a copy
    // of every value of the location, taken when it is made in one read of
    // the file: they see one committed state, and the file is locked and
    // looked at once instead of at every read. A write or removal meanwhile
    // ends the copy, so that the reads after it see the file. One at a time.
    class REGISTRY_API Snapshot {
    public:
        explicit Snapshot(Registry& store);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        // The store's DataVersion in the state copied; -1 when the copy could
        // not be taken (the reads then go to the file one by one, as ever).
        std::int64_t Version() const { return version_; }

    private:
        Registry& store_;
        std::int64_t version_ = -1;
    };

private:
    struct Impl;
    explicit Registry(Impl* impl);
    static Registry* Open(const std::string& path, const char* location, const std::string& keyPath, bool writable,
                          Error_Handler* log, StoreFault& fault);
    // A read-only store with nothing in it, for a reader when no file exists.
    static Registry* OpenEmpty(const char* location, const std::string& keyPath, Error_Handler* log,
                               StoreFault& fault);
    Impl* impl_;
};
