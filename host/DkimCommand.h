// `mailhost dkim`: makes a signing key and stores it sealed, prints the TXT
// record to publish, and checks what the name servers publish. The key
// work is the agent's (IDkimKeys), so the record shown is the one its
// signer needs and mailhost stays free of key code.
#pragma once

#include <iosfwd>
#include <string>

#include "DkimService.h"
#include "DkimSettings.h"

namespace mailagent::host {

enum class DkimVerb { New, Show, Check };

struct DkimOptions {
    std::string selector;  // empty: the stored one, else the default
    bool ed25519 = false;
    bool replace = false;
};

// `name IN TXT "..." "..."`: the record in quoted strings of at most 255
// octets (RFC 1035 3.3.14), as a zone file takes it.
std::string ZoneLine(const DkimPublication& publication);

// True when `selector` is one or more DNS labels of letters, digits and
// inner hyphens, as a selector must be to be looked up (RFC 6376 3.1).
bool IsSelector(const std::string& selector);

// The domain receivers judge mail by: "DKIM Domain", else the domain of
// the "Send Mail From" address; empty without either.
std::string SenderDomain(const DkimSettings& settings, const std::string& sender);

// True for names that no receiver looks up (RFC 2606, RFC 6761): localhost,
// .localhost, .test, .example, .invalid and example.com/.net/.org.
bool IsReservedDomain(const std::string& domain);

// `mailhost check` by MX: what a receiver looks up for `domain`, the DKIM
// key records, SPF and DMARC, each present or missing with what to publish.
// Asks nothing for a reserved name.
void ReportReceiverRecords(IDkimKeys& keys, const std::string& domain, std::ostream& out);

// Runs `verb` against the agent's key service. Exit statuses as ExitStatus.h:
// check fails (1) unless every key's record matches.
int RunDkimVerb(IDkimKeys& keys, DkimVerb verb, const DkimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace mailagent::host
