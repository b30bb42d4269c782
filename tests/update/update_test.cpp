// The update engine against the TLS stub as update server. The signing key
// pair is made afresh by every test; every address is https://127.0.0.1 at
// the stub's port or http://127.0.0.1 at a closed port, and the updater's
// resolver and dialer reach nothing but 127.0.0.1: whatever the code under
// test does, no packet leaves the machine.
#include <openssl/evp.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/cancel.hpp"
#include "common/text.hpp"
#include "platform/platform.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/update_signing.hpp"
#include "update/update.hpp"
#include "update/update_internal.hpp"

namespace vesk::update {
namespace {

using namespace std::chrono_literals;
using httpclient::IpAddress;
using testing::HttpsStub;
using testing::StubAnswer;
namespace fs = std::filesystem;

using testing::Envelope;
using testing::FileJson;
using testing::ManifestJson;
using testing::Sha256Hex;
using KeyPair = testing::SigningKey;

std::array<std::uint8_t, 32> Sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string B64(std::string_view bytes) { return common::Base64Encode(bytes); }

// A folder of its own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    auto made = platform::MakeUniqueFolder(fs::temp_directory_path(), "vesk-update-");
    if (!made) throw std::runtime_error(made.error().Message());
    path_ = *made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

  // The temporary download files in the folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(path_)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".veskapp-update-")) out.push_back(name);
    }
    return out;
  }

 private:
  fs::path path_;
};

// The stub as update server on 127.0.0.1, and the client settings that
// reach it and nothing else.
class UpdateServer {
 public:
  UpdateServer() : stub(HttpsStub::Options{.names = {"127.0.0.1"}}) {}

  httpclient::Config Config() {
    httpclient::Config config;
    config.ca_pem = stub.ca_pem();
    config.connector.resolve = [](const std::string& host, std::chrono::milliseconds,
                                  const std::stop_token&) -> common::Result<std::vector<IpAddress>> {
      if (host == "127.0.0.1") return std::vector<IpAddress>{IpAddress::Parse("127.0.0.1").value()};
      ADD_FAILURE() << "asked to resolve " << host;
      return common::Error::New("the test resolver knows only 127.0.0.1");
    };
    config.connector.dial = [this](const IpAddress& address, std::uint16_t port, std::chrono::milliseconds timeout,
                                   const std::stop_token& stop) -> common::Result<httpclient::Socket> {
      if (address.ToString() != "127.0.0.1" || port != stub.port()) {
        ADD_FAILURE() << "dialled " << address.WithPort(port);
        return common::Error::New("the test dialer reaches only the stub");
      }
      return httpclient::SystemDial(address, port, timeout, stop);
    };
    return config;
  }

  std::string Url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", stub.port(), path); }
  std::string Host() const { return fmt::format("127.0.0.1:{}", stub.port()); }

  std::unique_ptr<Updater> Make(std::string_view running = "1.0.0", std::string executable = "/nonexistent/veskapp",
                                std::string_view manifest_path = "/updates/latest.json") {
    auto made = NewWith(running, Url(manifest_path), key.PublicBase64(), Config(), std::move(executable));
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  // Serves `manifest_json`, signed, at the manifest address.
  void Publish(std::string_view manifest_json, std::string_view path = "/updates/latest.json") {
    stub.Script("GET", std::string(path), {{.body = Envelope(B64(manifest_json), B64(key.Sign(manifest_json)))}});
  }

  std::size_t RequestsFor(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : stub.Requests()) n += r.Path() == path;
    return n;
  }

  HttpsStub stub;
  KeyPair key;
};

TEST(UpdateVersion, ParsesOnlyMajorMinorPatch) {
  struct Case {
    std::string_view text;
    bool ok;
    Version parsed;
  };
  const Case cases[] = {
      {"1.2.3", true, {1, 2, 3}},
      {" v1.2.3 ", true, {1, 2, 3}},
      {"\tv0.0.0\n", true, {0, 0, 0}},
      {"10.20.30", true, {10, 20, 30}},
      {"9223372036854775807.0.1", true, {9223372036854775807, 0, 1}},
      {"V1.2.3", false, {}},
      {"vv1.2.3", false, {}},
      {"1.2", false, {}},
      {"1.2.3.4", false, {}},
      {"1.02.3", false, {}},
      {"01.2.3", false, {}},
      {"+1.2.3", false, {}},
      {"1.-2.3", false, {}},
      {"1..3", false, {}},
      {"1.2.", false, {}},
      {"1.2.3 x", false, {}},
      {"1.2. 3", false, {}},
      {"9223372036854775808.0.0", false, {}},
      {"18446744073709551616.0.0", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::Quote(c.text));
    auto got = parseVersion(c.text);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.parsed);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), fmt::format("version {} is not MAJOR.MINOR.PATCH", common::Quote(c.text)));
    }
  }
}

TEST(UpdateVersion, ComparesPartByPartAsNumbers) {
  EXPECT_GT(compareVersions({1, 2, 10}, {1, 2, 9}), 0);
  EXPECT_LT(compareVersions({1, 2, 10}, {1, 10, 0}), 0);
  EXPECT_EQ(compareVersions({1, 2, 3}, {1, 2, 3}), 0);
  EXPECT_LT(compareVersions({1, 9, 9}, {2, 0, 0}), 0);
}

TEST(UpdateBase64, TakesOnlyStandardBase64WithItsPadding) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},  // padding left out
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},  // padding counted as data
      {"Z===", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding inside
      {"Zm=v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm9v Zm9v", std::nullopt},
      {"-_-_", std::nullopt},  // the URL alphabet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::Quote(c.text));
    EXPECT_EQ(decodeBase64(c.text), c.bytes);
  }
}

TEST(UpdateNew, ChecksTheBuildSettingsInOrder) {
  KeyPair key;
  const std::string good_key = key.PublicBase64();
  ASSERT_EQ(good_key.size(), 44u);
  const std::string url = "https://127.0.0.1:1/latest.json";
  struct Case {
    std::string version, url, key;
    std::string error;  // empty: made
  };
  const Case cases[] = {
      {"1.0.0", url, good_key, ""},
      {"v1.0.0", "HTTPS://127.0.0.1:1/latest.json", good_key, ""},
      {"", "", "", "this build has no update server"},
      {"1.0", "", good_key.substr(0, 43), "this build has no update server"},
      {"1.0.0", "http://127.0.0.1:1/latest.json", "",
       R"(the update server of this build is not an https URL: "http://127.0.0.1:1/latest.json")"},
      {"1.0.0", "https:///latest.json", good_key,
       R"(the update server of this build is not an https URL: "https:///latest.json")"},
      {"1.0.0", "127.0.0.1/latest.json", good_key,
       R"(the update server of this build is not an https URL: "127.0.0.1/latest.json")"},
      {"1.0.0", "https://127.0.0.1:1/a b", good_key,
       R"(the update server of this build is not an https URL: "https://127.0.0.1:1/a b")"},
      {"1.0.0", "http://u:secret@127.0.0.1:1/x", good_key,
       R"(the update server of this build is not an https URL: "http://u:xxxxx@127.0.0.1:1/x")"},
      {"1.0.0", url, good_key.substr(0, 43), "this build has no valid update signing key"},
      {"1.0.0", url, "", "this build has no valid update signing key"},
      {"1.0.0", url, B64(std::string(31, 'k')), "this build has no valid update signing key"},
      {"1.0.0", url, B64(std::string(33, 'k')), "this build has no valid update signing key"},
      {"1.0", url, good_key.substr(0, 43), "this build has no valid update signing key"},
      {"1.0", url, good_key, R"(this build has no release version ("1.0"))"},
      {"", url, good_key, R"(this build has no release version (""))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.url + " " + c.key);
    auto got = NewWith(c.version, c.url, c.key, std::nullopt, "/nonexistent/veskapp");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->executable(), "/nonexistent/veskapp");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(UpdateNew, TakesTheRunningProgramWhenNoneIsGiven) {
  KeyPair key;
  auto got = New("1.0.0", "https://127.0.0.1:1/latest.json", key.PublicBase64());
  ASSERT_TRUE(got) << got.error().Message();
#ifdef _WIN32
  EXPECT_EQ(fs::path((*got)->executable()).filename(), "update_test.exe");
  EXPECT_TRUE(fs::equivalent(*platform::PathFromUtf8((*got)->executable()), *platform::ExecutablePath()));
#else
  EXPECT_EQ((*got)->executable(), fs::canonical("/proc/self/exe").string());
#endif
}

TEST(UpdateLatest, VerifiesTheSignedManifest) {
  UpdateServer server;
  KeyPair other;
  const std::string program = "#!/bin/sh\necho v1.0.1\n";
  const std::string good = ManifestJson("v1.0.1", FileJson("veskapp-1.0.1", program));
  struct Case {
    std::string why;
    std::string body;
    std::string error;  // empty: verified; a text ending in ": " is a prefix
  };
  const std::vector<Case> cases = {
      {"valid", Envelope(B64(good), B64(server.key.Sign(good))), ""},
      {"not JSON", "not json", "the update manifest is not valid JSON: "},
      {"an array", "[]", "the update manifest is not valid JSON: "},
      {"a number for the manifest", R"({"manifest": 5, "signature": ""})", "the update manifest is not valid JSON: "},
      {"not base64", Envelope("@@not base64@@", B64(server.key.Sign(good))), "the update manifest is not base64"},
      {"manifest padding left out", Envelope(B64(good).substr(0, B64(good).find('=')), B64(server.key.Sign(good))),
       B64(good).find('=') == std::string::npos ? "" : "the update manifest is not base64"},
      {"signature not base64", Envelope(B64(good), "%%%%"), "the update manifest carries no valid signature"},
      {"no signature", Envelope(B64(good), ""), "the update manifest carries no valid signature"},
      {"a 63-byte signature", Envelope(B64(good), B64(server.key.Sign(good).substr(0, 63))),
       "the update manifest carries no valid signature"},
      {"a 65-byte signature", Envelope(B64(good), B64(server.key.Sign(good) + "x")),
       "the update manifest carries no valid signature"},
      {"signed over the base64 text", Envelope(B64(good), B64(server.key.Sign(B64(good)))),
       "the update manifest is not signed by this build's key"},
      {"another key's signature", Envelope(B64(good), B64(other.Sign(good))),
       "the update manifest is not signed by this build's key"},
      {"the manifest changed after signing", Envelope(B64(good + " "), B64(server.key.Sign(good))),
       "the update manifest is not signed by this build's key"},
      {"signed text that is not JSON", Envelope(B64("nope"), B64(server.key.Sign("nope"))),
       "the signed manifest is not valid JSON: "},
      {"a size that is not a number",
       Envelope(B64(ManifestJson("1.0.1", R"({"name": "x", "sha256": "", "size": "12"})")),
                B64(server.key.Sign(ManifestJson("1.0.1", R"({"name": "x", "sha256": "", "size": "12"})")))),
       "the signed manifest is not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.stub.Script("GET", "/updates/latest.json", {{.body = c.body}});
    auto updater = server.Make();
    auto got = updater->Latest();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->release.Version, "1.0.1");
      EXPECT_EQ(got->release.URL, server.Url("/updates/veskapp-1.0.1"));
      EXPECT_EQ(got->release.SHA256, Sha256(program));
      EXPECT_EQ(got->release.Size, static_cast<std::int64_t>(program.size()));
      EXPECT_TRUE(got->newer);
    } else {
      ASSERT_FALSE(got);
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
        EXPECT_GT(got.error().Message().size(), c.error.size());
      } else {
        EXPECT_EQ(got.error().Message(), c.error);
      }
    }
  }
}

TEST(UpdateLatest, ReadsTheEntryOfThisPlatformAndAReleaseVersion) {
  UpdateServer server;
  const std::string file = FileJson("veskapp", "x");
  struct Case {
    std::string why;
    std::string manifest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no entry for the platform", fmt::format(R"({{"version": "1.0.1", "files": {{"plan9-mips": {}}}}})", file),
       fmt::format("release 1.0.1 has no program file for {}", Platform())},
      {"the platform in another letter case",
       fmt::format(R"({{"version": "v1.0.1", "files": {{"{}": {}}}}})", Upper(Platform()), file),
       fmt::format("release 1.0.1 has no program file for {}", Platform())},
      {"no files", R"({"version": "1.0.1"})", fmt::format("release 1.0.1 has no program file for {}", Platform())},
      {"a published 01.2.3", ManifestJson("01.2.3", file),
       R"(the published version "01.2.3" is not a release version)"},
      {"a published V1.2.3", ManifestJson("V1.2.3", file),
       R"(the published version "V1.2.3" is not a release version)"},
      {"no version", fmt::format(R"({{"files": {{"{}": {}}}}})", Platform(), file),
       R"(the published version "" is not a release version)"},
      {"a size of 0",
       ManifestJson("1.0.1", fmt::format(R"({{"name": "v", "sha256": "{}", "size": 0}})", Sha256Hex(""))),
       "release 1.0.1: the program file size 0 is out of range"},
      {"a plain-http file",
       ManifestJson("1.0.1",
                    fmt::format(R"({{"name": "http://127.0.0.1:1/v", "sha256": "{}", "size": 1}})", Sha256Hex(""))),
       "release 1.0.1: the program file is not on https: http://127.0.0.1:1/v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.Publish(c.manifest);
    auto got = server.Make()->Latest();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
  }

  // Of two entries for the platform the later one counts, as JSON readers do.
  server.Publish(fmt::format(R"({{"version": "1.0.1", "files": {{"{0}": {1}, "{0}": {2}}}}})", Platform(),
                             FileJson("first", "x"), FileJson("second", "y")));
  auto twice = server.Make()->Latest();
  ASSERT_TRUE(twice) << twice.error().Message();
  EXPECT_EQ(twice->release.URL, server.Url("/updates/second"));
}

TEST(UpdateLatest, TellsANewerReleaseByNumbers) {
  struct Case {
    std::string running, published;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", false}, {"1.2.10", "1.10.0", true},  {"1.2.10", "v1.2.10", false},
      {"v1.2.3", "1.2.4", true},  {"2.0.0", "1.99.99", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.running + " against " + c.published);
    UpdateServer server;
    server.Publish(ManifestJson(c.published, FileJson("veskapp", "x")));
    auto got = server.Make(c.running)->Latest();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->newer, c.newer);
  }
}

TEST(UpdateLatest, AsksWithoutCacheAndNamesTheStatusLine) {
  UpdateServer server;
  server.stub.Script("GET", "/updates/latest.json", {{.status = 503}});
  auto updater = server.Make();
  auto got = updater->Latest();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("check {}: 503 Service Unavailable", server.Host()));
  auto requests = server.stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[0].method, "GET");
}

TEST(UpdateLatest, ReadsAManifestOfOneMebibyteAndNoMore) {
  UpdateServer server;
  const std::string manifest = ManifestJson("1.0.1", FileJson("veskapp", "x"));
  const std::string envelope = Envelope(B64(manifest), B64(server.key.Sign(manifest)));
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    // White space after the envelope is still one JSON value.
    std::string exact = envelope + std::string((std::size_t{1} << 20) - envelope.size(), ' ');
    server.stub.Script("GET", "/updates/latest.json", {{.body = exact, .chunked = chunked}});
    auto fits = server.Make()->Latest();
    ASSERT_TRUE(fits) << fits.error().Message();
    EXPECT_EQ(fits->release.Version, "1.0.1");

    server.stub.Script("GET", "/updates/latest.json", {{.body = exact + " ", .chunked = chunked}});
    auto over = server.Make()->Latest();
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), "the update manifest is too large");

    server.stub.Script("GET", "/updates/latest.json",
                       {{.body = exact + std::string(5 << 20, ' '), .chunked = chunked}});
    auto far_over = server.Make()->Latest();
    ASSERT_FALSE(far_over);
    EXPECT_EQ(far_over.error().Message(), "the update manifest is too large");
  }
}

TEST(UpdateLatest, FollowsNineHttpsRedirectsAndNoOtherScheme) {
  UpdateServer server;
  const std::uint16_t closed = testing::FreeLoopbackPort();
  const std::string manifest = ManifestJson("1.0.1", FileJson("veskapp", "x"));
  const std::string envelope = Envelope(B64(manifest), B64(server.key.Sign(manifest)));
  for (int i = 0; i < 10; ++i) {
    server.stub.Script("GET", fmt::format("/hop{}", i),
                       {{.status = 302, .headers = {{"Location", fmt::format("/hop{}", i + 1)}}}});
  }
  server.stub.Script("GET", "/hop9", {{.body = envelope}});
  auto nine = server.Make("1.0.0", "/nonexistent/veskapp", "/hop0")->Latest();
  ASSERT_TRUE(nine) << nine.error().Message();
  // The file's name resolves against the manifest's own address, not the last hop.
  EXPECT_EQ(nine->release.URL, server.Url("/veskapp"));

  server.stub.Script("GET", "/hop9", {{.status = 307, .headers = {{"Location", "/hop10"}}}});
  auto ten = server.Make("1.0.0", "/nonexistent/veskapp", "/hop0")->Latest();
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().Message(),
            fmt::format(R"(check {}: GET "{}": too many redirects)", server.Host(), server.Url("/hop10")));

  const std::string plain = fmt::format("http://127.0.0.1:{}/latest.json", closed);
  const std::string with_password = fmt::format("http://u:secret@127.0.0.1:{}/latest.json", closed);
  const std::string masked = fmt::format("http://u:xxxxx@127.0.0.1:{}/latest.json", closed);
  server.stub.Script("GET", "/to-http", {{.status = 301, .headers = {{"Location", plain}}}});
  server.stub.Script("GET", "/to-http-with-password", {{.status = 302, .headers = {{"Location", with_password}}}});
  auto to_http = server.Make("1.0.0", "/nonexistent/veskapp", "/to-http")->Latest();
  ASSERT_FALSE(to_http);
  EXPECT_EQ(to_http.error().Message(),
            fmt::format(R"(check {}: GET "{}": redirect to {} refused: not https)", server.Host(), plain, plain));
  auto to_masked = server.Make("1.0.0", "/nonexistent/veskapp", "/to-http-with-password")->Latest();
  ASSERT_FALSE(to_masked);
  EXPECT_EQ(to_masked.error().Message(),
            fmt::format(R"(check {}: GET "{}": redirect to {} refused: not https)", server.Host(), masked, masked));
  EXPECT_EQ(to_masked.error().Message().find("secret"), std::string::npos);
}

TEST(UpdateLatest, LetsTheGivenPolicyDecideHttpsRedirectsOnly) {
  httpclient::RedirectStep to_https{302, "GET", "https://127.0.0.1:1/b"};
  httpclient::RedirectStep to_http{302, "GET", "HTTP://127.0.0.1:1/b"};
  std::vector<std::string> via(3, "https://127.0.0.1:1/a");
  auto refusing = httpsOnly([](const httpclient::RedirectStep&, const std::vector<std::string>&) -> common::Status {
    return common::Error::New("the given policy says no");
  });
  auto allowing =
      httpsOnly([](const httpclient::RedirectStep&, const std::vector<std::string>&) { return common::Ok(); });
  auto refused = refusing(to_https, via);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the given policy says no");
  EXPECT_TRUE(allowing(to_https, std::vector<std::string>(20, "https://127.0.0.1:1/a")));
  auto plain = allowing(to_http, via);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "redirect to HTTP://127.0.0.1:1/b refused: not https");
  EXPECT_TRUE(httpsOnly(nullptr)({302, "GET", "HTTPS://127.0.0.1:1/b"}, std::vector<std::string>(9, "x")));
}

TEST(UpdateResolve, ChecksDigestSizeAndAddress) {
  const std::string base = "https://127.0.0.1:8443/updates/latest.json";
  const std::string digest = Sha256Hex("program");
  const std::string upper = Upper(digest);
  struct Case {
    std::string name, sha256;
    std::int64_t size;
    std::string result;  // the address, or the error
    bool ok;
  };
  const Case cases[] = {
      {"veskapp-1.0.1", digest, 7, "https://127.0.0.1:8443/updates/veskapp-1.0.1", true},
      {"veskapp-1.0.1", upper, 7, "https://127.0.0.1:8443/updates/veskapp-1.0.1", true},
      {"../bin/veskapp", digest, 7, "https://127.0.0.1:8443/bin/veskapp", true},
      {"/releases/veskapp", digest, 7, "https://127.0.0.1:8443/releases/veskapp", true},
      {"https://127.0.0.1:9443/v?x=1", digest, 7, "https://127.0.0.1:9443/v?x=1", true},
      {"HTTPS://127.0.0.1:9443/v", digest, 7, "HTTPS://127.0.0.1:9443/v", true},
      {"veskapp", digest, 536870912, "https://127.0.0.1:8443/updates/veskapp", true},
      {"veskapp", digest, 1, "https://127.0.0.1:8443/updates/veskapp", true},
      {"veskapp", digest, 0, "the program file size 0 is out of range", false},
      {"veskapp", digest, -1, "the program file size -1 is out of range", false},
      {"veskapp", digest, 536870913, "the program file size 536870913 is out of range", false},
      {"veskapp", digest.substr(1), 7, "the program file has no valid SHA-256", false},
      {"veskapp", digest.substr(2), 7, "the program file has no valid SHA-256", false},
      {"veskapp", digest + "00", 7, "the program file has no valid SHA-256", false},
      {"veskapp", "zz" + digest.substr(2), 7, "the program file has no valid SHA-256", false},
      {"veskapp", "", 7, "the program file has no valid SHA-256", false},
      // The digest is checked before the size, the size before the name.
      {"", "", 0, "the program file has no valid SHA-256", false},
      {"", digest, 0, "the program file size 0 is out of range", false},
      {"", digest, 7, R"(the program file name "" is not a URL)", false},
      {"a b", digest, 7, R"(the program file name "a b" is not a URL)", false},
      {"http://127.0.0.1:1/veskapp", digest, 7, "the program file is not on https: http://127.0.0.1:1/veskapp", false},
      {"http://u:pw@127.0.0.1:1/v", digest, 7, "the program file is not on https: http://u:xxxxx@127.0.0.1:1/v", false},
      {"ftp://127.0.0.1/v", digest, 7, "the program file is not on https: ftp://127.0.0.1/v", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    auto got = resolve({c.name, c.sha256, c.size}, base);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->URL, c.result);
      EXPECT_EQ(got->SHA256, Sha256("program"));
      EXPECT_EQ(got->Size, c.size);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.result);
    }
  }
}

TEST(UpdateStatus, KeepsAFailedCheckForTheMaximumAge) {
  UpdateServer server;
  server.stub.Script("GET", "/updates/latest.json", {{.status = 502}});
  auto updater = server.Make();
  const auto before = std::chrono::system_clock::now();
  update::Status first = updater->Status(10min);
  update::Status second = updater->Status(10min);
  EXPECT_EQ(first.Error, fmt::format("check {}: 502 Bad Gateway", server.Host()));
  EXPECT_EQ(second.Error, first.Error);
  EXPECT_EQ(second.CheckedAt, first.CheckedAt);
  EXPECT_GE(first.CheckedAt, before);
  EXPECT_EQ(first.Current, "1.0.0");
  EXPECT_EQ(first.Server, server.Host());
  EXPECT_TRUE(first.Latest.empty());
  EXPECT_FALSE(first.Available);
  EXPECT_EQ(server.RequestsFor("/updates/latest.json"), 1u);

  // Older than the maximum age: a new check, which now succeeds.
  server.Publish(ManifestJson("v1.0.1", FileJson("veskapp", "x")));
  update::Status third = updater->Status(0s);
  EXPECT_EQ(server.RequestsFor("/updates/latest.json"), 2u);
  EXPECT_TRUE(third.Error.empty()) << third.Error;
  EXPECT_EQ(third.Latest, "1.0.1");
  EXPECT_TRUE(third.Available);
  EXPECT_GE(third.CheckedAt, first.CheckedAt);
}

TEST(UpdateStatus, HoldsOneCheckForCallersThatArriveDuringIt) {
  UpdateServer server;
  const std::string manifest = ManifestJson("1.0.0", FileJson("veskapp", "x"));
  server.stub.Script("GET", "/updates/latest.json",
                     {{.body = Envelope(B64(manifest), B64(server.key.Sign(manifest))), .delay = 300ms}});
  auto updater = server.Make();
  std::vector<update::Status> seen(4);
  std::vector<std::thread> callers;
  for (auto& s : seen) callers.emplace_back([&updater, &s] { s = updater->Status(10min); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(server.RequestsFor("/updates/latest.json"), 1u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.CheckedAt, seen[0].CheckedAt);
    EXPECT_EQ(s.Latest, "1.0.0");
    EXPECT_FALSE(s.Available);
  }
}

// The downloads: their stand-ins are shell scripts that "-version" runs, and
// the folder cases use POSIX rights and messages. Linux only.
#ifndef _WIN32
// A program file served by the stub for a Download.
struct Served {
  std::string body;          // what the stub sends
  std::string as_published;  // what the manifest describes
};

Release ReleaseOf(const UpdateServer& server, std::string_view published, std::string_view path = "/updates/veskapp") {
  return Release{.Version = "1.0.1",
                 .URL = server.Url(path),
                 .SHA256 = Sha256(published),
                 .Size = static_cast<std::int64_t>(published.size())};
}

TEST(UpdateDownload, StagesAVerifiedProgramThatNamesTheRelease) {
  UpdateServer server;
  TempDir dir;
  const std::string program = "#!/bin/sh\nprintf 'v1.0.1\\n'\n";
  server.Publish(ManifestJson("1.0.1", FileJson("veskapp-1.0.1.exe", program)));
  server.stub.Script("GET", "/updates/veskapp-1.0.1.exe", {{.body = program}});
  auto updater = server.Make("1.0.0", (dir.path() / "veskapp.exe").string());
  auto latest = updater->Latest();
  ASSERT_TRUE(latest) << latest.error().Message();
  auto staged = updater->Download(latest->release);
  ASSERT_TRUE(staged) << staged.error().Message();

  fs::path path(staged->path);
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_TRUE(path.filename().string().starts_with(".veskapp-update-")) << path;
  EXPECT_EQ(path.extension(), ".exe");
  EXPECT_GT(path.filename().string().size(), std::string(".veskapp-update-.exe").size());
  EXPECT_EQ(staged->executable, (dir.path() / "veskapp.exe").string());
  EXPECT_EQ(staged->version, "1.0.1");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0755));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), program);

  staged->Discard();
  EXPECT_TRUE(dir.Leftovers().empty());
  staged->Discard();  // a second time: nothing there, nothing to report

  // Without an extension the temporary name has none either.
  auto plain = server.Make("1.0.0", (dir.path() / "veskapp").string());
  auto bare = plain->Download(latest->release);
  ASSERT_TRUE(bare) << bare.error().Message();
  EXPECT_EQ(fs::path(bare->path).extension(), "");
  bare->Discard();
}

TEST(UpdateDownload, LeavesNothingBehindAfterAnyFailure) {
  const std::string program = "#!/bin/sh\necho v1.0.1\n";
  struct Case {
    std::string why;
    Served served;
    int status = 200;
    std::string error;  // {size} and {digest} are filled in
    std::chrono::milliseconds preflight_limit{30000};
  };
  const std::string other = "#!/bin/sh\necho v1.0.1 \n";
  const std::vector<Case> cases = {
      {"one byte longer", {program + "x", program}, 200, "download 1.0.1: {plus_one} bytes, the manifest says {size}"},
      {"much longer",
       {program + std::string(100000, '#'), program},
       200,
       "download 1.0.1: {plus_one} bytes, the manifest says {size}"},
      {"one byte shorter",
       {program.substr(0, program.size() - 1), program},
       200,
       "download 1.0.1: {minus_one} bytes, the manifest says {size}"},
      {"empty", {"", program}, 200, "download 1.0.1: 0 bytes, the manifest says {size}"},
      {"another program of the same size",
       {other.substr(0, program.size()), program},
       200,
       "download 1.0.1: SHA-256 {digest} does not match the signed manifest"},
      {"not found", {"", program}, 404, "download 1.0.1: 404 Not Found"},
      {"another version",
       {"#!/bin/sh\necho v1.0.2\n", "#!/bin/sh\necho v1.0.2\n"},
       200,
       R"(the downloaded program says it is "v1.0.2", the manifest says "1.0.1")"},
      {"a version with two v",
       {"#!/bin/sh\necho vv1.0.1\n", "#!/bin/sh\necho vv1.0.1\n"},
       200,
       R"(the downloaded program says it is "vv1.0.1", the manifest says "1.0.1")"},
      {"exit status 3",
       {"#!/bin/sh\necho v1.0.1\nexit 3\n", "#!/bin/sh\necho v1.0.1\nexit 3\n"},
       200,
       "the downloaded program does not start on this system: exit status 3"},
      {"outlives its limit",
       {"#!/bin/sh\necho v1.0.1\nexec sleep 30\n", "#!/bin/sh\necho v1.0.1\nexec sleep 30\n"},
       200,
       "the downloaded program does not start on this system: still running after 300ms; stopped",
       300ms},
      {"its child outlives the limit",
       {"#!/bin/sh\nsleep 30 &\necho v1.0.1\n", "#!/bin/sh\nsleep 30 &\necho v1.0.1\n"},
       200,
       "the downloaded program does not start on this system: still running after 300ms; stopped",
       300ms},
      {"not a program",
       {"\x7f"
        "ELF garbage",
        "\x7f"
        "ELF garbage"},
       200,
       "the downloaded program does not start on this system: fork/exec {path}: Exec format error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UpdateServer server;
    TempDir dir;
    server.stub.Script("GET", "/updates/veskapp", {{.status = c.status, .body = c.served.body}});
    auto updater = server.Make("1.0.0", (dir.path() / "veskapp").string());
    updater->SetPreflightLimit(c.preflight_limit);
    const Release release = ReleaseOf(server, c.served.as_published);
    auto got = updater->Download(release);
    ASSERT_FALSE(got) << got->path;
    std::string expected = c.error;
    auto fill = [&](std::string_view name, const std::string& value) {
      for (std::size_t at; (at = expected.find(name)) != std::string::npos;) expected.replace(at, name.size(), value);
    };
    fill("{size}", std::to_string(release.Size));
    fill("{plus_one}", std::to_string(release.Size + 1));
    fill("{minus_one}", std::to_string(release.Size - 1));
    fill("{digest}", Sha256Hex(c.served.body));
    if (expected.find("{path}") != std::string::npos) {
      // The temporary name is random: compare around it.
      std::string head = expected.substr(0, expected.find("{path}"));
      std::string tail = expected.substr(expected.find("{path}") + 6);
      EXPECT_TRUE(got.error().Message().starts_with(head + (dir.path() / ".veskapp-update-").string()))
          << got.error().Message();
      EXPECT_TRUE(got.error().Message().ends_with(tail)) << got.error().Message();
    } else {
      EXPECT_EQ(got.error().Message(), expected);
    }
    EXPECT_TRUE(dir.Leftovers().empty());
  }
}

// The download and the "-version" run end when the request they serve
// ends, and leave no file behind.
TEST(UpdateDownload, StopsWhenItsStopFiresAndLeavesNothingBehind) {
  const std::string program = "#!/bin/sh\necho v1.0.1\n";
  const std::string sleeper = "#!/bin/sh\nexec sleep 30\n";
  struct Case {
    std::string why;
    std::string body;
    testing::StubAnswer answer;
    bool stop_when_running;  // else when the download has begun
  };
  const std::vector<Case> cases = {
      {"a download that stalls", program, {.body = program, .stall_after = 5}, false},
      {"a program whose version run never ends", sleeper, {.body = sleeper}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    UpdateServer server;
    TempDir dir;
    server.stub.Script("GET", "/updates/veskapp", {c.answer});
    auto updater = server.Make("1.0.0", (dir.path() / "veskapp").string());
    std::stop_source stop;
    std::thread stopper([&] {
      while (server.RequestsFor("/updates/veskapp") == 0) std::this_thread::sleep_for(5ms);
      if (c.stop_when_running) {
        // The download is whole once the staged file is executable.
        for (int i = 0; i < 2000; ++i) {
          bool ready = false;
          for (const auto& e : fs::directory_iterator(dir.path())) {
            ready = ready || (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
          }
          if (ready) break;
          std::this_thread::sleep_for(5ms);
        }
      }
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto got = updater->Download(ReleaseOf(server, c.body), stop.get_token());
    stopper.join();
    ASSERT_FALSE(got) << got->path;
    EXPECT_TRUE(got.error().Is(common::ErrCanceled)) << got.error().Message();
    EXPECT_TRUE(dir.Leftovers().empty());
  }
}

TEST(UpdateDownload, RefusesAFolderTheUserCannotWrite) {
  UpdateServer server;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  fs::path folder = dir.path() / "program";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0555));
  auto updater = server.Make("1.0.0", (folder / "veskapp").string());
  const Release release = ReleaseOf(server, "x");

  // A child that is not root tries it, so that the case holds when the
  // tests run as root as well.
  auto line = testing::TextFromUnprivilegedChild([&] {
    auto got = updater->Download(release);
    return got ? std::string("staged")
               : std::string(got.error().Is(ErrFolderNotWritable) ? "cause|" : "other|") + got.error().Message();
  });
  ASSERT_TRUE(line) << "the child could not drop to an unprivileged user";
  EXPECT_EQ(*line, "cause|the folder holding veskapp cannot be written by this user (" + folder.string() + ")");
  EXPECT_TRUE(server.stub.Requests().empty());
}

TEST(UpdateDownload, NamesAFolderThatIsNotThere) {
  UpdateServer server;
  TempDir dir;
  auto updater = server.Make("1.0.0", (dir.path() / "missing" / "veskapp").string());
  auto got = updater->Download(ReleaseOf(server, "x"));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(ErrFolderNotWritable));
  const std::string prefix = "prepare the download in " + (dir.path() / "missing").string() + ": open ";
  EXPECT_TRUE(got.error().Message().starts_with(prefix)) << got.error().Message();
  EXPECT_TRUE(got.error().Message().ends_with(": No such file or directory")) << got.error().Message();
}
#endif  // _WIN32

}  // namespace
}  // namespace vesk::update
