// The tests' own OAuth 2.0 provider over HTTPS: a throw-away CA, a
// certificate for 127.0.0.1, and oauth_token_server.py started on loopback.
// Its state file says which access tokens are valid and what it saw.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "test_smtp_peers.h"

namespace mailagent::test {

class TokenServer {
public:
    // `options`: extra arguments of oauth_token_server.py ("--lifetime", "3").
    TokenServer(const std::string& dir, const std::vector<std::string>& options = {})
        : dir_(dir), certificates_(dir)
    {
        if (!certificates_.Error().empty() || !certificates_.IssueServer("tokens", "IP:127.0.0.1")) {
            error_ = certificates_.Error();
            return;
        }
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(MAILAGENT_FIXTURES_DIR) + "/oauth_token_server.py",
                                      "--cert", certificates_.CertFile("tokens"), "--key",
                                      certificates_.KeyFile("tokens"), "--state", StatePath()};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<ReadyProcess>(argv, dir + "/tokens.log");
        error_ = process_->Error();
    }
    const std::string& Error() const { return error_; }
    const std::string& CaFile() const { return certificates_.CaFile(); }
    TestCertificates& Certificates() { return certificates_; }
    std::string StatePath() const { return dir_ + "/token-state.json"; }
    std::string Url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(process_->Port()) + path;
    }
    nlohmann::json State() const
    {
        const nlohmann::json state = nlohmann::json::parse(ReadFile(StatePath()), nullptr, false);
        return state.is_discarded() ? nlohmann::json::object() : state;
    }

private:
    std::string dir_;
    TestCertificates certificates_;
    std::unique_ptr<ReadyProcess> process_;
    std::string error_;
};

}  // namespace mailagent::test
