// Where the program's stores live and how their folders and files are made
// private to the user, whatever the umask, or refused when someone else
// could read or change them.
//
// A store folder is a base the user names (an XDG variable or the home
// folder; followed if it is a link, made when missing, not judged) and the
// folders below it, which this program makes. Each of those is examined with
// lstat: it must be a real folder, not a link, owned by the effective user
// and writable by nobody else. Made here, it gets mode 0700. Because no one
// else can then rename or replace anything inside, the files in it, checked
// once, stay the ones checked.
//
// Every function that refuses fills a StoreRefusal: what kind of refusal it
// is, for the caller to decide from, and one sentence for the user naming the
// path, what is wrong and the fix.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace mailagent::store {

// Part of every refusal sentence that says a folder or file is not the user's alone.
inline constexpr const char* kPathNotPrivate = "is not private to you";

struct StoreRefusal {
    enum class Kind {
        None,
        NotPrivate,  // someone else could read or change it, or it is a link
        InTheWay,    // something other than a folder or file of ours is there
        SystemError, // the system refused to make or examine it; `systemError` says why
    };
    Kind kind = Kind::None;
    int systemError = 0;  // the errno of a SystemError
    std::string sentence;
};

struct StoreFolder {
    std::string base;   // absolute; made when missing, never judged
    std::string below;  // relative, one or more parts: the folders made and checked
    std::string Path() const { return base + "/" + below; }
};

// `$<xdgVariable>/mailagent` when that variable is an absolute path, else
// `<home>/<homeFallback>/mailagent`, the home from $HOME or the password
// database. Nullopt when no home can be found.
// ConfigFolder: XDG_CONFIG_HOME, ".config". StateFolder: XDG_STATE_HOME, ".local/state".
std::optional<StoreFolder> UserStoreFolder(const char* xdgVariable, const char* homeFallback);
std::optional<StoreFolder> ConfigFolder();
std::optional<StoreFolder> StateFolder();

// ConfigFolder()'s path, or empty when there is no home.
std::string StoreDirectory();

// Makes the base and its missing parents, then every folder of `below`
// (mode 0700) and checks each as described above. False with `refusal` set
// when one is refused or cannot be made.
bool EnsurePrivateDirectory(const StoreFolder& folder, StoreRefusal& refusal);

// True when nothing, not even a dangling link, is at `path`.
bool IsMissing(const std::string& path);

// Creates `path` empty with mode 0600 when it does not exist. An existing one
// must be a regular file (not a link), owned by the user, writable by nobody
// else. False with `refusal` set otherwise.
bool EnsurePrivateFile(const std::string& path, StoreRefusal& refusal);

// For a secret such as a key: true when `path` does not exist, or is a
// regular file (not a link) owned by the user that nobody else may read or
// write. False with `refusal` set otherwise.
bool CheckSecretFile(const std::string& path, StoreRefusal& refusal);

// Reads at most `limit` bytes of the secret `path`; false when it cannot be
// read, is longer, or fails CheckSecretFile's rules on the opened file.
bool ReadSecretFile(const std::string& path, std::size_t limit, std::string& contents);

// Puts `contents` at `path` (mode 0600) only when no file is there yet, so two
// processes creating it at once agree on one content. False on failure or
// when the file already exists.
bool PublishNewPrivateFile(const std::string& path, const std::string& contents);

}  // namespace mailagent::store
