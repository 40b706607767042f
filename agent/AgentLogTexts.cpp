#include "AgentLogTexts.h"

namespace mailagent {

std::string InitializedText(const std::string& serverName, std::int32_t portAsStored)
{
    if (serverName.empty())
        return "Mail Transport Agent successfully initialized, using MX lookup to determine SMTP "
               "server.";
    // Shown as "%u" shows a 32-bit number: a negative stored port reads as its
    // unsigned value.
    return "Mail Transport Agent successfully initialized, using SMTP server: " + serverName +
           " on port: " + std::to_string(static_cast<std::uint32_t>(portAsStored)) + ".";
}

std::string SpooledText(std::uint32_t id)
{
    return "Mail Transport Agent spooled message with id " + std::to_string(id) + ".";
}

std::string DeliveredText(std::uint32_t id, const std::string& to, const std::string& subject)
{
    return "Mail Transport Agent message successfully delivered (ID: " + std::to_string(id) +
           ", To: " + to + ", Subject: " + subject + ").";
}

std::string FailedText(std::uint32_t id, const std::string& to, const std::string& subject,
                       const std::string& response)
{
    return "Mail Transport Agent message failed (ID: " + std::to_string(id) + ", To: " + to +
           ", Subject: " + subject + "), got response: " + response + ".";
}

std::string RefusedText(std::uint32_t id, const std::string& to, const std::string& subject,
                        const std::string& response)
{
    return "Mail Transport Agent message refused permanently (ID: " + std::to_string(id) +
           ", To: " + to + ", Subject: " + subject + "), got response: " + response + ".";
}

std::string RecipientRefusedText(std::uint32_t id, const std::string& address,
                                 const std::string& response)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": recipient " + address +
           " refused permanently, got response: " + response + ".";
}

std::string ExpiredText(std::uint32_t id)
{
    return "Mail Transport Agent message expired id: " + std::to_string(id) + ".";
}

std::string DroppedText(std::uint32_t id)
{
    return "Mail Transport Agent dropped undelivered message id: " + std::to_string(id) + ".";
}

std::string MessageRefusedText(const std::string& reason)
{
    return "Mail Transport Agent refused a message: " + reason + ".";
}

std::string NotKeptText(const std::string& problem)
{
    return "Mail Transport Agent did not spool the message: " + problem + ".";
}

std::string QueueUnusableText(const std::string& problem)
{
    return "Mail Transport Agent can not use its queue: " + problem + ".";
}

std::string KeptText(std::size_t kept)
{
    return "Mail Transport Agent kept " + std::to_string(kept) + " undelivered messages for the next start.";
}

std::string RemovedText(std::uint32_t id)
{
    return "Mail Transport Agent removed message id " + std::to_string(id) + " from the queue on request.";
}

std::string UnrecordedText(std::uint32_t id, bool finished, const std::string& cause)
{
    return "Mail Transport Agent could not record the attempt on message id " + std::to_string(id) +
           " in its queue: " + cause +
           (finished ? "; the message still waits there and may be sent again after a restart." : ".");
}

std::string AttachmentGoneText(std::uint32_t id, const std::string& path)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": the attachment " + path +
           " is gone; the message is sent without it.";
}

std::string RecipientsLeftOutText(std::uint32_t id, std::size_t leftOut, std::size_t limit)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": " + std::to_string(leftOut) +
           " recipients over the limit of " + std::to_string(limit) + " left out.";
}

std::string AttachmentLeftOutText(std::uint32_t id, const std::string& path)
{
    return "Mail Transport Agent message id " + std::to_string(id) + ": attachment " + path +
           " left out; it is not a regular file that can be read.";
}

std::string DamagedRowText(std::uint32_t id, const std::string& damage)
{
    if (id == 0)
        return "The queue's counter is damaged (" + damage + "): nothing is delivered or spooled until the queue "
               "file is moved aside.";
    return "The queue row of message " + std::to_string(id) + " is damaged (" + damage +
           "); it is kept in the queue file and not delivered.";
}

}  // namespace mailagent
