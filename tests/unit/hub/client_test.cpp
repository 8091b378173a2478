#include "hub/client.hpp"

#include <gtest/gtest.h>

#include <map>

#include "hub/redact.hpp"
#include "temp_dir.hpp"

namespace vostrel_core::hub {
namespace {

namespace stdfs = std::filesystem;

Environment env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(HubClient, TokenDiscoveryOrder) {
    testing::TempDir dir;
    stdfs::create_directories(dir / "hf");
    stdfs::create_directories(dir / "xdg/huggingface");
    testing::write_file(dir / "hf/token", "hf_fromhome\n");
    testing::write_file(dir / "xdg/huggingface/token", "hf_fromxdg");
    testing::write_file(dir / "blank", "\n");
    const std::string https = "https://hub.example";
    const struct {
        std::map<std::string, std::string> vars;
        bool token;
    } cases[] = {
        {{{"HF_TOKEN", " hf_env "}}, true},
        {{{"HF_TOKEN", " \t"}, {"HF_HOME", (dir / "hf").native()}}, false},
        {{{"HF_TOKEN_PATH", (dir / "missing").native()}, {"HF_HOME", (dir / "hf").native()}}, false},
        {{{"HF_HOME", (dir / "hf").native()}, {"XDG_CACHE_HOME", (dir / "none").native()}}, true},
        {{{"HF_HOME", (dir / "none").native()}, {"XDG_CACHE_HOME", (dir / "xdg").native()}}, false},
        {{{"XDG_CACHE_HOME", (dir / "xdg").native()}}, true},
        {{{"HF_TOKEN_PATH", (dir / "blank").native()}}, false},
        {{{"HF_TOKEN_PATH", (dir / "hf").native()}}, false},  // a directory
        {{}, false},
    };
    for (const auto& c : cases) {
        auto vars = c.vars;
        vars["HF_ENDPOINT"] = https;
        auto client = HfHubHttpClient::from_environment(env_of(vars));
        ASSERT_TRUE(client.ok()) << client.error().render();
        EXPECT_EQ(client->has_token(), c.token) << (vars.begin()->first + "=" + vars.begin()->second);
    }
    testing::write_file(dir / "bad", std::string("hf_\xff\xfe", 5));
    auto bad = HfHubHttpClient::from_environment(env_of({{"HF_TOKEN_PATH", (dir / "bad").native()}}));
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().render().starts_with("cannot read Hugging Face token file: "));
    EXPECT_TRUE(bad.error().has_os_error());
}

TEST(HubClient, EndpointGate) {
    const std::string https_only = "HF_ENDPOINT must use HTTPS; unauthenticated loopback HTTP is allowed for testing";
    const struct {
        std::string endpoint;
        bool token;
        std::string message;  // empty: accepted
    } cases[] = {
        {"https://anything.example", true, ""},
        {"http://127.0.0.1:9", false, ""},
        {"http://127.8.9.1", false, ""},
        {"http://LocalHost:80", false, ""},
        {"http://[::1]:8080", false, ""},
        {"http://127.0.0.1:9", true, https_only},
        {"http://example.com", false, https_only},
        {"http://128.0.0.1", false, https_only},
        {"ftp://127.0.0.1", false, https_only},
        {"https://user:secret@hub.example", false, "HF_ENDPOINT must not carry user information"},
        {"", false, "HF_ENDPOINT must be a valid URL: "},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars{{"HF_ENDPOINT", c.endpoint}};
        if (c.token) vars["HF_TOKEN"] = "hf_abc";
        auto client = HfHubHttpClient::from_environment(env_of(vars));
        if (c.message.empty()) {
            EXPECT_TRUE(client.ok()) << c.endpoint << ": " << client.error().render();
        } else {
            ASSERT_FALSE(client.ok()) << c.endpoint;
            EXPECT_TRUE(client.error().render().starts_with(c.message)) << client.error().render();
            EXPECT_EQ(client.error().render().find("secret"), std::string::npos);
        }
    }
}

TEST(HubClient, RequestUrlsEncodeEachSegment) {
    const std::string_view segments[] = {"api", "datasets", "o", "n", "revision", "refs/pr/1 #?%"};
    std::string with_slash, without;
    for (const char* endpoint : {"https://hub.example/prefix/", "https://hub.example/prefix"}) {
        auto client = HfHubHttpClient::from_environment(env_of({{"HF_ENDPOINT", endpoint}}));
        ASSERT_TRUE(client.ok());
        (with_slash.empty() ? with_slash : without) = client->request_url(segments)->text();
    }
    EXPECT_EQ(with_slash, "https://hub.example/prefix/api/datasets/o/n/revision/refs%2Fpr%2F1%20%23%3F%25");
    EXPECT_EQ(with_slash, without);

    auto client = HfHubHttpClient::from_environment(env_of({{"HF_ENDPOINT", "https://hub.example/?x=1"}}));
    const std::pair<std::string_view, std::string_view> query[] = {{"recursive", "true"}, {"limit", "1 0"}};
    const std::string_view tree[] = {"tree"};
    EXPECT_EQ(client->request_url(tree, query)->text(), "https://hub.example/tree?x=1&recursive=true&limit=1+0");
    const std::string_view dots[] = {"a", ".."};
    EXPECT_FALSE(client->request_url(dots).ok());
    const std::string_view spaced[] = {"api", "datasets", "ac me", "ti%ny"};
    EXPECT_EQ(client->request_url(spaced)->text(), "https://hub.example/api/datasets/ac%20me/ti%25ny?x=1");
}

TEST(HubClient, NextPageLinks) {
    const struct {
        std::string header;
        std::optional<std::string> next;  // nullopt: last page
        std::string message;              // non-empty: refused
    } cases[] = {
        {R"(<https://h/a>; rel="next")", "https://h/a", ""},
        {R"(<https://h/p>; rel="prev", <https://h/n>; rel="next")", "https://h/n", ""},
        {R"(<https://h/a>; rel=next)", std::nullopt, ""},
        {R"(<https://h/a>; rel="next prev")", std::nullopt, ""},
        {R"(https://h/a; rel="next")", std::nullopt, "Hugging Face pagination link is malformed"},
        {R"(</a?page=2>; rel="next")", std::nullopt, "Hugging Face pagination link is not a valid URL: "},
        {"<https://h/\x01>; rel=\"next\"", std::nullopt, "Hugging Face pagination link must be valid text"},
    };
    for (const auto& c : cases) {
        auto next = next_page_link(c.header);
        if (!c.message.empty()) {
            ASSERT_FALSE(next.ok()) << c.header;
            EXPECT_TRUE(next.error().render().starts_with(c.message)) << next.error().render();
        } else {
            ASSERT_TRUE(next.ok()) << next.error().render();
            EXPECT_EQ(*next, c.next) << c.header;
        }
    }
}

TEST(HubClient, Redaction) {
    EXPECT_EQ(redact_tokens("a hf_AbC-1_x, xhf_q and hf_ end"), "a [REDACTED], x[REDACTED] and hf_ end");
    EXPECT_EQ(redact_tokens("user plain-secret in url", "plain-secret"), "user [REDACTED] in url");
    // URLs echo tokens percent-encoded, with hex digits of either case.
    const struct {
        std::string text;
        std::string redacted;
    } encoded[] = {
        {"at /a/b+c=d/x", "at /[REDACTED]/x"},        {"at /a%2Fb%2Bc%3Dd/x", "at /[REDACTED]/x"},
        {"at /a%2fb%2bc%3dd/x", "at /[REDACTED]/x"},  {"at /%61%2fb%2Bc%3dd/x", "at /[REDACTED]/x"},
        {"at /a%2Fb%2Bc%3D/x", "at /a%2Fb%2Bc%3D/x"}, {"q=hf%5FAbC%2d1&r=%68%66%5fxY", "q=[REDACTED]&r=[REDACTED]"},
        {"q=hf%5G1 hf%5F", "q=hf%5G1 hf%5F"},
    };
    for (const auto& c : encoded) EXPECT_EQ(redact_tokens(c.text, "a/b+c=d"), c.redacted) << c.text;
    Error e = sanitized_hub_error("ctx", "failed for hf_secret");
    EXPECT_EQ(e.render(), "ctx: failed for [REDACTED]");
    EXPECT_EQ(e.links().size(), 1u);
}

// The configured token is removed even where no caller passes it, as in the
// error document's last guard.
TEST(HubClient, ConfiguredTokenIsRedactedEverywhere) {
    auto client = HfHubHttpClient::from_environment(
        env_of({{"HF_ENDPOINT", "https://hub.example"}, {"HF_TOKEN", "plain.Secret~42"}}));
    ASSERT_TRUE(client.ok()) << client.error().render();
    EXPECT_EQ(redact_tokens("denied for plain.Secret~42 at hub"), "denied for [REDACTED] at hub");
    remember_configured_token("");
    EXPECT_EQ(redact_tokens("plain.Secret~42"), "plain.Secret~42");
}

}  // namespace
}  // namespace vostrel_core::hub
