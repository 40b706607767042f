// `mailhost sendmail` as mail programs call it, against aiosmtpd: neomutt in
// batch mode, git send-email, -t, a message that needs its Date and
// Message-ID, one that cannot be accepted, a server that is down at first,
// and twenty callers at once. Each test has its own settings, queue and
// home; the detached queue runner is waited for, and stopped if it lingers.
#include "test_sendmail_support.h"

namespace mailagent {
namespace {

using namespace sendmail_test;
using namespace std::chrono_literals;

// The wrapper saves the bytes neomutt pipes out before mailhost sees them, so the test can compare
// what the server received with what was handed over, and need not predict neomutt's own headers
// and boundary.
TEST_F(SendmailTest, NeomuttSendsAMultipartMessageThatArrivesAsItWasHandedOver)
{
    // The server comes first because Configure needs its port.
    StartServer();
    Configure(peer_->Port());
    const std::string home = scratch_.Path() + "/home";
    // The wrapper keeps a copy of what neomutt hands to its sendmail.
    const std::string wrapper = home + "/sendmail-copy";
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before neomutt runs it. Standard input can be read only once, so mailhost reads the saved
    // copy instead. With exec its exit status becomes the wrapper's, and "$@" hands on neomutt's
    // arguments unsplit.
    std::ofstream(wrapper) << "#!/bin/sh\ncat > '" << home << "/handed'\nexec '" << Mailhost()
                           << "' sendmail \"$@\" < '" << home << "/handed'\n";
    // A file made by ofstream has no execute bit, and neomutt could not start the wrapper without
    // it.
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    // With sendmail_wait=0 neomutt waits for its sendmail to end, so a failure there shows in
    // neomutt's own exit status. The copy and record settings keep it from saving the sent message
    // in a folder.
    std::ofstream(home + "/muttrc") << "set sendmail=\"" << wrapper << " -oem -oi\"\n"
                                    << "set from=\"Ann Example <ann@example.org>\"\nset use_from=yes\n"
                                    << "set copy=no\nset record=\"\"\nset charset=\"utf-8\"\n"
                                    << "set send_charset=\"us-ascii:utf-8\"\nset sendmail_wait=0\n";
    // As 7 is odd, i * 7 % 256 runs through all 256 byte values in every 256 steps: index 37 gives
    // 259 % 256 = 3. The 3000 bytes hold eleven full rounds and 184 bytes more, so NUL, CR, LF and
    // bytes above 127 must all survive the encoding.
    std::string attachment(3000, '\0');
    for (std::size_t i = 0; i < attachment.size(); ++i)
        attachment[i] = static_cast<char>(i * 7 % 256);
    std::ofstream(home + "/data.bin", std::ios::binary) << attachment;

    // The body has a line with a single dot. It must neither end the input (hence -oi in the
    // muttrc) nor end the SMTP data early. The "--" closes the list that -a opens, so that the
    // address is not taken for another attachment.
    const test::ProgramRun run =
        Run({"/usr/bin/neomutt", "-n", "-F", home + "/muttrc", "-s", "Report from neomutt", "-a", home + "/data.bin",
             "--", "bob@example.net"},
            "Hello Bob,\n.\nthe report is attached.\n");
    ASSERT_TRUE(run.exited && run.status == 0) << run.out << run.err;
    // A zero status only means the message was taken over. Delivery happens later in the detached
    // runner, so its log is what explains a message that never arrives.
    ASSERT_TRUE(WaitForMessages(1)) << test::ReadFile(Folder() + "/sendmail.log");

    const std::string handed = test::ReadFile(home + "/handed");
    // Without this check a neomutt that dropped the attachment would still pass the byte
    // comparison below, as both sides would lack it.
    ASSERT_NE(handed.find("multipart/mixed"), std::string::npos) << handed;
    const std::string data = peer_->Data(1);
    // neomutt writes its own Date and Message-ID, so nothing is added.
    EXPECT_EQ(data, AsSent(handed));
    EXPECT_NE(peer_->Envelope(1).find("\"rcpt_tos\": [\"bob@example.net\"]"), std::string::npos)
        << peer_->Envelope(1);
    const std::string parsed = Parse(data);
    EXPECT_NE(parsed.find("defects 0\n"), std::string::npos) << parsed;
    // The 3000 is the size after decoding, equal to the length of the attachment written above.
    EXPECT_NE(parsed.find("part application/octet-stream data.bin 3000\n"), std::string::npos) << parsed;
    // The two spaces are where a file name would stand; the text part has none. Its size is left
    // open.
    EXPECT_NE(parsed.find("part text/plain  "), std::string::npos) << parsed;
}

TEST_F(SendmailTest, GitSendEmailDeliversAPatch)
{
    StartServer();
    Configure(peer_->Port());
    const std::string repo = scratch_.Path() + "/home/repo";
    // The identity is given with -c, so the commit does not depend on a git configuration in the
    // test's home.
    const std::vector<std::string> git{"/usr/bin/git", "-C", repo, "-c", "user.name=Ann Example",
                                       "-c", "user.email=ann@example.org"};
    // The arguments go after the shared prefix because git takes -C and -c only before the
    // subcommand. The lambda returns a value, so it can use EXPECT but not ASSERT, which needs a
    // void function; a caller that must stop on failure checks the result itself.
    const auto runGit = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = git;
        argv.insert(argv.end(), args.begin(), args.end());
        const test::ProgramRun run = Run(argv, {}, "git");
        EXPECT_TRUE(run.exited && run.status == 0) << run.err;
        return run;
    };
    std::filesystem::create_directories(repo);
    runGit({"init", "-q"});
    std::ofstream(repo + "/notes.txt") << "first line\n.\nlast line\n";
    runGit({"add", "notes.txt"});
    runGit({"commit", "-q", "-m", "Add the notes"});
    // The -1 limits the output to the newest commit, so the folder holds one patch and its first
    // directory entry is the right one.
    runGit({"format-patch", "-q", "-1", "-o", scratch_.Path() + "/home/patches"});
    const std::string patch = std::filesystem::directory_iterator(scratch_.Path() + "/home/patches")->path();

    // --confirm=never keeps git from asking a question nobody would answer. --suppress-cc=all
    // stops it from collecting further Cc addresses from the patch, which leaves the two
    // recipients named here. --sendmail-cmd takes a whole command, so the word "sendmail" can
    // follow the path.
    const test::ProgramRun run =
        runGit({"send-email", "--sendmail-cmd=" + Mailhost() + " sendmail", "--to=bob@example.net",
                "--cc=carl@example.net", "--from=Ann Example <ann@example.org>", "--confirm=never",
                "--no-chain-reply-to", "--suppress-cc=all", patch});
    ASSERT_TRUE(run.exited && run.status == 0) << run.out << run.err;
    ASSERT_TRUE(WaitForMessages(1)) << test::ReadFile(Folder() + "/sendmail.log");

    const std::string data = peer_->Data(1);
    EXPECT_NE(data.find("Subject: [PATCH] Add the notes\r\n"), std::string::npos) << data;
    // The diff puts "+" before each added line, so the dot line of notes.txt travels as "+." and
    // must come out with its neighbours intact and CRLF line ends.
    EXPECT_NE(data.find("\r\n+first line\r\n+.\r\n+last line\r\n"), std::string::npos) << data;
    const std::string envelope = peer_->Envelope(1);
    EXPECT_NE(envelope.find("bob@example.net"), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("carl@example.net"), std::string::npos) << envelope;
    EXPECT_NE(Parse(data).find("defects 0\n"), std::string::npos);
}

// The recipients come from two places, the command line and three header fields, one of them
// folded over two lines. The envelope must hold all five while the delivered header keeps Bcc out.
TEST_F(SendmailTest, RecipientsFromTheHeaderWithBccDeliveredButNotShown)
{
    StartServer();
    Configure(peer_->Port());
    const std::string message =
        "From: Ann <ann@example.org>\nTo: Bob <bob@example.net>\nCc: carl@example.net,\n dora@example.net\n"
        "Bcc: hidden@example.net\nSubject: Header recipients\n\nBody.\n";
    const test::ProgramRun run = Sendmail({"-t", "-i", "-f", "ann@example.org", "extra@example.net"}, message);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    ASSERT_TRUE(WaitForMessages(1)) << test::ReadFile(Folder() + "/sendmail.log");

    // Comparing the whole envelope catches a lost, repeated or additional recipient as well as a
    // changed order: the argument first, then To, Cc and Bcc.
    EXPECT_EQ(peer_->Envelope(1),
              "{\"mail_from\": \"ann@example.org\", \"rcpt_tos\": [\"extra@example.net\", \"bob@example.net\", "
              "\"carl@example.net\", \"dora@example.net\", \"hidden@example.net\"]}");
    const std::string data = peer_->Data(1);
    // The address may appear in the envelope only; found anywhere in the data, it would reveal the
    // hidden recipient to the others.
    EXPECT_EQ(data.find("hidden@example.net"), std::string::npos) << data;
    EXPECT_NE(Parse(data).find("bcc None\n"), std::string::npos);
}

TEST_F(SendmailTest, AMessageWithoutDateAndMessageIdGainsValidOnes)
{
    StartServer();
    Configure(peer_->Port());
    // No Date and no Message-ID here, and no -f on the command line either.
    const std::string message = "From: ann@example.org\nTo: bob@example.net\nSubject: Bare\n\nBody.\n";
    const test::ProgramRun run = Sendmail({"bob@example.net"}, message);
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    ASSERT_TRUE(WaitForMessages(1)) << test::ReadFile(Folder() + "/sendmail.log");

    const std::string data = peer_->Data(1);
    const std::string parsed = Parse(data);
    EXPECT_NE(parsed.find("defects 0\n"), std::string::npos) << parsed;
    EXPECT_TRUE(std::regex_search(parsed, std::regex("\ndate \\d{4}-\\d\\d-\\d\\dT"))) << parsed;
    // The character class bars "@" and brackets before the "@", so the ID has exactly one "@",
    // followed by example.org and the closing bracket.
    EXPECT_TRUE(std::regex_search(parsed, std::regex("\nmessage-id <[^<>@ ]+@example\\.org>\n"))) << parsed;
    // Once the added lines are taken out, the rest must equal the input byte for byte, so adding
    // fields may not reorder or rewrite the others.
    EXPECT_EQ(WithoutAddedLines(data), AsSent(message)) << data;
}

// A message without From gains one from -f and -F; a reader sees exactly the
// name that was given, and the envelope carries only the address.
TEST_F(SendmailTest, AMessageWithoutFromGainsOneWithTheFullName)
{
    StartServer();
    Configure(peer_->Port());
    struct Case {
        const char* name;
        std::string fullName;
        std::string shownUtf8;  // the name as the parser decodes it
    };
    // The last two named cases differ only in their input: the byte fc alone is not valid UTF-8
    // and must be read as Latin-1, so both arrive as c3 bc. The hex escapes end where they should
    // because "r" and "l" are not hex digits.
    const Case cases[] = {
        {"ascii", "Ann Example", "Ann Example"},
        {"quotes and backslash", "Ann \"The\" Ex\\ample", "Ann \"The\" Ex\\ample"},
        {"utf-8", "J\xc3\xbcrgen M\xc3\xbcller", "J\xc3\xbcrgen M\xc3\xbcller"},
        {"latin-1 bytes", "J\xfcrgen M\xfcller", "J\xc3\xbcrgen M\xc3\xbcller"},
        {"no name", "", ""},
    };
    const std::string file = scratch_.Path() + "/from.eml";
    // The name is printed as hex so that neither the locale nor python's output encoding can alter
    // it on the way back. The default policy decodes encoded words and splits the field into
    // addresses.
    const std::string script =
        "import sys, email, email.policy\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
        "f = m['From']\n"
        "print('defects', len(m.defects) + len(f.defects), 'count', len(f.addresses))\n"
        "print('name', f.addresses[0].display_name.encode('utf-8').hex())\n"
        "print('address', f.addresses[0].addr_spec)\n";
    // The loop variable is unsigned because a plain char may be negative, and c >> 4 would then
    // index before the digits. The byte c3 gives "c" from 12 and "3" from 3.
    const auto hex = [](const std::string& text) {
        std::string out;
        for (const unsigned char c : text) {
            constexpr const char* kDigits = "0123456789abcdef";
            out += {kDigits[c >> 4], kDigits[c & 15]};
        }
        return out;
    };
    int count = 0;
    // All cases share one server, so its messages add up. After each run the count is both the
    // total to wait for and the 1-based number of the newest message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-f", "ann@example.org"};
        // An empty name means no -F at all, which tests a From with the bare address.
        if (!c.fullName.empty())
            args.insert(args.end(), {"-F", c.fullName});
        args.push_back("bob@example.net");
        const test::ProgramRun run =
            Sendmail(args, "To: bob@example.net\nSubject: No From\n\nBody.\n", "sendmail-" + std::to_string(count));
        ASSERT_TRUE(run.exited && run.status == 0) << run.err;
        ++count;
        ASSERT_TRUE(WaitForMessages(count)) << test::ReadFile(Folder() + "/sendmail.log");

        const std::string data = peer_->Data(count);
        // The name must be encoded for the header: a raw byte of 80 or above would not be plain
        // ASCII.
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
            << data;
        EXPECT_NE(peer_->Envelope(count).find("{\"mail_from\": \"ann@example.org\", "), std::string::npos)
            << peer_->Envelope(count);
        // Each case overwrites the same file. Binary mode keeps the received CRLFs, and the stream
        // is closed before python opens the file.
        std::ofstream(file, std::ios::binary) << data.substr(0, data.size() - 3);
        const test::ProgramRun parsed = Run({"/usr/bin/python3", "-c", script, file}, {}, "python");
        ASSERT_TRUE(parsed.exited && parsed.status == 0) << parsed.err;
        // For "Ann Example" the name line reads 416e6e204578616d706c65; without a name nothing
        // follows "name ". The count of 1 shows that quotes or a backslash in the name did not
        // split the address.
        EXPECT_EQ(parsed.out, "defects 0 count 1\nname " + hex(c.shownUtf8) + "\naddress ann@example.org\n") << data;
    }
}

TEST_F(SendmailTest, ThatCannotBeAcceptedEndsWithItsStatusAndQueuesNothing)
{
    // The server is up and the settings are valid, so a message let through by mistake would
    // really be delivered and be noticed at the end.
    StartServer();
    Configure(peer_->Port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {"1,000-octet line", {"bob@example.net"}, "Subject: x\n\n" + std::string(1000, 'y') + "\n", 65,
         "line 3 is longer than 998 octets"},
        {"header that does not parse", {"bob@example.net"}, "Subject x\n\nbody\n", 65, "not a header field"},
        {"-t without recipients", {"-t"}, "Subject: x\n\nbody\n", 65, "no recipient"},
        {"no recipient at all", {}, "Subject: x\n\nbody\n", 64, "usage:"},
        {"unknown option", {"-Q", "bob@example.net"}, "Subject: x\n\nbody\n", 64, "unknown option -Q"},
        {"-F name that would hide the address", {"-F", "Eve <eve@example.net>", "bob@example.net"},
         "Subject: x\n\nbody\n", 64, "-F takes no angle brackets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProgramRun run = Sendmail(c.args, c.input);
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    // One check after the loop covers all cases, as anything an earlier one had queued or sent
    // would still show here.
    ExpectNothingQueuedOrSent();
}

// What autoresponders, vacation programs and bounce generators call: the
// null reverse-path, so that no reply can loop back. aiosmtpd records the
// empty path of MAIL FROM:<> as "<>" (an address it records bare).
TEST_F(SendmailTest, TheNullSenderGoesAsMailFromEmptyAndLeavesTheFromFieldAlone)
{
    StartServer();
    Configure(peer_->Port());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
        std::string from;  // the From field received
    };
    // Date is fixed here and each case brings its own Message-ID, so the only field that can be
    // added is From, and the data can be compared exactly.
    const std::string header = "To: bob@example.net\nDate: Thu, 24 Dec 2026 08:00:00 +0000\n";
    // The three cases spell the null sender in three ways: "<>" as its own argument, an empty
    // argument, and "<>" attached to -f. The second has a body of just a dot, which -i keeps from
    // ending the input.
    const Case cases[] = {
        {"-f '<>'", {"-f", "<>", "bob@example.net"},
         "From: Vacation <ann@example.org>\n" + header + "Message-ID: <away.1@example.org>\nSubject: Away\n\nBack.\n",
         "From: Vacation <ann@example.org>\r\n"},
        {"-f ''", {"-i", "-f", "", "bob@example.net"},
         "From: MAILER-DAEMON@example.org\n" + header + "Message-ID: <bounce.2@example.org>\nSubject: Bounce\n\n.\n",
         "From: MAILER-DAEMON@example.org\r\n"},
        // Nothing names a From address but "Send Mail From"; the envelope stays null.
        {"no From field", {"-f<>", "bob@example.net"}, header + "Message-ID: <none.3@example.org>\nSubject: No From\n\nx\n",
         "From: agent@example.org\r\n"},
    };
    int count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProgramRun run = Sendmail(c.args, c.message, "sendmail-" + std::to_string(count));
        ASSERT_TRUE(run.exited && run.status == 0) << run.err;
        ++count;
        ASSERT_TRUE(WaitForMessages(count)) << test::ReadFile(Folder() + "/sendmail.log");
        EXPECT_EQ(peer_->Envelope(count), "{\"mail_from\": \"<>\", \"rcpt_tos\": [\"bob@example.net\"]}");
        const std::string data = peer_->Data(count);
        // The expected text starts as the message handed in. find gives the line end of the last
        // header field, and one more is the blank line, so "Subject: No From\n\nx" becomes that
        // subject, the From line, the blank line and "x".
        std::string expected = c.message;
        if (!expected.starts_with("From:"))
            expected.insert(expected.find("\n\n") + 1, c.from);  // at the end of the header
        EXPECT_EQ(data, AsSent(expected)) << "sent as it was handed over, a missing From added";
        EXPECT_NE(Parse(data).find("defects 0\n"), std::string::npos) << data;
    }
    // The runner may still be busy with the queue after the server has the message; only when it
    // is idle does an empty list mean that nothing is left.
    EXPECT_TRUE(WaitForRunnerIdle());
    const test::ProgramRun queue = Run({Mailhost(), "--quiet", "queue", "--json"});
    EXPECT_EQ(queue.out, "[]\n") << "nothing waits to be tried again";
}

// A null sender whose message has no From field needs "Send Mail From" for
// it; -F cannot name it, as the agent fills it from that setting.
TEST_F(SendmailTest, ANullSenderWithoutAnyFromAddressIsRefusedAndNothingIsQueued)
{
    StartServer();
    Configure(peer_->Port());
    const std::string message = "To: bob@example.net\nSubject: No From\n\nx\n";
    // -F is refused as a usage error although "Send Mail From" is still set here, since with a
    // null sender the name has no address from the command line to go with.
    const test::ProgramRun named = Sendmail({"-f", "<>", "-F", "Ann Example", "bob@example.net"}, message, "named");
    ASSERT_TRUE(named.exited);
    EXPECT_EQ(named.status, 64) << named.err;
    EXPECT_NE(named.err.find("-F names the From field"), std::string::npos) << named.err;

    // Another host of the settings library may leave "Send Mail From" empty.
    const test::ProgramRun emptied =
        Run({"/usr/bin/python3", "-c",
             "import sqlite3, sys\n"
             "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
             "c.execute(\"UPDATE settings SET value = '' WHERE name = 'Send Mail From'\")\n",
             scratch_.Path() + "/config/mailagent/settings.db"},
            {}, "sqlite");
    // isolation_level=None puts python's sqlite3 in autocommit mode, so the UPDATE is stored
    // without a commit call.
    ASSERT_TRUE(emptied.exited && emptied.status == 0) << emptied.err;
    // Sent without -F, as the refusal above would otherwise come first and hide this one. The
    // status is now 78, a configuration error, because only a changed setting can help.
    const test::ProgramRun unnamed = Sendmail({"-f", "", "bob@example.net"}, message, "unnamed");
    ASSERT_TRUE(unnamed.exited);
    EXPECT_EQ(unnamed.status, 78) << unnamed.err;
    EXPECT_NE(unnamed.err.find("with the null sender (-f '<>') it gets one from \"Send Mail From\""),
              std::string::npos)
        << unnamed.err;

    const test::ProgramRun queue = Run({Mailhost(), "--quiet", "queue", "--json"});
    EXPECT_TRUE(queue.exited && queue.status == 0) << queue.err;
    EXPECT_EQ(queue.out, "[]\n") << "nothing was queued";
    EXPECT_TRUE(peer_->Data(1).empty()) << "nothing was sent";
}

TEST_F(SendmailTest, ConfigurationMissingIsStatus78)
{
    // Mail never switched on.
    const test::ProgramRun run = Sendmail({"bob@example.net"}, "Subject: x\n\nbody\n");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 78) << run.err;
    EXPECT_NE(run.err.find("mail is switched off"), std::string::npos) << run.err;
}

// The queue as something else left it. A queue that nothing will mend until
// the user acts is 78 at once, with the agent's word on what to do; one that
// is only locked now is tried again for a bounded time, then 75. Either way
// the file stays as it was.
TEST_F(SendmailTest, AQueueThatCannotBeUsedEndsWithTheStatusItsFaultCallsFor)
{
    // The settings are valid, and nothing needs to listen on the port: the queue is to be the only
    // thing at fault.
    Configure(test::FreeLoopbackPort());
    const std::string queue = Folder() + "/queue.db";
    // The folder is made private to its owner so that the file inside is judged and not the
    // folder. An ASSERT in this lambda leaves only the lambda, not the test.
    const auto foreignDatabase = [&] {
        std::filesystem::create_directories(Folder());
        std::filesystem::permissions(Folder(), std::filesystem::perms::owner_all);
        const test::ProgramRun made = Run({"/usr/bin/python3", "-c",
                                           "import sqlite3, sys\n"
                                           "c = sqlite3.connect(sys.argv[1])\n"
                                           "c.executescript('CREATE TABLE notes (t); INSERT INTO notes VALUES (1);')\n",
                                           queue},
                                          {}, "foreign");
        ASSERT_TRUE(made.exited && made.status == 0) << made.err;
    };
    struct Case {
        const char* name;
        std::function<void()> spoil;
        int status;
        const char* said;     // on standard error
        bool agentTried;      // the agent judged the file, and said so in the log
    };
    const Case cases[] = {
        {"random bytes as the queue file",
         [&] {
             std::filesystem::create_directories(Folder());
             std::filesystem::permissions(Folder(), std::filesystem::perms::owner_all);
             std::ofstream(queue, std::ios::binary) << test::RandomBytes(16384, 3);
         },
         78, "Move it aside", true},
        {"another program's database", foreignDatabase, 78, "another program's database", true},
        {"a queue folder others may change",
         [&] {
             std::filesystem::create_directories(Folder());
             ::chmod(Folder().c_str(), 0777);
         },
         78, "is not private to you", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This clears the log as well as the queue, so the count of log entries below starts from
        // zero in each case.
        std::filesystem::remove_all(Folder());
        c.spoil();
        // The last case has no queue file. It must not have gained one afterwards, which is why
        // existence is compared apart from the content.
        const bool hadQueue = std::filesystem::exists(queue);
        const std::string before = hadQueue ? test::ReadFile(queue) : "";
        const auto folderMode = std::filesystem::status(Folder()).permissions();

        const test::ProgramRun run = Sendmail({"bob@example.net"}, "Subject: x\n\nbody\n");
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("try again later"), std::string::npos) << run.err;
        const std::string log = test::ReadFile(Folder() + "/sendmail.log");
        // Tried once: another try could only find the same.
        EXPECT_EQ(Occurrences(log, "can not use its queue"), c.agentTried ? 1u : 0u) << log;
        EXPECT_EQ(std::filesystem::exists(queue), hadQueue);
        if (hadQueue) {
            EXPECT_EQ(test::ReadFile(queue), before);
        }
        // The open folder must stay at 0777: the program reports the mode and does not change it.
        EXPECT_EQ(std::filesystem::status(Folder()).permissions(), folderMode);
    }
}

TEST_F(SendmailTest, AQueueLockedByAnotherProgramIsTriedAgainThenStatus75)
{
    Configure(test::FreeLoopbackPort());
    // A real queue holding one message, made by the agent.
    const test::ProgramRun made =
        Run({Mailhost(), "--quiet", "send", "--to", "a@example.test", "--body", "b", "--no-wait"}, {}, "made");
    ASSERT_TRUE(made.exited && made.status == 0) << made.err;
    const std::string queue = Folder() + "/queue.db";
    // The agent leaves its WAL for the next start; folded in now, the other
    // program's own close has nothing left to change in the file.
    const test::ProgramRun folded =
        Run({"/usr/bin/python3", "-c",
             "import sqlite3, sys\n"
             "sqlite3.connect(sys.argv[1]).execute('PRAGMA wal_checkpoint(TRUNCATE)').fetchall()\n",
             queue},
            {}, "fold");
    ASSERT_TRUE(folded.exited && folded.status == 0) << folded.err;
    const std::string before = test::ReadFile(queue);
    // If the file could not be read, two empty strings would compare equal at the end and prove
    // nothing.
    ASSERT_FALSE(before.empty());

    bool held = false;
    const test::ProgramRun run = SendmailWhileLocked(queue, held);
    // Without the lock the call would simply succeed, so the checks below mean something only when
    // it was held.
    ASSERT_TRUE(held) << "the other program never took the lock";

    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 75) << run.err;
    EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("try again later"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Move it aside"), std::string::npos) << "a locked queue is intact: " << run.err;
    const std::string log = test::ReadFile(Folder() + "/sendmail.log");
    // How many tries fit into the bounded time depends on the machine, so only a second one is
    // required.
    EXPECT_GE(Occurrences(log, "can not use its queue"), 2u) << "tried again: " << log;
    EXPECT_EQ(test::ReadFile(queue), before);
}

// A read-only disk may take the message later: try again, not "broken".
TEST_F(SendmailTest, AQueueFolderThatCannotBeMadeOnAReadOnlyDiskIsStatus75)
{
    Configure(test::FreeLoopbackPort());
    // Some systems forbid unprivileged namespaces. Probing with a harmless command tells that
    // apart from a failure of mailhost, and the test is skipped.
    if (!test::RunProgram({"/usr/bin/unshare", "-rm", "/bin/true"}, 10s))
        GTEST_SKIP() << "needs user and mount namespaces (unshare -rm)";
    const std::string state = scratch_.Path() + "/state";
    // The read-only mount lives in a private mount namespace, so it is invisible outside and goes
    // away with the process. The paths are passed as $1 and $2 to avoid quoting them in the
    // script. "&&" keeps mailhost from running without the mount, and exec makes its status the
    // one tested.
    const test::ProgramRun run =
        Run({"/usr/bin/unshare", "-rm", "/bin/sh", "-c",
             "mount -t tmpfs -o ro none \"$1\" && exec \"$2\" sendmail bob@example.net", "sh", state, Mailhost()},
            "From: me@example.org\nSubject: x\n\nbody\n", "read-only");
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 75) << run.err;
    EXPECT_NE(run.err.find("Read-only file system"), std::string::npos) << run.err;
}

// A settings store another program holds is intact and will be free again:
// the caller is asked to try again, not told the configuration is broken.
TEST_F(SendmailTest, SettingsLockedByAnotherProgramAreStatus75)
{
    Configure(test::FreeLoopbackPort());
    const std::string store = scratch_.Path() + "/config/mailagent/settings.db";
    const std::string before = test::ReadFile(store);
    struct Case {
        const char* name;
        std::string message;
    };
    const Case cases[] = {
        {"without From: the sender is read from the settings", "Subject: x\n\nbody\n"},
        {"with From: the agent reads them, tried again", "From: me@example.org\nSubject: x\n\nbody\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so a lock taken in the first cannot vouch for the second.
        bool held = false;
        const test::ProgramRun run = SendmailWhileLocked(store, held, c.message);
        ASSERT_TRUE(held) << "the other program never took the lock";
        ASSERT_TRUE(run.exited);
        EXPECT_EQ(run.status, 75) << run.err;
        EXPECT_NE(run.err.find("the settings cannot be read now"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Move the file aside"), std::string::npos) << run.err;
        EXPECT_EQ(test::ReadFile(store), before);
    }
}

TEST_F(SendmailTest, QueuedWhileTheServerIsDownAndDeliveredByFlushOnceItIsBack)
{
    // The port is picked before any server exists, because the settings must already name the one
    // the server will take later.
    const std::uint16_t port = test::FreeLoopbackPort();
    Configure(port);
    const test::ProgramRun run = Sendmail({"bob@example.net"}, "Subject: Later\n\nbody\n");
    ASSERT_TRUE(run.exited && run.status == 0) << run.err;
    // The runner's attempt fails against the closed port; the message stays.
    const std::string log = Folder() + "/sendmail.log";
    // The server may start only after a refused attempt is in the log; started sooner, it could
    // take the first attempt and no retry would be tested.
    ASSERT_TRUE(WaitFor([&] { return test::ReadFile(log).find("Connection refused") != std::string::npos; }))
        << test::ReadFile(log);

    StartServer(port);
    // The runner still holds the queue and tries again after its minute, or
    // this flush does once the runner has let go: either way flush sees it
    // delivered.
    const test::ProgramRun flush = Run({Mailhost(), "flush"}, {}, "flush", kDeliveryLimit);
    EXPECT_TRUE(flush.exited && flush.status == 0) << flush.out << flush.err;
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_NE(peer_->Data(1).find("Subject: Later\r\n"), std::string::npos);
    EXPECT_TRUE(peer_->Data(2).empty()) << "delivered once";
}

TEST_F(SendmailTest, TwentyCallersAtOnceAreAllDeliveredOnce)
{
    StartServer();
    Configure(peer_->Port());
    constexpr int kCallers = 20;
    // The vector has its full size from the start, so each thread writes to its own element
    // without a lock and nothing is moved meanwhile.
    std::vector<test::ProgramRun> runs(kCallers);
    std::vector<std::thread> callers;
    // The index is captured by value: by reference, a thread could read it after the loop had
    // moved on.
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            runs[i] = Sendmail({"bob@example.net"}, "Subject: Caller " + std::to_string(i) + "\n\nbody\n",
                               "caller" + std::to_string(i));
        });
    // All threads are joined before any check, since an ASSERT that returned early would destroy
    // running threads and end the whole program.
    for (std::thread& caller : callers)
        caller.join();
    for (int i = 0; i < kCallers; ++i)
        EXPECT_TRUE(runs[i].exited && runs[i].status == 0) << i << ": " << runs[i].err;
    ASSERT_TRUE(WaitForMessages(kCallers)) << test::ReadFile(Folder() + "/sendmail.log");
    // Twenty messages alone do not rule out a twenty-first. Once the runner is idle, a second copy
    // would have reached the server too.
    ASSERT_TRUE(WaitForRunnerIdle());

    std::vector<int> seen(kCallers, 0);
    // The loop runs until the server has no further message and does not stop at twenty, so
    // duplicates are counted as well.
    for (int index = 1; !peer_->Data(index).empty(); ++index) {
        std::smatch subject;
        const std::string data = peer_->Data(index);
        ASSERT_TRUE(std::regex_search(data, subject, std::regex("Subject: Caller (\\d+)\r\n")));
        ++seen[std::stoi(subject[1])];
    }
    // Each caller must have been seen exactly once. If caller 7 were delivered twice and caller 8
    // never, the total would still be twenty, but the entries would be 2 and 0.
    EXPECT_EQ(seen, std::vector<int>(kCallers, 1));
}

}  // namespace
}  // namespace mailagent
