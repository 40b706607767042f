// Mail for a user of this machine, appended to the user's mbox as mail
// readers expect it: under a dotlock (USER.lock beside the mailbox) and an
// fcntl lock on the file, a "From " line, mboxrd quoting, a blank line after
// it. The mailbox is never left half-written: a failed write is cut back to
// the size before it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailagent {

enum class MailboxResult { Delivered, NoSuchUser, NoPermission, LockTimeout, WriteFailed };

struct MailboxDelivery {
    MailboxResult result = MailboxResult::WriteFailed;
    std::string reason;  // for the log: which file and what went wrong
};

// The system's mail spool, where USER's mailbox is folder/USER.
inline constexpr std::string_view kSystemMailFolder = "/var/mail";

struct MailboxPlace {
    std::string folder{kSystemMailFolder};
    // $MAIL of this process; it names the mailbox only for the user this
    // process runs as. Empty when unset.
    std::string mailVariable;
};

struct MailboxLockLimits {
    // How long to wait for the other holder of either lock.
    std::chrono::milliseconds wait{20000};
    // A dotlock older than this is left over by a holder that died (the
    // time mail readers allow) and is removed.
    std::chrono::seconds staleAfter{300};
    std::chrono::milliseconds retryPause{100};
};

// The place with $MAIL of this process.
MailboxPlace SystemMailboxPlace();

// Appends `message` (a whole message, CR LF or LF lines) to the mailbox of
// the local user `user`, dated `now` on its "From MAILER-DAEMON" line. The
// mailbox is $MAIL when `user` is the user this process runs as and $MAIL
// is an absolute path, else place.folder/USER. An existing mailbox must be
// a regular file of one link owned by `user` (never followed through a
// symbolic link); a missing one is created, mode 0600, owned by `user`.
// Never waits past limits.wait for a lock.
MailboxDelivery DeliverToMailbox(std::string_view user, std::string_view message, std::int64_t now,
                                 const MailboxPlace& place, const MailboxLockLimits& limits = {});

// This host's own names, for IsLocalSender: its name and its qualified name.
std::vector<std::string> OwnHostNames();

// Whether mail for `address` belongs to this machine: no domain ("root"),
// "localhost", "localhost.localdomain" or one of `ownNames`, compared
// without case and without a trailing dot.
bool IsLocalSender(std::string_view address, const std::vector<std::string>& ownNames);

// The user part of a local sender's address: the text before the last '@',
// or all of it.
std::string LocalUserOf(std::string_view address);

}  // namespace mailagent
