// The agent's settings, loaded from the store for one Init.
#pragma once

#include <cstdint>
#include <optional>

#include "MailSettings.h"

namespace mailagent {

using AgentSettings = MailSettings;

// Opens the settings location, reads it and releases it again; nothing when
// the store cannot be opened.
std::optional<AgentSettings> LoadAgentSettings();

// The port the mailer uses: the low 16 bits of the stored number.
inline std::uint16_t PortOf(std::int32_t stored)
{
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(stored) & 0xFFFFu);
}

}  // namespace mailagent
