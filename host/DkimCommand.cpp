/*
 * Makes, shows and checks DKIM keys, and reports the DNS records that receivers look up for a
 * domain. RunDkimVerb leads to New, Show or Check, while ReportReceiverRecords is an entry of its
 * own that joins the key check with SPF and DMARC. Key work and lookups go through IDkimKeys; New
 * alone opens the settings store, writes the key there and then has Show print what the key
 * service reports. The verbs put results on `out` and problems on `err`, but ReportReceiverRecords
 * writes both to `out`.
 */
#include "DkimCommand.h"

#include <ostream>

#include "ExitStatus.h"
#include "SettingsStore.h"

namespace mailagent::host {
namespace {

// RFC 1035 3.3.14: one character-string holds at most 255 octets.
constexpr std::size_t kTxtStringOctets = 255;
// DNS allows at most 63 octets in a label (RFC 1035).
constexpr std::size_t kMaxLabel = 63;

// Plain ASCII ranges keep the answer independent of the locale, unlike std::isalnum.
bool IsLabelCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The test for an empty label must come first, since front() and back() are undefined on an empty
// view.
bool IsLabel(std::string_view label)
{
    if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
        return false;
    for (char c : label) {
        if (!IsLabelCharacter(c))
            return false;
    }
    return true;
}

void PrintPublications(const std::vector<DkimPublication>& publications, std::ostream& out)
{
    for (const DkimPublication& publication : publications)
        out << ZoneLine(publication) << "\n";
}

// Tells a key that cannot be used from no key at all: the first is a nonzero return with `problem`
// filled in, the second a success with an empty list. Both end as not ready.
int Show(IDkimKeys& keys, std::ostream& out, std::ostream& err)
{
    std::vector<DkimPublication> publications;
    std::string problem;
    if (keys.Publications(publications, problem) != 0) {
        err << "mailhost: the DKIM key cannot be used: " << problem << ".\n";
        return kExitNotReady;
    }
    if (publications.empty()) {
        err << "mailhost: no DKIM key is set; make one with: mailhost dkim new\n";
        return kExitNotReady;
    }
    PrintPublications(publications, out);
    return kExitSuccess;
}

// Chooses by the same flag as KeySetting, so that a selector is stored for the key it belongs to.
// The two must change together.
const char* SelectorSetting(const DkimOptions& options)
{
    return options.ed25519 ? kDkimSecondSelectorSetting : kDkimSelectorSetting;
}

const char* KeySetting(const DkimOptions& options)
{
    return options.ed25519 ? kDkimSecondKeySetting : kDkimKeySetting;
}

// Replacing a key whose record is published breaks every signature until the
// new record is out, so it takes --replace.
bool MayStore(Registry& store, const DkimOptions& options, std::ostream& err)
{
    // Concerns the first key alone, and --replace does not lift it: while the file is set, a newly
    // stored key would not be used.
    if (!options.ed25519 && !store.ReadString(kDkimKeyFileSetting, "").empty()) {
        err << "mailhost: \"DKIM Key File\" is set and is used in place of a stored key; unset it first:\n"
               "    mailhost settings unset \"DKIM Key File\"\n";
        return false;
    }
    // Looks at the slot that is about to be written, so an Ed25519 key can be added beside an RSA
    // key without --replace.
    if (!options.replace && !store.ReadPassword(KeySetting(options), "").empty()) {
        err << "mailhost: \"" << KeySetting(options) << "\" holds a key already. A new one breaks every signature\n"
               "    until its record is published; give --replace to make it anyway, best with a new --selector.\n";
        return false;
    }
    return true;
}

// Checks the selector, opens the store and asks MayStore before it makes a key, so a refused call
// leaves the settings as they were.
int New(IDkimKeys& keys, const DkimOptions& options, std::ostream& out, std::ostream& err)
{
    // An empty selector is accepted and means that the stored setting is left alone.
    if (!options.selector.empty() && !IsSelector(options.selector)) {
        err << "mailhost: \"" << options.selector
            << "\" is not a selector: letters, digits and hyphens, in labels separated by dots.\n";
        return kExitUsage;
    }
    SettingsProblem problem;
    const RegistryPtr store = OpenSettings(ARegistry::ReadWrite, problem);
    if (!store) {
        err << UnreadableStoreMessage(problem) << "\n";
        return kExitNotReady;
    }
    if (!MayStore(*store, options, err))
        return kExitUsage;
    std::string pem;
    std::string record;
    if (keys.NewKey(options.ed25519 ? DkimKeyKind::Ed25519 : DkimKeyKind::Rsa, pem, record) != 0) {
        err << "mailhost: no key could be made.\n";
        return kExitFailed;
    }
    // The && makes the order count: the selector is written only after the key went in, so a
    // failed key write does not leave the old key under a new selector.
    const bool stored = store->WritePassword(KeySetting(options), pem.c_str()) &&
                        (options.selector.empty() || store->WriteString(SelectorSetting(options), options.selector.c_str()));
    if (!stored) {
        err << "mailhost: the key could not be stored.\n";
        return kExitNotReady;
    }
    out << "Publish this record in your domain's DNS:\n";
    // Prints from the key service, not from `record`, so the other key's record appears too if
    // there is one. Its status becomes the command's.
    const int shown = Show(keys, out, err);
    // Asked after the new key is stored. It is a hint for an Ed25519 key standing alone, with
    // neither a stored RSA key nor a key file, and does not change the status.
    if (options.ed25519 && store->ReadPassword(kDkimKeySetting, "").empty() &&
        store->ReadString(kDkimKeyFileSetting, "").empty())
        err << "mailhost: note: receivers that do not know Ed25519 see no signature they can check; add an RSA key\n"
               "    beside it: mailhost dkim new\n";
    return shown;
}

const char* StateText(DkimRecordState state)
{
    switch (state) {
    case DkimRecordState::Matches:
        return "published, matches the key";
    case DkimRecordState::Differs:
        return "published, but for another key";
    case DkimRecordState::Missing:
        return "missing";
    case DkimRecordState::LookupFailed:
        return "not known: the lookup failed";
    }
    // Reached only by a value outside the enum. Without a default label, compilers can warn when a
    // new state is left out above.
    return "unknown";
}

// Ends in success only if each record matches. A failed lookup counts as a mismatch, because
// nothing was confirmed, and it also gets the line to publish.
int Check(IDkimKeys& keys, std::ostream& out, std::ostream& err)
{
    std::vector<DkimRecordCheck> checks;
    std::string problem;
    if (keys.CheckRecords(checks, problem) != 0) {
        err << "mailhost: the DKIM key cannot be used: " << problem << ".\n";
        return kExitNotReady;
    }
    if (checks.empty()) {
        err << "mailhost: no DKIM key is set; make one with: mailhost dkim new\n";
        return kExitNotReady;
    }
    bool allMatch = true;
    for (const DkimRecordCheck& check : checks) {
        out << check.expected.name << ": " << StateText(check.state) << "\n";
        // Printed for a match as well, so the user sees what the name servers gave.
        for (const std::string& found : check.found)
            out << "    found: " << found << "\n";
        if (check.state != DkimRecordState::Matches) {
            allMatch = false;
            out << "    publish: " << ZoneLine(check.expected) << "\n";
        }
    }
    return allMatch ? kExitSuccess : kExitFailed;
}

// Changes ASCII letters only, which is how DNS compares names without regard to case.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// The added dot keeps the match on label borders: "my.example" is under "example", but "myexample"
// is not. Both arguments must already be in the same case.
bool IsOrUnder(const std::string& name, const std::string& suffix)
{
    return name == suffix || (name.size() > suffix.size() && name.ends_with("." + suffix));
}

// One line of what to publish where a record is missing.
std::string PolicyAdvice(const PolicyRecordCheck& check, const std::string& domain)
{
    // The address is a placeholder for the user to fill in; "-all" tells receivers to fail mail
    // from other hosts. Any other kind gets the DMARC text, whose "p=none" asks for reports
    // without having mail refused.
    if (check.kind == PolicyRecordKind::Spf)
        return check.name + " IN TXT \"v=spf1 ip4:THIS.HOST.PUBLIC.ADDRESS -all\"";
    return check.name + " IN TXT \"v=DMARC1; p=none; rua=mailto:postmaster@" + domain + "\"";
}

const char* PolicyStateText(PolicyRecordState state)
{
    switch (state) {
    case PolicyRecordState::Present:
        return "present";
    case PolicyRecordState::Missing:
        return "missing";
    case PolicyRecordState::LookupFailed:
        return "not known: the lookup failed";
    }
    return "unknown";
}

}  // namespace

std::string SenderDomain(const DkimSettings& settings, const std::string& sender)
{
    if (!settings.domain.empty())
        return settings.domain;
    // The last @ counts, since a quoted local part may hold one itself.
    const std::size_t at = sender.rfind('@');
    if (at == std::string::npos)
        return {};
    std::string domain = sender.substr(at + 1);
    // Cuts off what follows the address: "host.test>" becomes "host.test". Without such a
    // character the whole rest is kept.
    domain = domain.substr(0, domain.find_first_of("> \t"));
    return domain;
}

bool IsReservedDomain(const std::string& domain)
{
    // The list is in lower case and IsOrUnder compares exactly, so "Mail.Example.COM" is
    // recognised only after this step.
    const std::string name = Lower(domain);
    for (const char* reserved : {"localhost", "test", "example", "invalid", "example.com", "example.net",
                                 "example.org"}) {
        if (IsOrUnder(name, reserved))
            return true;
    }
    return false;
}

// Returns no status: whatever is missing is told in the text, and the caller's exit status is
// unaffected.
void ReportReceiverRecords(IDkimKeys& keys, const std::string& domain, std::ostream& out)
{
    if (domain.empty()) {
        out << "No domain to look up: set \"Send Mail From\" or \"DKIM Domain\".\n";
        return;
    }
    if (IsReservedDomain(domain)) {
        out << domain << " is a name reserved for tests and local use: receivers look nothing up for it.\n";
        return;
    }
    out << "What receivers look up for " << domain << ":\n";
    std::vector<DkimRecordCheck> checks;
    std::string problem;
    // Trouble with the key does not end the report, because the SPF and DMARC lookups below need
    // only the domain.
    if (keys.CheckRecords(checks, problem) != 0) {
        out << "    DKIM   the key cannot be used: " << problem << "\n";
    } else if (checks.empty()) {
        out << "    DKIM   no key: mail goes unsigned; make one with: mailhost dkim new\n";
    }
    for (const DkimRecordCheck& check : checks) {
        out << "    DKIM   " << check.expected.name << ": " << StateText(check.state) << "\n";
        if (check.state != DkimRecordState::Matches)
            out << "           publish: " << ZoneLine(check.expected) << "\n";
    }
    std::vector<PolicyRecordCheck> policies;
    if (keys.CheckPolicyRecords(domain, policies) != 0) {
        out << "    " << domain << " cannot be looked up.\n";
        return;
    }
    for (const PolicyRecordCheck& check : policies) {
        out << "    " << (check.kind == PolicyRecordKind::Spf ? "SPF    " : "DMARC  ") << check.name << ": "
            << PolicyStateText(check.state) << "\n";
        for (const std::string& found : check.found)
            out << "           " << found << "\n";
        // A failed lookup gets the advice too, as the record may be missing.
        if (check.state != PolicyRecordState::Present)
            out << "           publish: " << PolicyAdvice(check, domain) << "\n";
    }
}

std::string ZoneLine(const DkimPublication& publication)
{
    std::string line = publication.name + " IN TXT";
    const std::string& record = publication.record;
    // A record of 400 octets becomes strings of 255 and 145; substr shortens the last piece by
    // itself. Receivers join the strings with nothing between them.
    for (std::size_t at = 0; at < record.size(); at += kTxtStringOctets)
        line += " \"" + record.substr(at, kTxtStringOctets) + "\"";
    // The loop does not run for an empty record, yet TXT data needs at least one string.
    if (record.empty())
        line += " \"\"";
    return line;
}

bool IsSelector(const std::string& selector)
{
    std::string_view rest = selector;
    // Takes one label a turn. On the last, `dot` is npos and substr yields the whole rest. "a..b"
    // and "a." both fail, since each leaves an empty label, and so does an empty selector.
    for (;;) {
        const std::size_t dot = rest.find('.');
        if (!IsLabel(rest.substr(0, dot)))
            return false;
        if (dot == std::string_view::npos)
            return true;
        rest.remove_prefix(dot + 1);
    }
}

// Only New reads `options`; the other verbs ignore them.
int RunDkimVerb(IDkimKeys& keys, DkimVerb verb, const DkimOptions& options, std::ostream& out, std::ostream& err)
{
    switch (verb) {
    case DkimVerb::New:
        return New(keys, options, out, err);
    case DkimVerb::Show:
        return Show(keys, out, err);
    case DkimVerb::Check:
        return Check(keys, out, err);
    }
    return kExitUsage;
}

}  // namespace mailagent::host
