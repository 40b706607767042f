// The DKIM signer against an independent verifier (dkimpy), and what it
// must never do: change the message, pass a fold past 78 columns, or sign
// with a weak key.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

#include "DkimCanon.h"
#include "DkimCases.h"
#include "DkimSigner.h"
#include "TestSupport.h"

namespace mailagent {
namespace {

using test::DkimCase;
using test::DkimMessageCases;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::string_view kDomain = "example.org";

struct Keys {
    DkimKey rsa;
    DkimKey ed25519;
};

const Keys& TestKeys()
{
    static const Keys keys{*DkimKey::Generate(DkimAlgorithm::RsaSha256), *DkimKey::Generate(DkimAlgorithm::Ed25519Sha256)};
    return keys;
}

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string Signed(const std::string& message, const std::vector<DkimSigningKey>& keys)
{
    std::optional<std::string> fields = DkimSignatureFields(message, kDomain, keys, Now());
    EXPECT_TRUE(fields.has_value());
    return fields.value_or("") + message;
}

// dkimpy's verdict on each signature, top down, with `records` published
// (lines "name record").
std::vector<std::string> Verdicts(const std::string& message, const std::string& records)
{
    test::TemporaryDirectory folder("dkim-verify");
    std::string messagePath = folder.Write("message.eml", message);
    std::string recordsPath = folder.Write("records", records);
    std::string command = "/usr/bin/python3 " MAILAGENT_FIXTURES_DIR "/dkim_verify.py '" + messagePath + "' '" +
                          recordsPath + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> verdicts;
    if (!pipe)
        return verdicts;
    char line[256];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string verdict(line);
        while (!verdict.empty() && (verdict.back() == '\n' || verdict.back() == '\r'))
            verdict.pop_back();
        verdicts.push_back(verdict);
    }
    return verdicts;
}

std::string RecordLine(const std::string& selector, const DkimKey& key)
{
    return selector + "._domainkey." + std::string(kDomain) + " " + key.Record() + "\n";
}

enum class KeySet { Rsa, Ed25519, Both };

struct Signing {
    KeySet set;
    std::string name;
};

class DkimpyVerifies : public ::testing::TestWithParam<std::tuple<DkimCase, Signing>> {};

TEST_P(DkimpyVerifies, EverySignatureOfTheMessagePasses)
{
    const auto& [dkimCase, signing] = GetParam();
    const Keys& keys = TestKeys();
    std::vector<std::string> verdicts;
    if (signing.set == KeySet::Both) {
        std::string message = Signed(dkimCase.message, {{keys.ed25519, "e1"}, {keys.rsa, "s1"}});
        EXPECT_THAT(message, StartsWith("DKIM-Signature: v=1; a=rsa-sha256;"));
        verdicts = Verdicts(message, RecordLine("s1", keys.rsa) + RecordLine("e1", keys.ed25519));
        EXPECT_THAT(verdicts, ElementsAre("pass", "pass"));
    } else {
        const DkimKey& key = signing.set == KeySet::Rsa ? keys.rsa : keys.ed25519;
        verdicts = Verdicts(Signed(dkimCase.message, {{key, "s1"}}), RecordLine("s1", key));
        EXPECT_THAT(verdicts, ElementsAre("pass"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DkimpyVerifies,
                         ::testing::Combine(::testing::ValuesIn(DkimMessageCases()),
                                            ::testing::Values(Signing{KeySet::Rsa, "rsa"},
                                                              Signing{KeySet::Ed25519, "ed25519"},
                                                              Signing{KeySet::Both, "both"})),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// A body signed as it streams by, in pieces cut anywhere.
TEST(RelaxedBodyHasherTest, PiecesCutAnywhereHashLikeTheWholeBody)
{
    const std::string bodies[] = {
        "line one  \r\n\ttabbed\t line\r\n\r\n\r\n",
        "no final line end \t",
        "a\r\rb\n\r\n\r\nc\r\n",
        "",
        "\r\n\r\n",
    };
    for (const std::string& body : bodies) {
        const std::optional<Sha256Digest> whole = RelaxedBodyHash(body);
        ASSERT_TRUE(whole);
        for (std::size_t piece = 1; piece <= 4; ++piece) {
            RelaxedBodyHasher hasher;
            for (std::size_t at = 0; at < body.size(); at += piece) {
                hasher.Add(std::string_view(body).substr(at, piece));
            }
            EXPECT_EQ(hasher.Finish(), whole) << '"' << body << "\", pieces of " << piece;
        }
    }
}

// What a verifier must refuse after signing, and what it must still accept.
struct Tampering {
    std::string name;
    std::string (*change)(const std::string& signedMessage);
    const char* verdict;
};

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

const Tampering kTamperings[] = {
    {"a signed header changed", [](const std::string& m) { return Replaced(m, "Subject: Plain words", "Subject: Plain wordz"); }, "fail"},
    {"a body byte changed", [](const std::string& m) { return Replaced(m, "just words.", "just wordz."); }, "fail"},
    {"a second From added", [](const std::string& m) { return Replaced(m, "\r\nTo: ", "\r\nFrom: mallory@example.com\r\nTo: "); }, "fail"},
    {"a blank line added at the end", [](const std::string& m) { return m + "\r\n\r\n"; }, "pass"},
    {"an unsigned header added", [](const std::string& m) { return Replaced(m, "\r\nTo: ", "\r\nReceived: by relay\r\nTo: "); }, "pass"},
};

TEST(DkimpyTampering, ChangesToSignedPartsFailAndOthersPass)
{
    const std::string message = DkimMessageCases().front().message;
    for (const DkimKey* key : {&TestKeys().rsa, &TestKeys().ed25519}) {
        std::string signedMessage = Signed(message, {{*key, "s1"}});
        for (const Tampering& tampering : kTamperings) {
            EXPECT_THAT(Verdicts(tampering.change(signedMessage), RecordLine("s1", *key)), ElementsAre(tampering.verdict))
                << tampering.name << " (" << DkimAlgorithmWord(key->Algorithm()) << ")";
        }
    }
}

TEST(DkimpyTampering, AWrongPublishedKeyFails)
{
    std::string signedMessage = Signed(DkimMessageCases().front().message, {{TestKeys().rsa, "s1"}});
    DkimKey other = *DkimKey::Generate(DkimAlgorithm::RsaSha256);
    EXPECT_THAT(Verdicts(signedMessage, RecordLine("s1", other)), ElementsAre("fail"));
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST(DkimSignatureFields, AreOnlyPrependedFoldedFieldsWithTheIssuesHeaderList)
{
    const Keys& keys = TestKeys();
    for (const DkimCase& dkimCase : DkimMessageCases()) {
        std::string fields =
            *DkimSignatureFields(dkimCase.message, kDomain, {{keys.ed25519, "e1"}, {keys.rsa, "s1"}}, 1767175200);
        std::vector<std::string> lines = Lines(fields);
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.front(), StartsWith("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;")) << dkimCase.name;
        int signatures = 0;
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), kDkimFoldColumns) << dkimCase.name << ": " << line;
            if (line.starts_with("DKIM-Signature:"))
                ++signatures;
            else
                EXPECT_THAT(line, StartsWith(" ")) << dkimCase.name;
        }
        EXPECT_EQ(signatures, 2) << dkimCase.name;
        EXPECT_EQ(fields.find("l="), std::string::npos);
        EXPECT_NE(fields.find("t=1767175200;"), std::string::npos);
    }
}

std::string TagValue(const std::string& field, const std::string& tag)
{
    std::string unfolded;
    for (char c : field)
        if (c != '\r' && c != '\n' && c != ' ')
            unfolded += c;
    std::size_t at = unfolded.find(";" + tag + "=");
    std::size_t start = at + tag.size() + 2;
    return unfolded.substr(start, unfolded.find(';', start) - start);
}

TEST(DkimSignatureFields, NameFromOnceMoreAndTheOthersAsOftenAsTheyOccur)
{
    struct Row {
        std::string header;
        std::string h;
    } rows[] = {
        {"From: a@example.org\r\nTo: b@example.net\r\nX-Other: 1\r\n", "from:from:to"},
        {"Subject: s\r\nFrom: a@example.org\r\nCc: c@x\r\nTo: b@x\r\nTo: d@x\r\n", "from:from:to:to:cc:subject"},
        {"List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nList-Unsubscribe: <https://u>\r\nMessage-ID: <m@x>\r\n",
         "from:message-id:list-unsubscribe:list-unsubscribe-post"},
        {"FROM: a@x\r\nmime-version: 1.0\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n"
         "In-Reply-To: <i@x>\r\nReferences: <i@x>\r\nReply-To: r@x\r\nDate: d\r\n",
         "from:from:date:reply-to:mime-version:content-type:content-transfer-encoding:in-reply-to:references"},
    };
    for (const Row& row : rows) {
        std::string fields = *DkimSignatureFields(row.header + "\r\nbody\r\n", kDomain, {{TestKeys().ed25519, "e1"}}, 1);
        EXPECT_EQ(TagValue(fields, "h"), row.h) << row.header;
    }
}

TEST(DkimCanon, RelaxedFormsAsRfc6376Shows)
{
    // RFC 6376 3.4.6's example.
    EXPECT_EQ(RelaxedHeader("A: X"), "a:X");
    EXPECT_EQ(RelaxedHeader("B : Y\t\r\n\tZ  "), "b:Y Z");
    std::string body = " C \r\nD \t E\r\n\r\n\r\n";
    std::string expected = " C\r\nD E\r\n";
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(expected.data(), expected.size(), digest, &size, EVP_sha256(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 32),
              std::string(reinterpret_cast<const char*>(RelaxedBodyHash(body)->data()), 32));
    // An empty body hashes as nothing, not as one CR LF.
    EVP_Digest("", 0, digest, &size, EVP_sha256(), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 32),
              std::string(reinterpret_cast<const char*>(RelaxedBodyHash("\r\n\r\n")->data()), 32));
}

std::string RsaPem(int bits)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

TEST(DkimKeyLoad, RefusesShortRsaKeysOtherTypesAndNonKeys)
{
    EXPECT_EQ(DkimKey::FromPem(RsaPem(768)).error, DkimKeyError::RsaTooShort);
    EXPECT_FALSE(DkimKey::FromPem(RsaPem(768)).key.has_value());
    EXPECT_TRUE(DkimKey::FromPem(RsaPem(1024)).key.has_value());
    EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, ec, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    EXPECT_EQ(DkimKey::FromPem(std::string(data, static_cast<std::size_t>(size))).error, DkimKeyError::UnknownType);
    BIO_free(bio);
    EVP_PKEY_free(ec);
    EXPECT_EQ(DkimKey::FromPem("not a key").error, DkimKeyError::NotPem);
}

TEST(DkimKeyLoad, ReadsBackWhatItWritesAndSignsTheSame)
{
    for (const DkimKey* key : {&TestKeys().rsa, &TestKeys().ed25519}) {
        DkimKeyLoad load = DkimKey::FromPem(key->PrivatePem());
        ASSERT_TRUE(load.key.has_value());
        EXPECT_EQ(load.key->Algorithm(), key->Algorithm());
        EXPECT_EQ(load.key->Record(), key->Record());
    }
    EXPECT_THAT(TestKeys().ed25519.Record(), StartsWith("v=DKIM1; k=ed25519; p="));
    EXPECT_THAT(TestKeys().rsa.Record(), StartsWith("v=DKIM1; k=rsa; p=MIIBIjAN"));
}

}  // namespace
}  // namespace mailagent
