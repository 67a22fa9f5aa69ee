/*
 * Runs the update client against local panel servers, through the version query, the download, the
 * verification and the start of the installer. The fixture gives a test its own TLS panel, signing
 * key and installer bytes; a test then sets the panel's reply, adjusts a Checker or a Release,
 * makes the call, and looks at the result, the files left and the requests the panel recorded.
 * Most failures are tables of cases compared with the full error text, so a message reworded in
 * the client has to be reworded here too.
 */
#include "update/checker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "panelserver/panel_server.h"
#include "panelserver/release_key.h"
#include "tests/support/loopback.h"
#include "tests/support/memory.h"
#include "tests/support/scratch.h"
#include "update/internal.h"
#include "update/release_key_for_test.h"

namespace talvo::update {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testserver::PanelServer;
using testserver::Reply;
using namespace std::chrono_literals;

// The stream is closed when it goes out of scope, so the data is on its way to the file before the
// caller opens it. Binary mode keeps installer bytes as they are on platforms that translate line
// ends.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

bool startsWith(const base::Error& e, std::string_view prefix) { return e.text().starts_with(prefix); }

// A TLS panel with a certificate made now, a signing key the client trusts,
// and the stand-in installer as the release's installer.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp ends it and keeps the test body from running, so the tests may use
    // panel_ and key_ without checking them.
    auto p = PanelServer::Start({.tls = true});
    ASSERT_TRUE(p) << p.error().text();
    panel_ = std::move(*p);
    auto k = testserver::ReleaseKey::Generate();
    ASSERT_TRUE(k) << k.error().text();
    key_ = std::move(*k);
    // The trusted key lives outside the fixture and outlasts a test. Setting it here each time
    // undoes what a test such as VerificarWithABrokenBuiltInKey leaves behind.
    testing::SetReleaseKeyText(key_->PublicBase64());
    installer_ = readFile(TALVO_FAKE_INSTALLER);
    ASSERT_GT(installer_.size(), 1000u);
  }

  // Running version 1.0.14 sits just below the 1.0.15 that release() makes by default, so Check
  // finds an update unless a test changes one of them. Verification stays on, with the panel's own
  // certificate as the trust anchor; clearing ca_pem is enough to make the panel untrusted.
  Checker checker(std::string panel_url = "") const {
    Checker c = NewChecker(panel_url.empty() ? panel_->URL() : panel_url, "dev-1", "tok-1", "1.0.14", false);
    c.HTTP.ca_pem = panel_->cert().cert_pem;
    return c;
  }

  // A correctly signed release of the stand-in installer.
  Release release(std::string version = "1.0.15") const {
    // The signature is made for this version and these bytes, so a test that changes the version
    // or the digest afterwards holds a release that no longer verifies. Size, platform and
    // download_url can change without touching it. With download_url left empty, Descargar uses
    // the panel's own endpoint.
    return Release{.version = version,
                   .platform = "windows",
                   .sha256 = testserver::Sha256Hex(installer_),
                   .signature = key_->SignRelease(version, installer_),
                   .size = static_cast<int64_t>(installer_.size())};
  }

  static base::json::Value json(const Release& r) {
    return base::json::Value{{"version", r.version},     {"platform", r.platform},  {"mandatory", r.mandatory},
                             {"changelog", r.changelog}, {"sha256", r.sha256},      {"signature", r.signature},
                             {"size", r.size},           {"download_url", r.download_url}};
  }

  Reply installerReply() const { return Reply{.body = installer_, .content_type = "application/octet-stream"}; }

  std::unique_ptr<PanelServer> panel_;
  std::optional<testserver::ReleaseKey> key_;
  std::string installer_;
};

TEST(NewChecker, FillsTheRecord) {
  // Several slashes at the end, since all of them have to go and not just the last one.
  Checker c = NewChecker("https://panel.example///", "id", "tok", "1.0.14", true);
  EXPECT_EQ(c.PanelURL, "https://panel.example");
  EXPECT_EQ(c.DeviceID, "id");
  EXPECT_EQ(c.Token, "tok");
  EXPECT_EQ(c.Actual, "1.0.14");
  EXPECT_EQ(c.Platform, "windows");
  EXPECT_TRUE(c.HTTP.insecure);
  EXPECT_EQ(c.HTTP.query_timeout, 10s);
  EXPECT_EQ(c.max_installer, int64_t{1} << 30);
  EXPECT_FALSE(NewChecker("https://p", "id", "tok", "1.0.14", false).HTTP.insecure);
}

TEST(QueryEscape, EscapesLikeAFormValue) {
  EXPECT_EQ(internal::QueryEscape("windows"), "windows");
  // Covers each branch in one string: the space becomes "+", the reserved characters and "%"
  // itself become escapes, and the marks ~ . _ - pass through unchanged.
  EXPECT_EQ(internal::QueryEscape("a b/c?d&e=f%~._-"), "a+b%2Fc%3Fd%26e%3Df%25~._-");
  EXPECT_EQ(internal::QueryEscape("ñ"), "%C3%B1");
}

TEST(SameOrigin, SchemeHostAndPort) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // The second row matches through two steps, lower-casing the host and filling in port 443. In
  // the row with "@", p.example is user information and the host is evil.example. The last row has
  // no origin at all, which counts as a mismatch and not as an error.
  const Case kCases[] = {
      {"https://p.example", "https://p.example/api/version/download?x=1", true},
      {"https://p.example", "https://P.EXAMPLE:443/x", true},
      {"http://p.example", "http://p.example:80/x", true},
      {"https://p.example", "http://p.example/x", false},
      {"https://p.example", "https://p.example:8443/x", false},
      {"https://p.example", "https://cdn.example/x", false},
      {"https://p.example", "https://p.example.evil/x", false},
      {"https://p.example", "https://p.example@evil.example/x", false},
      {"https://p.example", "not a url", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(internal::SameOrigin(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST_F(ReleaseTest, CheckFindsANewerRelease) {
  Release rel = release();
  rel.changelog = "Arreglos";
  rel.mandatory = true;
  panel_->SetVersion(Reply::JSON(200, json(rel)));
  // The URL is tried with and without trailing slashes. The exact target expected below shows that
  // neither form puts a double slash in the request.
  for (std::string url : {panel_->URL(), panel_->URL() + "///"}) {
    // A default stop_token has no stop state and can never ask for a stop, so only the query's own
    // time limit ends this call.
    auto got = checker(url).Check({});
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->version, "1.0.15");
    EXPECT_EQ((*got)->changelog, "Arreglos");
    EXPECT_TRUE((*got)->mandatory);
    EXPECT_EQ((*got)->size, rel.size);
  }
  auto reqs = panel_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/version?platform=windows");
    EXPECT_EQ(r.Header("X-Device-Id"), "dev-1");
    EXPECT_EQ(r.Header("X-Device-Token"), "tok-1");
  }
}

// Proxies named by the environment are never used.
TEST_F(ReleaseTest, NoProxy) {
  std::string dead = base::Sprintf("http://127.0.0.1:%d", testsupport::FreeLoopbackPort());
  testsupport::ScopedEnv a("https_proxy", dead), b("HTTPS_PROXY", dead), c("http_proxy", dead),
      d("ALL_PROXY", dead), e("all_proxy", dead), f("NO_PROXY", std::nullopt), g("no_proxy", std::nullopt);
  panel_->SetVersion(Reply::JSON(200, json(release())));
  panel_->SetDownload(installerReply());
  auto got = checker().Check({});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  testsupport::TempDir tmp;
  // The query and the download are both made under the same environment, since each sets up its
  // own request.
  auto path = checker().Descargar({}, **got, tmp.str(), nullptr);
  ASSERT_TRUE(path) << path.error().text();
}

TEST_F(ReleaseTest, CheckWithoutANewerRelease) {
  struct Case {
    const char* name;
    Reply reply;
    std::string actual;
  };
  // The 404 row returns before anything is decoded; the others decode a release and then fail the
  // comparison with Actual. 1.0.9 against 1.0.14 needs the parts compared as numbers, as text
  // order would put 9 above 14. The last row offers a very high version to show that "dev" is not
  // updated by any number.
  const Case kCases[] = {
      {"404", Reply{.status = 404}, "1.0.14"},
      {"same version", Reply::JSON(200, json(release("1.0.14"))), "1.0.14"},
      {"older version", Reply::JSON(200, json(release("1.0.9"))), "1.0.14"},
      {"not a version", Reply::JSON(200, json(release("1.0.15-beta"))), "1.0.14"},
      {"development build", Reply::JSON(200, json(release("9.0.0"))), "dev"},
  };
  for (const auto& c : kCases) {
    panel_->SetVersion(c.reply);
    Checker ch = checker();
    ch.Actual = c.actual;
    auto got = ch.Check({});
    // Having no newer release is a success with an empty optional, so the result itself must be
    // good before its content is looked at.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_FALSE(got->has_value()) << c.name;
  }
}

TEST_F(ReleaseTest, CheckFailures) {
  // Started only to obtain an address and then destroyed, which leaves a URL at which connections
  // are refused. The URL has to be copied before the reset.
  auto stopped = PanelServer::Start({.tls = true, .cert = panel_->cert()});
  ASSERT_TRUE(stopped);
  std::string refused_url = (*stopped)->URL();
  stopped->reset();
  // This certificate names a host other than the one in the server's URL. The case that uses it
  // also trusts the certificate, so the name is the only thing left to object to.
  auto wrong_name = testserver::MakeTestCert({"other.invalid"}, {});
  ASSERT_TRUE(wrong_name);
  auto misnamed = PanelServer::Start({.tls = true, .cert = *wrong_name});
  ASSERT_TRUE(misnamed);
  (*misnamed)->SetVersion(Reply{.status = 404});

  struct Case {
    const char* name;
    Reply reply;
    // Applied to a fresh Checker just before the call; null where the reply alone causes the
    // failure.
    std::function<void(Checker&)> change;
    std::string want;  // the text, or its beginning when it ends in "…"
    bool sent;         // a request reached the panel
  };
  const std::string no_config = "update: falta configuración de panel/dispositivo";
  // What decides between the two prefixes is whether a 200 answer had begun. "slow head" waits
  // 1000 ms against a limit of 300 ms and gets no status, so the panel counts as unavailable.
  // "slow body" sends 2002 bytes in pieces of 100 with pauses of 50 ms, about a second in all, so
  // the same limit strikes inside the body and the answer counts as unreadable. The redirect loop
  // never reaches a 200 and ends as unavailable.
  const Case kCases[] = {
      {"no panel", Reply{.status = 404}, [](Checker& c) { c.PanelURL = ""; }, no_config, false},
      {"no device", Reply{.status = 404}, [](Checker& c) { c.DeviceID = ""; }, no_config, false},
      {"no token", Reply{.status = 404}, [](Checker& c) { c.Token = ""; }, no_config, false},
      {"401", Reply{.status = 401}, nullptr, "update: credenciales de dispositivo rechazadas por el panel", true},
      {"500", Reply{.status = 500, .body = "boom"}, nullptr, "update: el panel respondió 500", true},
      {"403", Reply{.status = 403}, nullptr, "update: el panel respondió 403", true},
      {"redirect without target", Reply{.status = 302}, nullptr, "update: el panel respondió 302", true},
      {"unreadable", Reply{.body = "{\"version\":"}, nullptr, "update: respuesta ilegible: json: …", true},
      {"wrong kind", Reply{.body = R"({"version":"1.0.15","size":"big"})"}, nullptr,
       "update: respuesta ilegible: json: el campo \"size\" no es un número entero", true},
      {"empty body", Reply{.body = ""}, nullptr, "update: respuesta ilegible: unexpected end of JSON input", true},
      {"silent panel", Reply{.silent = true}, [](Checker& c) { c.HTTP.query_timeout = 300ms; },
       "update: panel no disponible: …", true},
      {"slow head", Reply{.delay = 1000ms}, [](Checker& c) { c.HTTP.query_timeout = 300ms; },
       "update: panel no disponible: …", true},
      {"slow body", Reply{.body = std::string(2000, ' ') + "{}", .chunk_size = 100, .chunk_pause = 50ms},
       [](Checker& c) { c.HTTP.query_timeout = 300ms; }, "update: respuesta ilegible: …", true},
      {"body cut off", Reply{.body = "{\"version\":\"1.0.15\"}", .cut_after = 5}, nullptr,
       "update: respuesta ilegible: …", true},
      {"redirect loop", Reply{.status = 302, .headers = {{"Location", "/api/version?platform=windows"}}}, nullptr,
       "update: panel no disponible: stopped after 10 redirects", true},
      {"refused", Reply{}, [&](Checker& c) { c.PanelURL = refused_url; }, "update: panel no disponible: …", false},
      {"untrusted certificate", Reply{.status = 404}, [](Checker& c) { c.HTTP.ca_pem.clear(); },
       "update: panel no disponible: …", false},
      {"certificate for another name", Reply{},
       [&](Checker& c) {
         // Both the address and the trust anchor are exchanged; with the fixture's certificate the
         // case would fail for lack of trust and say nothing about the name.
         c.PanelURL = (*misnamed)->URL();
         c.HTTP.ca_pem = wrong_name->cert_pem;
       },
       "update: panel no disponible: …", false},
      {"malformed URL", Reply{}, [](Checker& c) { c.PanelURL = "https://[::1"; }, "parse …", false},
      {"line break in the token", Reply{}, [](Checker& c) { c.Token = "tok\r\nX-Evil: 1"; },
       "update: panel no disponible: invalid header field value for \"X-Device-Token\"", false},
  };
  for (const auto& c : kCases) {
    panel_->SetVersion(c.reply);
    // The panel records requests over the whole table, so each case compares with the count taken
    // just before its own call.
    size_t before = panel_->Requests().size();
    Checker ch = checker();
    if (c.change) c.change(ch);
    auto start = std::chrono::steady_clock::now();
    auto got = ch.Check({});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.name;
    // The ending is cut by the mark's size in bytes, because "…" takes three bytes in UTF-8. These
    // cases end in text from a library or the system, which may differ between machines.
    if (c.want.ends_with("…"))
      EXPECT_TRUE(startsWith(got.error(), c.want.substr(0, c.want.size() - std::string("…").size())))
          << c.name << ": " << got.error().text();
    else
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    // Only panel_ is counted. For the cases that point at another server, false says that the
    // fixture's panel was not contacted.
    EXPECT_EQ(panel_->Requests().size() > before, c.sent) << c.name;
    // Well under the default query limit of 10 s, so a case that fails only by waiting for that
    // limit is caught.
    EXPECT_LT(took, 3s) << c.name;
  }
}

// A panel whose answer never ends: the query stops at its size limit at once,
// long before its time-out, and holds little memory meanwhile.
TEST_F(ReleaseTest, CheckStopsAnEndlessAnswer) {
  // Spaces are valid at the start of JSON, so nothing in the content ends the reading early. The
  // limit of 1 MiB equals sixteen of these 64 KiB blocks.
  panel_->SetVersion(Reply{.body = std::string(64 * 1024, ' '), .endless = true});
  // Starts as a success, so that the assertion below fails if the measured function never assigns
  // a result.
  base::Result<std::optional<Release>> got = std::optional<Release>();
  auto start = std::chrono::steady_clock::now();
  auto growth = testsupport::PeakGrowth([&] { got = checker().Check({}); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            base::Sprintf("update: respuesta ilegible: respuesta de más de %d bytes", kMaxVersionReply));
  EXPECT_LT(took, 3s);
  // The measurement is optional, and the memory check is skipped where there is none. The bound of
  // 64 MiB lies far above the 1 MiB of text kept, leaving room for the server, which shares the
  // measurement if it runs in this process.
  if (growth) {
    std::printf("peak memory above rest during an endless version answer: %.1f MB\n", *growth / 1048576.0);
    EXPECT_LT(*growth, int64_t{64} << 20);
  }
}

TEST_F(ReleaseTest, InsecureAcceptsACertificateForAnotherName) {
  auto wrong_name = testserver::MakeTestCert({"other.invalid"}, {});
  ASSERT_TRUE(wrong_name);
  auto misnamed = PanelServer::Start({.tls = true, .cert = *wrong_name});
  ASSERT_TRUE(misnamed);
  (*misnamed)->SetVersion(Reply::JSON(200, json(release())));
  // Built directly and not by checker(), which would pass insecure as false and add a trust
  // anchor. Here the certificate is neither trusted nor made for this host, and the query still
  // has to succeed.
  Checker c = NewChecker((*misnamed)->URL(), "dev-1", "tok-1", "1.0.14", true);
  auto got = c.Check({});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->version, "1.0.15");
}

TEST_F(ReleaseTest, CheckEndsWithItsContext) {
  panel_->SetVersion(Reply{.silent = true});
  std::stop_source ctx;
  std::jthread stopper([&] {
    // Waits for the request to arrive before stopping, so the stop meets a query already waiting
    // for its answer. A stop before the call would test only the early exit.
    panel_->WaitUntil([&] { return !panel_->Requests().empty(); });
    std::this_thread::sleep_for(100ms);
    ctx.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = checker().Check(ctx.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "update: panel no disponible: context canceled");
  // The query limit is 10 s here, so ending within 2 s shows that the stop ended the call and not
  // the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A redirect to another origin never carries the device headers.
TEST_F(ReleaseTest, RedirectsKeepTheDeviceHeadersAtHome) {
  // Shares the fixture's certificate so that the client trusts both servers. As both run on this
  // host, the port is what makes the second one another origin.
  auto other = PanelServer::Start({.tls = true, .cert = panel_->cert()});
  ASSERT_TRUE(other);
  (*other)->SetVersion(Reply::JSON(200, json(release())));
  panel_->SetVersion(Reply{.status = 302, .headers = {{"Location", (*other)->URL() + "/api/version?platform=windows"}}});
  auto got = checker().Check({});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  auto away = (*other)->Requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_FALSE(away[0].Has("X-Device-Id"));
  EXPECT_FALSE(away[0].Has("X-Device-Token"));
  // The counterpart of the checks above: the first hop did carry the token, so its absence at the
  // second comes from the redirect and not from headers that were never set.
  EXPECT_EQ(panel_->Requests().at(0).Header("X-Device-Token"), "tok-1");
}

// Records the progress calls of one download. The function from fn() holds a pointer to this
// object, so the object must outlive the download and stay where it is.
struct Progress {
  std::vector<std::pair<int64_t, int64_t>> calls;
  ProgressFunc fn() {
    return [this](int64_t done, int64_t total) { calls.emplace_back(done, total); };
  }
  // Asks for strict growth, so a repeated count fails too. With no call or a single one it is
  // true, which is why the test also checks the number of calls.
  bool monotonic() const {
    for (size_t i = 1; i < calls.size(); ++i)
      if (calls[i].first <= calls[i - 1].first) return false;
    return true;
  }
};

TEST_F(ReleaseTest, DescargarStreamsTheInstallerWithProgress) {
  testsupport::TempDir tmp;
  // Neither level exists yet, so the download has to create the parent before the folder itself.
  std::string dest = (tmp.path() / "Talvo" / "updates").string();
  panel_->SetDownload(Reply{.body = installer_, .content_type = "application/octet-stream", .chunk_size = 16 * 1024});
  Release rel = release();
  // Changed after signing, which does no harm here because Descargar does not verify. The space
  // and the slash show that the platform is escaped in the query: "win+dows%2Fx".
  rel.platform = "win dows/x";
  Progress prog;
  auto path = checker(panel_->URL() + "/").Descargar({}, rel, dest, prog.fn());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, dest + "/Talvo-Setup-1.0.15.exe");
  EXPECT_EQ(readFile(*path), installer_);
  EXPECT_FALSE(fs::exists(*path + ".part"));
  // Folders are made with mode 0755 less the umask, so others have no write permission whatever
  // the umask is.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::others_write, fs::perms::none);
  ASSERT_GE(prog.calls.size(), 2u);
  EXPECT_TRUE(prog.monotonic());
  // The last call reports the full size as both values, so a progress bar driven by it ends
  // exactly at its total.
  EXPECT_EQ(prog.calls.back(), std::make_pair(rel.size, rel.size));
  auto reqs = panel_->RequestsTo("/api/version/download");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "platform=win+dows%2Fx");
  EXPECT_EQ(reqs[0].Header("X-Device-Id"), "dev-1");
  EXPECT_EQ(reqs[0].Header("X-Device-Token"), "tok-1");

  // A second download replaces the first file.
  panel_->SetDownload(Reply{.body = "new"});
  // The size has to follow the new body. Three bytes against a size of three also shows that a
  // body exactly as long as announced is accepted.
  rel.size = 3;
  auto again = checker().Descargar({}, rel, dest, nullptr);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(readFile(*again), "new");
}

TEST_F(ReleaseTest, ProgressTotalWithoutASize) {
  struct Case {
    const char* name;
    bool send_length;
    int64_t want_total;
  };
  // With rel.size at 0 the total comes from the answer's length: 5000 when it is sent, -1 when it
  // is not. In both rows all 5000 bytes arrive, so an unknown total does not stop the download.
  const Case kCases[] = {{"length sent", true, 5000}, {"no length", false, -1}};
  for (const auto& c : kCases) {
    testsupport::TempDir tmp;
    panel_->SetDownload(Reply{.body = std::string(5000, 'z'), .send_length = c.send_length, .chunk_size = 1000});
    Release rel = release();
    rel.size = 0;
    Progress prog;
    auto path = checker().Descargar({}, rel, tmp.str(), prog.fn());
    ASSERT_TRUE(path) << c.name << ": " << path.error().text();
    ASSERT_FALSE(prog.calls.empty()) << c.name;
    EXPECT_EQ(prog.calls.back(), std::make_pair(int64_t{5000}, c.want_total)) << c.name;
  }
}

TEST_F(ReleaseTest, DeviceHeadersOnlyToThePanelsOrigin) {
  // Uses the same certificate as the panel, so that the requests elsewhere succeed and the missing
  // headers are the only difference to be seen.
  auto other = PanelServer::Start({.tls = true, .cert = panel_->cert()});
  ASSERT_TRUE(other);
  (*other)->SetDownload(installerReply());
  panel_->SetDownload(installerReply());
  struct Case {
    const char* name;
    std::string download_url;
    PanelServer* server;
    bool headers;
  };
  // The server column names where the installer is finally fetched, not where the first request
  // goes: the redirect row starts at the panel and is checked at the other server.
  const Case kCases[] = {
      {"default endpoint", "", panel_.get(), true},
      {"URL on the panel", panel_->URL() + "/api/version/download?platform=windows", panel_.get(), true},
      {"URL elsewhere", (*other)->URL() + "/api/version/download?f=1", other->get(), false},
      {"redirect elsewhere", panel_->URL() + "/api/version/download?hop=1", other->get(), false},
  };
  for (const auto& c : kCases) {
    // Replaces the panel's installer reply with a redirect for the rest of the loop, so this case
    // has to stay last; the earlier rows need the panel to serve the installer itself.
    if (std::string(c.name) == "redirect elsewhere")
      panel_->SetDownload(Reply{.status = 307, .headers = {{"Location", (*other)->URL() + "/api/version/download"}}});
    testsupport::TempDir tmp;
    Release rel = release();
    rel.download_url = c.download_url;
    // Two rows end at each server, so a fixed expected count would be wrong for the second of
    // them.
    size_t before = c.server->RequestsTo("/api/version/download").size();
    auto path = checker().Descargar({}, rel, tmp.str(), nullptr);
    ASSERT_TRUE(path) << c.name << ": " << path.error().text();
    EXPECT_EQ(readFile(*path), installer_) << c.name;
    auto reqs = c.server->RequestsTo("/api/version/download");
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    EXPECT_EQ(reqs.back().Has("X-Device-Id"), c.headers) << c.name;
    EXPECT_EQ(reqs.back().Has("X-Device-Token"), c.headers) << c.name;
  }
}

TEST_F(ReleaseTest, DescargarFailuresLeaveNoFile) {
  auto stopped = PanelServer::Start({.tls = true, .cert = panel_->cert()});
  ASSERT_TRUE(stopped);
  std::string refused_url = (*stopped)->URL();
  stopped->reset();

  struct Case {
    const char* name;
    Reply reply;
    // Runs before the download and may prepare the destination on disk, or change the release or
    // the Checker. The destination does not exist at that moment.
    std::function<void(const fs::path& dest, Release&, Checker&)> change;
    std::string want;  // the text, or its beginning when it ends in "…"; "@" stands for the folder
    bool sent;
  };
  const std::string part = "/Talvo-Setup-1.0.15.exe.part";
  // The sent column shows how far each call gets. A bad version, a folder that cannot be made or a
  // malformed URL fails before any request. A partial file that cannot be made fails after one,
  // because the file is opened only when a 200 arrives.
  const Case kCases[] = {
      {"500", Reply{.status = 500}, nullptr, "update: el panel respondió 500 al descargar", true},
      {"404", Reply{.status = 404}, nullptr, "update: el panel respondió 404 al descargar", true},
      {"cut off", Reply{.body = installer_, .chunk_size = 4096, .cut_after = 10000}, nullptr,
       "update: descarga interrumpida: …", true},
      {"cut off before the body", Reply{.body = installer_, .cut_after = 0}, nullptr,
       "update: descarga interrumpida: …", true},
      {"refused", Reply{}, [&](const fs::path&, Release&, Checker& c) { c.PanelURL = refused_url; },
       "update: descarga fallida: …", false},
      {"untrusted certificate", Reply{}, [](const fs::path&, Release&, Checker& c) { c.HTTP.ca_pem.clear(); },
       "update: descarga fallida: …", false},
      {"malformed URL", Reply{}, [](const fs::path&, Release& r, Checker&) { r.download_url = "https://[::1"; },
       "parse …", false},
      {"not HTTP", Reply{}, [](const fs::path&, Release& r, Checker&) { r.download_url = "file:///etc/hostname"; },
       "update: descarga fallida: …", false},
      {"folder is a file", installerReply(),
       [](const fs::path& dest, Release&, Checker&) {
         // mkdir on this path reports EEXIST, which makeDirs lets pass; its final test then finds
         // no folder and turns that into the error.
         fs::create_directories(dest.parent_path());
         writeFile(dest, "x");
       },
       "update: creando @: …", false},
      {"partial file cannot be made", installerReply(),
       [&](const fs::path& dest, Release&, Checker&) { fs::create_directories(dest.string() + part); },
       "update: creando @" + part + ": …", true},
      {"disk full while writing", installerReply(),
       [&](const fs::path& dest, Release&, Checker&) {
         // Opening the link succeeds and writing to /dev/full fails with ENOSPC. The installer is
         // larger than what stdio holds back, so the failure shows in fwrite during the download.
         // The link itself has to be gone afterwards.
         fs::create_directories(dest);
         fs::create_symlink("/dev/full", dest.string() + part);
       },
       "update: descarga interrumpida: write @" + part + ": No space left on device", true},
      {"disk full on closing", Reply{.body = "small"},
       [&](const fs::path& dest, Release&, Checker&) {
         // The same device with a body of five bytes: they stay in the stdio buffer, every fwrite
         // succeeds, and the error appears first in fclose. Together with the case above this
         // covers both places where a full disk is noticed.
         fs::create_directories(dest);
         fs::create_symlink("/dev/full", dest.string() + part);
       },
       "update: guardando descarga: No space left on device", true},
      {"final name taken by a folder", installerReply(),
       [](const fs::path& dest, Release&, Checker&) {
         // A file cannot be renamed over a folder that holds something, so the whole download
         // succeeds and only the last step fails. The partial file still has to be removed.
         fs::create_directories(dest / "Talvo-Setup-1.0.15.exe" / "x");
       },
       "update: renombrando descarga: …", true},
      {"longer than the release says", installerReply(), [](const fs::path&, Release& r, Checker&) { r.size = 5000; },
       "update: descarga interrumpida: el instalador supera los 5000 bytes anunciados", true},
      {"version with a slash", installerReply(),
       [](const fs::path&, Release& r, Checker&) { r.version = "1.0.15/../../x"; },
       "update: versión inválida \"1.0.15/../../x\"", false},
      {"version with dots", installerReply(), [](const fs::path&, Release& r, Checker&) { r.version = ".."; },
       "update: versión inválida \"..\"", false},
      {"version with a backslash", installerReply(),
       [](const fs::path&, Release& r, Checker&) { r.version = "1.0.15\\..\\x"; },
       "update: versión inválida \"1.0.15\\\\..\\\\x\"", false},
  };
  for (const auto& c : kCases) {
    testsupport::TempDir tmp;
    fs::path dest = tmp.path() / "updates";
    panel_->SetDownload(c.reply);
    Release rel = release();
    Checker ch = checker();
    if (c.change) c.change(dest, rel, ch);
    // Taken after the change has run, directly before the call, so the comparison below covers
    // this download alone.
    size_t before = panel_->Requests().size();
    auto got = ch.Descargar({}, rel, dest.string(), nullptr);
    ASSERT_FALSE(got) << c.name;
    std::string want = c.want;
    // The temporary folder differs for each case, so its path is filled in here. Only the first
    // "@" is replaced, which is enough as no text holds two.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, dest.string());
    if (want.ends_with("…"))
      EXPECT_TRUE(startsWith(got.error(), want.substr(0, want.size() - std::string("…").size())))
          << c.name << ": " << got.error().text();
    else
      EXPECT_EQ(got.error().text(), want) << c.name;
    EXPECT_EQ(panel_->Requests().size() > before, c.sent) << c.name;
    // Nothing is left but what the case put there itself.
    auto part_status = fs::symlink_status(dest.string() + part);
    // symlink_status looks at the link and not at its target, so a leftover link to /dev/full is
    // noticed. A folder is allowed, because the case about the partial file puts one there itself.
    EXPECT_FALSE(fs::is_regular_file(part_status) || fs::is_symlink(part_status)) << c.name;
    EXPECT_FALSE(fs::is_regular_file(dest / "Talvo-Setup-1.0.15.exe")) << c.name;
    // Searches the whole temporary folder and not just the destination, so that a file written
    // beside it, as a version with a slash or dots might cause, is found too.
    for (auto& e : fs::recursive_directory_iterator(tmp.path()))
      EXPECT_FALSE(e.is_regular_file() && e.path().filename().string().starts_with("Talvo-Setup"))
          << c.name << ": " << e.path();
  }
}

// A body that goes on past the release's size is cut there: the progress
// never passes its total and no partial file stays.
TEST_F(ReleaseTest, DescargarStopsAtTheReleasesSize) {
  testsupport::TempDir tmp;
  // The first 4096 bytes fit within the size of 5000 and leave room for 904; the endless body must
  // run into the bound soon after. A chunk that would cross it is refused whole, so the last
  // progress value may lie below 5000.
  panel_->SetDownload(Reply{.body = std::string(4096, 'x'), .endless = true});
  Release rel = release();
  rel.size = 5000;
  Progress prog;
  auto start = std::chrono::steady_clock::now();
  auto got = checker().Descargar({}, rel, tmp.str(), prog.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "update: descarga interrumpida: el instalador supera los 5000 bytes anunciados");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(prog.calls.empty());
  for (const auto& [done, total] : prog.calls) {
    EXPECT_EQ(total, 5000);
    EXPECT_LE(done, total);
  }
  // The folder existed before the call, so emptiness means that both the partial and the final
  // name are gone.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// Neither the release's size nor the answer's length is signed: however large
// they say the installer is, the download stops at the cap and keeps nothing.
TEST_F(ReleaseTest, DescargarNeverWritesPastTheCap) {
  // A cap of 262144 bytes set on the Checker keeps the test quick; the logic is the same as with
  // the default of 1 GiB.
  constexpr int64_t kCap = 256 * 1024;
  struct Case {
    const char* name;
    Reply reply;
    int64_t size;
    int64_t want_total;
  };
  // Each total is above the cap or unknown, so none of them may become the limit. A size of 267144
  // is still reported to the progress callback while the error names the cap of 262144. INT64_MAX
  // also tests that comparing the chunk with the remaining room does not overflow.
  const Case kCases[] = {
      {"size of INT64_MAX, endless body", Reply{.body = std::string(4096, 'x'), .endless = true}, INT64_MAX, INT64_MAX},
      {"size above the cap", Reply{.body = std::string(kCap + 5000, 'x')}, kCap + 5000, kCap + 5000},
      {"no size, length above the cap", Reply{.body = std::string(kCap + 5000, 'x')}, 0, kCap + 5000},
      {"no size, endless body", Reply{.body = std::string(4096, 'x'), .endless = true}, 0, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    panel_->SetDownload(c.reply);
    Release rel = release();
    rel.size = c.size;
    Checker ch = checker();
    ch.max_installer = kCap;
    Progress prog;
    // Stops a download that went past the cap, so that the case fails
    // instead of filling the disk.
    std::stop_source ctx;
    // Holds its own copy of the recording function and stops the download only past twice the cap,
    // 524288 bytes. A correct run never reaches that, so the expected error is not disturbed by a
    // cancellation.
    auto record = [&, fn = prog.fn()](int64_t done, int64_t total) {
      fn(done, total);
      if (done > 2 * kCap) ctx.request_stop();
    };
    auto start = std::chrono::steady_clock::now();
    auto got = ch.Descargar(ctx.get_token(), rel, tmp.str(), record);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              base::Sprintf("update: descarga interrumpida: el instalador supera el máximo de %d bytes", kCap));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_FALSE(prog.calls.empty());
    EXPECT_LE(prog.calls.back().first, kCap);
    for (const auto& [done, total] : prog.calls) EXPECT_EQ(total, c.want_total);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  // An installer of exactly the cap's size is taken.
  testsupport::TempDir tmp;
  // One byte under or over would not show whether the limit is inclusive; a body of exactly the
  // cap does.
  panel_->SetDownload(Reply{.body = std::string(kCap, 'y')});
  Release rel = release();
  rel.size = kCap;
  Checker ch = checker();
  ch.max_installer = kCap;
  auto got = ch.Descargar({}, rel, tmp.str(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(fs::file_size(*got), static_cast<uintmax_t>(kCap));
}

// A redirect whose body goes on past a small bound ends the download with an
// error at once, whether it names a target or not, long before its context
// would end it.
TEST_F(ReleaseTest, AnEndlessRedirectBodyDoesNotHoldTheDownload) {
  auto other = PanelServer::Start({.tls = true, .cert = panel_->cert()});
  ASSERT_TRUE(other);
  (*other)->SetDownload(installerReply());
  const std::string url = panel_->URL() + "/api/version/download?platform=windows";
  // The 65536 in this text is the bound on a redirect's body, and the error quotes the URL that
  // was asked for. It comes under "descarga fallida" and not "interrumpida" because no file had
  // been opened.
  const std::string want =
      base::Sprintf("update: descarga fallida: Get %q: redirección con un cuerpo de más de 65536 bytes", url);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // Without a target the answer would otherwise be reported as a plain status 302, as in
  // CheckFailures; with an endless body the bound has to act first in both cases.
  const Case kCases[] = {
      {"with a target", {{"Location", (*other)->URL() + "/api/version/download"}}},
      {"without a target", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    panel_->SetDownload(Reply{.status = 302, .body = std::string(4096, 'r'), .headers = c.headers, .endless = true});
    testsupport::TempDir tmp;
    // Ends a download that the redirect would hold, so that the case fails
    // instead of waiting for ever.
    std::stop_source ctx;
    std::jthread stopper([&](std::stop_token t) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate is always false, so the wait ends in one of two ways: after 10 s, or as soon
      // as the thread is asked to stop. Nothing notifies the variable; the stop token wakes it.
      cv.wait_for(lock, t, 10s, [] { return false; });
      // Only a wait that ran its full time cancels the download. When the test asks the thread to
      // stop, the download has already returned.
      if (!t.stop_requested()) ctx.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto got = checker().Descargar(ctx.get_token(), release(), tmp.str(), nullptr);
    auto took = std::chrono::steady_clock::now() - start;
    // Lets the thread leave its wait now; otherwise its destructor would join it only after the 10
    // s had passed.
    stopper.request_stop();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), want);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    // The redirect was not followed while its body was still coming, so the other server saw
    // nothing.
    EXPECT_TRUE((*other)->Requests().empty());
  }
  // A redirect with a short body is followed.
  panel_->SetDownload(Reply{.status = 302,
                            .body = std::string(2000, 'r'),
                            .headers = {{"Location", (*other)->URL() + "/api/version/download"}}});
  testsupport::TempDir tmp;
  auto got = checker().Descargar({}, release(), tmp.str(), nullptr);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(readFile(*got), installer_);
}

// A stalled download waits past the version query's limit and ends with its
// context, leaving no partial file.
TEST_F(ReleaseTest, StalledDownloadEndsWithItsContext) {
  testsupport::TempDir tmp;
  panel_->SetDownload(Reply{.body = installer_, .stall_after = 2000});
  Checker ch = checker();
  // Far shorter than the stall below. If this limit also applied to downloads, the call would end
  // with a time-out after 200 ms instead of the cancellation expected.
  ch.HTTP.query_timeout = 200ms;
  std::stop_source ctx;
  // Atomic because the progress callback stores it on the downloading thread while the stopper
  // reads it.
  std::atomic<int64_t> done{0};
  std::jthread stopper([&] {
    while (done.load() < 2000) std::this_thread::sleep_for(5ms);
    // Three times the query limit, counted from the moment when the 2000 bytes before the stall
    // have been written.
    std::this_thread::sleep_for(600ms);
    // While the download is under way its bytes are under the ".part" name. Checking this here
    // gives the empty folder at the end its meaning: there was a file to remove.
    EXPECT_TRUE(fs::exists(tmp.path() / "Talvo-Setup-1.0.15.exe.part"));
    ctx.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = ch.Descargar(ctx.get_token(), release(), tmp.str(), [&](int64_t d, int64_t) { done = d; });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "update: descarga interrumpida: context canceled");
  // A shorter time would mean that something other than the stop ended the download.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(ReleaseTest, VerificarChecksDigestAndSignature) {
  // A proper key that the client was never told to trust, so its signatures are well formed and
  // fail for that reason alone.
  auto other_key = testserver::ReleaseKey::Generate();
  ASSERT_TRUE(other_key);
  const std::string digest = testserver::Sha256Hex(installer_);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* name;
    std::function<void(Release&)> change;
    std::string want;  // "" verifies
  };
  // The digest is compared without regard to case, but the signed message holds it in lower case:
  // capitals in the release verify with the ordinary signature, while a signature made over the
  // capitals does not. An Ed25519 signature has 64 bytes, so the 63 bytes of the short one decode
  // as base64 and are then rejected as invalid, not as unreadable.
  const Case kCases[] = {
      {"right", nullptr, ""},
      {"digest in capitals", [&](Release& r) { r.sha256 = upper; }, ""},
      {"wrong digest", [](Release& r) { r.sha256 = std::string(64, 'a'); },
       "update: sha256 no coincide para la versión 1.0.15"},
      {"empty digest", [](Release& r) { r.sha256 = ""; }, "update: sha256 no coincide para la versión 1.0.15"},
      {"unreadable signature", [](Release& r) { r.signature = "not base64!"; }, "update: firma ilegible"},
      {"signed by another key", [&](Release& r) { r.signature = other_key->SignRelease("1.0.15", installer_); },
       "update: firma inválida para la versión 1.0.15"},
      {"signed for another version", [&](Release& r) { r.signature = key_->SignRelease("1.0.16", installer_); },
       "update: firma inválida para la versión 1.0.15"},
      {"signed over the capital digest",
       [&](Release& r) {
         r.sha256 = upper;
         r.signature = key_->Sign("1.0.15\n" + upper);
       },
       "update: firma inválida para la versión 1.0.15"},
      {"short signature", [](Release& r) { r.signature = base::Base64Encode(std::string(63, 'x')); },
       "update: firma inválida para la versión 1.0.15"},
      {"empty signature", [](Release& r) { r.signature = ""; }, "update: firma inválida para la versión 1.0.15"},
  };
  for (const auto& c : kCases) {
    // A new folder and file for each case, because a failed verification deletes the file.
    testsupport::TempDir tmp;
    fs::path file = tmp.path() / "Talvo-Setup-1.0.15.exe";
    writeFile(file, installer_);
    Release rel = release();
    if (c.change) c.change(rel);
    auto st = Verificar(file.string(), rel);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      // A file that verifies must stay, since it is what Instalar is given next.
      EXPECT_TRUE(fs::exists(file)) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
      EXPECT_FALSE(fs::exists(file)) << c.name;
    }
  }
}

TEST_F(ReleaseTest, VerificarCannotReadTheFile) {
  testsupport::TempDir tmp;
  std::string missing = (tmp.path() / "missing.exe").string();
  auto st = Verificar(missing, release());
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error(), "update: abriendo " + missing + ": ")) << st.error().text();

  // A folder can be opened but not read on POSIX systems, which reaches the reading error that a
  // missing path cannot. The last check shows that the path is not deleted when it could not be
  // read.
  std::string folder = (tmp.path() / "folder.exe").string();
  fs::create_directories(folder);
  st = Verificar(folder, release());
  ASSERT_FALSE(st);
  EXPECT_TRUE(startsWith(st.error(), "update: leyendo " + folder + ": ")) << st.error().text();
  EXPECT_TRUE(fs::exists(folder));
}

TEST_F(ReleaseTest, VerificarWithABrokenBuiltInKey) {
  // An Ed25519 public key has 32 bytes; 31 and 33 sit on either side of that. The other two texts
  // do not yield a key either, and all four have to give the same message.
  for (std::string bad : {std::string(""), std::string("not base64"), base::Base64Encode(std::string(31, 'k')),
                          base::Base64Encode(std::string(33, 'k'))}) {
    testing::SetReleaseKeyText(bad);
    testsupport::TempDir tmp;
    fs::path file = tmp.path() / "Talvo-Setup-1.0.15.exe";
    writeFile(file, installer_);
    auto st = Verificar(file.string(), release());
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "update: clave pública de release inválida (build corrupta)") << bad;
    // With no usable key nothing can be verified, so the installer is deleted just as if its
    // signature were wrong.
    EXPECT_FALSE(fs::exists(file)) << bad;
  }
  // The decoder gives the exact reason, here the length, while Verificar reports every broken key
  // with one general text.
  auto wrong_length = internal::decodeB64PublicKey(base::Base64Encode(std::string(31, 'k')));
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error().text(), "update: longitud de clave pública inválida");
  // Fixes the layout of the signed text: version, one line feed, digest, and no line feed at the
  // end. Whoever signs releases must build the same bytes, or no signature verifies.
  EXPECT_EQ(internal::signMessage("1.2.3", "ab"), "1.2.3\nab");
}

TEST(Instalar, Failures) {
  testsupport::TempDir tmp;
  // The length is given explicitly, as a plain literal would end at the NUL. Passed on as a C
  // string, the path would be cut to "a" and name a different file, so it has to be refused first.
  auto nul = Instalar(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "invalid argument");

  auto missing = Instalar((tmp.path() / "missing.exe").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), base::Sprintf("update: no se pudo lanzar el instalador (código %d; ¿UAC cancelado?)", ENOENT));

  // This file exists but holds no program, which must give a different code from the missing one:
  // ENOEXEC and not ENOENT.
  fs::path text = tmp.path() / "text.exe";
  writeFile(text, "not a program\n");
  auto cannot_run = Instalar(text.string());
  ASSERT_FALSE(cannot_run);
  EXPECT_EQ(cannot_run.error().text(),
            base::Sprintf("update: no se pudo lanzar el instalador (código %d; ¿UAC cancelado?)", ENOEXEC));
}

// Polls until the file exists and has content. An empty file does not count, because the started
// process may have created its log without having written to it yet. Returns false once the limit
// has passed.
bool waitForFile(const fs::path& p, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(p) && !readFile(p).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The whole road: check, download, verify and start the stand-in installer.
TEST_F(ReleaseTest, AVerifiedReleaseStartsTheInstaller) {
  testsupport::TempDir tmp;
  fs::path log = tmp.path() / "installer.log";
  testsupport::ScopedEnv env("TALVO_FAKE_INSTALLER_LOG", log.string());
  panel_->SetVersion(Reply::JSON(200, json(release())));
  panel_->SetDownload(installerReply());

  Checker ch = checker();
  auto found = ch.Check({});
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  // The release passed on is the one decoded from the panel's answer, not the local one, so the
  // digest and signature must survive the trip through JSON for Verificar to succeed.
  auto path = ch.Descargar({}, **found, (tmp.path() / "updates").string(), nullptr);
  ASSERT_TRUE(path) << path.error().text();
  ASSERT_TRUE(Verificar(*path, **found));
  auto st = Instalar(*path);
  ASSERT_TRUE(st) << st.error().text();
  // Instalar returns without waiting for the installer to finish, so the log may appear only some
  // time later.
  ASSERT_TRUE(waitForFile(log));
  // The log holds the arguments the installer received, which pins down the switches and their
  // order.
  EXPECT_EQ(readFile(log), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n");
  EXPECT_TRUE(fs::exists(*path));
}

TEST_F(ReleaseTest, ATamperedInstallerIsDeletedAndNeverStarted) {
  std::string tampered = installer_;
  // XOR with a value other than zero always changes the byte. The length stays the same, so the
  // download's size limit does not notice and the check is left to Verificar.
  tampered[tampered.size() / 2] ^= 0x5a;
  struct Case {
    const char* name;
    std::string served;
    std::function<void(Release&)> change;
    std::string want;
  };
  // The first row is stopped by the digest. In the second the digest is made to match the changed
  // bytes, so it passes, and the signature, still made for the original installer, has to stop it.
  const Case kCases[] = {
      {"other bytes", tampered, nullptr, "update: sha256 no coincide para la versión 1.0.15"},
      {"digest of the other bytes", tampered,
       [&](Release& r) { r.sha256 = testserver::Sha256Hex(tampered); },
       "update: firma inválida para la versión 1.0.15"},
  };
  for (const auto& c : kCases) {
    testsupport::TempDir tmp;
    fs::path log = tmp.path() / "installer.log";
    testsupport::ScopedEnv env("TALVO_FAKE_INSTALLER_LOG", log.string());
    Release rel = release();
    if (c.change) c.change(rel);
    panel_->SetVersion(Reply::JSON(200, json(rel)));
    panel_->SetDownload(Reply{.body = c.served});
    Checker ch = checker();
    auto found = ch.Check({});
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto path = ch.Descargar({}, **found, tmp.str(), nullptr);
    // The download itself must succeed: Descargar does not look at the digest, and a caller must
    // not start the file on the strength of its result alone.
    ASSERT_TRUE(path) << c.name << ": " << path.error().text();
    auto st = Verificar(*path, **found);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    EXPECT_FALSE(fs::exists(*path)) << c.name;
    EXPECT_FALSE(fs::exists(log)) << c.name;
  }
}

}  // namespace
}  // namespace talvo::update
