// One mail transaction's envelope (MAIL FROM, a RCPT TO per recipient,
// DATA) as a table of states with no I/O: the engine says what to send and
// judges each reply it is fed; the session does the sending and reading.
// Lock-step is a window of one command; with PIPELINING (RFC 2920) the
// window is the whole group, and its replies are taken in the order of the
// commands, each judged as it would be alone. As in OpenSMTPD's mta_session,
// entering a state makes its command and handling a reply picks the next.
//
// Invariants:
//  - replies are matched to commands strictly in order: the oldest command
//    unanswered is the one a reply answers;
//  - the replies after a refused MAIL FROM answer a transaction that never
//    began, so they settle no recipient;
//  - a 421 ends the transaction at once: the server closes the channel
//    (RFC 5321 3.8), so nothing more is sent, not even QUIT;
//  - no DATA goes out for nobody in lock-step (RFC 5321 3.3); a pipelined
//    DATA that a server opened anyway is closed with a lone end of data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "Capabilities.h"
#include "DeliveryOutcome.h"
#include "SmtpReply.h"
#include "SmtpStage.h"

namespace mailagent {

enum class EnvelopeState : std::uint8_t { MailFrom, RcptTo, Data, Done };

struct EnvelopeStateInfo {
    EnvelopeState state;
    Stage stage;  // its time limit, failure texts and trace masking
};

inline constexpr std::array<EnvelopeStateInfo, 4> kEnvelopeStates{{
    {EnvelopeState::MailFrom, Stage::MailFrom},
    {EnvelopeState::RcptTo, Stage::RcptTo},
    {EnvelopeState::Data, Stage::Data},
    // Nothing awaited: a reply now would answer nothing the envelope sent.
    {EnvelopeState::Done, Stage::Data},
}};

static_assert([] {
    for (std::size_t i = 0; i < kEnvelopeStates.size(); ++i) {
        if (static_cast<std::size_t>(kEnvelopeStates[i].state) != i) return false;
    }
    return true;
}(), "kEnvelopeStates must list the states in the order of the enum");

// What the session does next.
enum class EnvelopeStep : std::uint8_t {
    Send,         // write Window()
    Read,         // read the reply to AwaitedStage()'s command and feed it
    SendMessage,  // DATA is open for recipients who were taken
    Leave,        // no message: a lone end first when DataOpen(), then RSET or QUIT
    Closed,       // a 421: nothing more goes out
};

// How the envelope ended, for the recipients offered.
enum class EnvelopeVerdict : std::uint8_t {
    Open,       // DATA accepted, or the envelope still under way
    Refused,    // MAIL FROM or DATA refused: the whole transaction
    NoVerdict,  // every recipient answered for itself, or the server closed
};

// The command with CR and LF left out of the address and the parameters.
std::string MailFromCommand(std::string_view address, std::string_view parameters = {});
std::string RcptToCommand(std::string_view address, std::string_view parameters = {});

// The envelope's words as they go out.
struct EnvelopeText {
    std::string reversePath;
    std::string mailParameters;  // after MAIL FROM's path, each with its space before it
    // One per offered recipient, in its order; empty: their addresses as they are.
    std::vector<std::string> forwardPaths;
    // After each offered recipient's path, in the same order; empty: none.
    // Their presence is a DSN request the server takes with each RCPT TO it
    // accepts (RecipientOutcome::dsnAccepted).
    std::vector<std::string> recipientParameters;
};

class TransactionEngine {
public:
    // The recipients are `offered` indices into `outcome.recipients`, whose
    // codes and texts the engine writes as their replies come.
    // PIPELINING among `offers` makes the window the group.
    TransactionEngine(DeliveryOutcome& outcome, std::vector<std::size_t> offered,
                      EnvelopeText envelope, const Capabilities& offers);

    bool Pipelined() const { return pipelining_; }

    // The commands of the next window, and the stage its write belongs to.
    std::string Window();
    Stage WindowStage() const;
    // The window that was written held more than one command.
    bool WindowWasGroup() const { return groupSent_; }
    // The stage of the oldest command not yet answered.
    Stage AwaitedStage() const;
    // Judges the reply to that command; notes it in the outcome as it
    // decides.
    EnvelopeStep HandleReply(const Reply& reply);

    EnvelopeVerdict Verdict() const { return verdict_; }
    bool DataOpen() const { return dataOpen_; }

private:
    struct Awaited {
        EnvelopeState state;
        std::size_t recipient;  // for RcptTo: a position in offered_
    };

    std::string EnterState(EnvelopeState state, std::size_t recipient);
    void Record(const Awaited& awaited, const Reply& reply);
    EnvelopeStep Advance();
    EnvelopeStep Decide();

    DeliveryOutcome& outcome_;
    std::vector<std::size_t> offered_;
    EnvelopeText envelope_;
    bool pipelining_;
    std::deque<Awaited> awaited_;
    // The next state to enter in lock-step.
    EnvelopeState next_ = EnvelopeState::MailFrom;
    std::size_t nextRecipient_ = 0;
    bool groupSent_ = false;
    bool senderAnswered_ = false;
    Reply mailFrom_;
    Reply data_;
    bool dataAnswered_ = false;
    bool dataOpen_ = false;
    std::size_t accepted_ = 0;
    EnvelopeVerdict verdict_ = EnvelopeVerdict::Open;
};

}  // namespace mailagent
