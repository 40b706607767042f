// `mailhost settings list | get NAME | set NAME [VALUE] | unset NAME`.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace mailagent::host {

// Each returns mailhost's exit status: 2 for an unknown name or a value that
// is not of the setting's kind (the message names the kind), 3 when the store
// cannot be read.
int ListSettings(std::ostream& out, std::ostream& err);
int GetSetting(const std::string& name, std::ostream& out, std::ostream& err);
// The password is never taken from `value`: it comes from standard input, or
// from a prompt without echo on a terminal.
int SetSetting(const std::string& name, const std::optional<std::string>& value, std::ostream& err);
int UnsetSetting(const std::string& name, std::ostream& err);

}  // namespace mailagent::host
