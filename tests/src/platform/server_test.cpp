// The HTTP client against the platform server stand-in on loopback: status handling of
// the GET, transfer failures, the port and protocol options, and HTTPS verified against
// a private CA with basic authentication.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <tuple>

#include "core/exception.h"
#include "core/json.h"
#include "platform/server.h"
#include "support/checks.h"
#include "support/platform_server.h"
#include "support/redis_server.h"

namespace {

using test::thrown_message;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string s_groups = R"({"groups":[{"uid":"g1","project_uid":"p1","name":"One"}]})";
const std::string s_groups_path = "/api/private/groups/";

struct client_fixture : ::testing::Test {
    vyr::libs::core::logger logger{"rtls-quorvane", "test"};

    std::unique_ptr<vyr::c_server> client(const std::string& _address, std::uint32_t _port = 0,
                                          const std::string& _login = "", const std::string& _password = "",
                                          const std::string& _ca_file = "", const vyr::request_timeouts& _timeouts = {}) {
        return std::make_unique<vyr::c_server>("rtls-quorvane", "https", _address, _login, _password, _port, logger,
                                               _ca_file, _timeouts);
    }
    static std::string dead_address() { return "http://127.0.0.1:" + std::to_string(test::free_port()); }
    // The failed requests of the kind `_kind` counted so far.
    static double failures(const std::string& _kind) {
        return test::shown_metric("rtls_quorvane_platform_request_failures_total", {"kind", _kind});
    }
};

curl_slist* project_header(const std::string& _project) {
    return curl_slist_append(nullptr, ("X-User-Project: " + _project).c_str());
}

TEST_F(client_fixture, get_returns_the_body_of_a_200_answer_and_throws_on_every_other_status) {
    test::platform_server server(
        {"--fail", "/api/private/zones/=204", "--fail", "/api/private/sublocations/=401", "--fail", "/api/private/alarms/=500"});
    server.write("groups.json", s_groups);
    auto c = client(server.address());
    // A project header makes the stand-in filter, and so write the answer anew.
    const auto body = c->curl_get_request(s_groups_path, project_header("p1")).str();
    EXPECT_EQ(vyr::libs::core::json::try_parse(body).result, vyr::libs::core::json::try_parse(s_groups).result);
    const auto request = server.requests().at(0);
    EXPECT_EQ(std::make_tuple(request["method"].asString(), request["headers"]["X-User-Project"].asString(),
                              request["headers"]["User-Agent"].asString()),
              std::make_tuple("GET", "p1", "rtls-quorvane"));

    // No file: the stand-in answers 404. Each failure is counted by its kind.
    using failure = std::tuple<std::string, std::string, std::string>;  // status, path, kind
    for (const auto& [status, path, kind] : {failure{"204", "/api/private/zones/", "http_other"},
                                             failure{"401", "/api/private/sublocations/", "http_4xx"},
                                             failure{"404", "/x/", "http_4xx"}, failure{"500", "/api/private/alarms/", "http_5xx"}}) {
        const double failed = failures(kind);
        const std::string& asked = path;  // a structured binding cannot be captured in C++17
        EXPECT_EQ(thrown_message([&] { c->curl_get_request(asked, nullptr); }),
                  "curl_get_request: request \"" + server.address() + path + "\" returns code " + status);
        EXPECT_EQ(failures(kind) - failed, 1) << status;
    }
}

// What try_curl_get_request's statuses mean to the getters (404 and 401 nothing, 500 a
// failure) is pinned by the platform API tests.
TEST_F(client_fixture, transfer_failures_name_the_curl_error_and_the_url) {
    const std::string address = dead_address();
    auto c = client(address);
    const double connect = failures("connect"), timeout = failures("timeout");
    EXPECT_THAT(thrown_message([&] { c->curl_get_request(s_groups_path, project_header("p")); }),
                ::testing::AllOf(StartsWith("curl_easy_perform failed: "), HasSubstr(curl_easy_strerror(CURLE_COULDNT_CONNECT)),
                                 EndsWith(" URL=" + address + s_groups_path)));
    std::stringstream answer;
    EXPECT_THAT(thrown_message([&] { c->try_curl_get_request("/x", answer, nullptr); }),
                StartsWith("curl_easy_perform failed: "));

    // A hanging server is given up after the client's total time, not the default one.
    test::platform_server hanging({"--hang", s_groups_path});
    const auto short_wait =
        client(hanging.address(), 0, "", "", "", {std::chrono::milliseconds(300), std::chrono::milliseconds(200)});
    EXPECT_THAT(thrown_message([&] { short_wait->curl_get_request(s_groups_path, nullptr); }),
                ::testing::AllOf(StartsWith("curl_easy_perform failed: "), HasSubstr(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)),
                                 ::testing::ContainsRegex("timed out after [0-9]{3} milliseconds")));
    EXPECT_EQ(std::make_pair(failures("connect") - connect, failures("timeout") - timeout), std::make_pair(2.0, 1.0));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool s_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool s_sanitized = true;
#else
constexpr bool s_sanitized = false;
#endif
#else
constexpr bool s_sanitized = false;
#endif

// The peak resident size of this process so far, in KiB.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// Regression: a body of any size was taken whole, and redirects were followed without
// limit, to any scheme.
TEST_F(client_fixture, an_oversized_answer_a_redirect_loop_and_a_redirect_off_http_are_refused) {
    test::platform_server server;
    server.write("control.json", R"({"huge": {"/big": 104857600},
                                     "redirect": {"/loop": "/loop", "/file": "file:///etc/hostname"}})");
    auto c = client(server.address());
    const long before = peak_rss_kib();
    for (const auto& [at, reason] : {std::pair{"/big", "(answer larger than 33554432 bytes refused)"},
                                     {"/loop", curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)},
                                     {"/file", curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)}}) {
        const std::string path = at;  // a structured binding cannot be captured in C++17
        EXPECT_THAT(thrown_message([&] { c->curl_get_request(path, nullptr); }), HasSubstr(reason)) << path;
    }
    // The 100 MiB were never held. Sanitizers keep freed blocks (the buffer's earlier
    // sizes) and shadow memory, so the bound is checked only without them.
    if (!s_sanitized) {
        EXPECT_LT(peak_rss_kib() - before, 96 * 1024);
    }
    int loops = 0;
    for (const auto& r : server.requests())
        loops += r["path"].asString() == "/loop";
    EXPECT_LE(loops, 6);
}

// The port and protocol options, then HTTPS; every password holds "Secret", which no
// message may show.
TEST_F(client_fixture, port_protocol_and_https_with_a_private_ca_and_basic_authentication) {
    test::platform_server server({"--basic-auth", "site:Secret-7"}, false, true);
    server.write("groups.json", s_groups);
    const std::string at = server.address(), ca = server.ca_file(), port = std::to_string(server.port());
    const std::string refused = curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
    const struct {
        std::string address;
        int port;  // 0 keeps the address's own
        std::string ca_file, login, password;
        std::string failure;  // in the message; empty: the body comes
    } rows[] = {
        {at, 0, ca, "site", "Secret-7", ""},
        {"https://127.0.0.1:" + std::to_string(test::free_port()), server.port(), ca, "site", "Secret-7", ""},
        {"127.0.0.1:" + port, 0, ca, "site", "Secret-7", ""},  // no scheme: the configured protocol
        {at, test::free_port(), ca, "site", "Secret-7", "curl_easy_perform failed: "},
        {at, 0, "", "site", "Secret-7", refused},  // the system's CAs do not know it
        {"https://localhost:" + port, 0, ca, "site", "Secret-7", refused},  // a name the certificate lacks
        {at, 0, ca, "site", "Wrong-Secret", "returns code 401"},
        {at, 0, ca, "site", "", "returns code 401"},  // both or nothing is sent
        {at, 0, ca, "", "Secret-7", "returns code 401"},
        {"https://site:Secret-7@127.0.0.1:" + port, 0, "", "", "", "URL=https://site:***@127.0.0.1:" + port},
    };
    for (const auto& r : rows) {
        const auto c = client(r.address, static_cast<std::uint32_t>(r.port), r.login, r.password, r.ca_file);
        if (r.failure.empty())
            EXPECT_EQ(c->curl_get_request(s_groups_path, nullptr).str(), s_groups) << r.address;
        else
            EXPECT_THAT(thrown_message([&] { c->curl_get_request(s_groups_path, nullptr); }),
                        ::testing::AllOf(HasSubstr(r.failure), ::testing::Not(HasSubstr("Secret"))))
                << r.address << " " << r.ca_file << " " << r.login;
    }
}

}  // namespace
