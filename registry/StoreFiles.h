// Where the settings store lives and how its directory and files are made
// private to the user, whatever the umask.
#pragma once

#include <string>

namespace mailagent::store {

// $XDG_CONFIG_HOME/mailagent when that variable is an absolute path, else
// $HOME/.config/mailagent, else the same under the user's home from the
// password database. Empty when no home can be found.
std::string StoreDirectory();

// Makes `directory` and any missing parents; each directory made here gets
// mode 0700. An existing directory is left as it is. False when a component
// cannot be made or is not a directory.
bool EnsurePrivateDirectory(const std::string& directory);

// Creates `path` empty with mode 0600 when it does not exist; an existing file
// is left untouched. False when it can be neither found nor created, or is a
// symbolic link.
bool EnsurePrivateFile(const std::string& path);

// Reads at most `limit` bytes of the regular file `path`; false when it cannot
// be read or is longer.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::string& contents);

// Puts `contents` at `path` (mode 0600) only when no file is there yet, so two
// processes creating it at once agree on one content. False on failure or
// when the file already exists.
bool PublishNewPrivateFile(const std::string& path, const std::string& contents);

}  // namespace mailagent::store
