// The version query against a panel whose answer never ends. "ours" is
// Checker::Check; "anchor" is the same request whose body is kept whole, as
// the query did before it had a size limit, ended by a 2 s time-out instead
// of the 10 s one. Each reports how far the process's resident memory rose
// above where it was (peak_MB) and how long the query took (seconds).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "panelserver/panel_server.h"
#include "tests/support/memory.h"
#include "update/checker.h"
#include "update/http.h"

namespace talvo::update {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<testserver::PanelServer> endlessPanel() {
  auto p = testserver::PanelServer::Start({});
  if (!p) return nullptr;
  (*p)->SetVersion(testserver::Reply{.body = std::string(64 * 1024, ' '), .endless = true});
  return std::move(*p);
}

void report(benchmark::State& state, std::optional<int64_t> growth, std::chrono::steady_clock::duration took) {
  state.counters["peak_MB"] = growth ? static_cast<double>(*growth) / 1048576.0 : -1;
  state.counters["seconds"] = std::chrono::duration<double>(took).count();
}

void BM_EndlessVersionAnswer_Ours(benchmark::State& state) {
  auto panel = endlessPanel();
  if (!panel) return state.SkipWithError("no panel");
  Checker c = NewChecker(panel->URL(), "dev-1", "tok-1", "1.0.14", false);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto growth = testsupport::PeakGrowth([&] { benchmark::DoNotOptimize(c.Check({})); });
    report(state, growth, std::chrono::steady_clock::now() - start);
  }
}

void BM_EndlessVersionAnswer_Anchor(benchmark::State& state) {
  auto panel = endlessPanel();
  if (!panel) return state.SkipWithError("no panel");
  Checker c = NewChecker(panel->URL(), "dev-1", "tok-1", "1.0.14", false);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto growth = testsupport::PeakGrowth([&] {
      std::string text;
      internal::HttpBody body{.start = [](int s, int64_t) { return s == 200; },
                              .data = [&](std::string_view chunk) -> base::Status {
                                text.append(chunk);
                                return {};
                              }};
      auto got = internal::HttpGet(c.HTTP, c.PanelURL + "/api/version?platform=windows",
                                   [&](HttpRequest& r) { c.setAuthHeaders(r); }, 2000ms, {}, body);
      benchmark::DoNotOptimize(got);
      benchmark::DoNotOptimize(text.data());
    });
    report(state, growth, std::chrono::steady_clock::now() - start);
  }
}

BENCHMARK(BM_EndlessVersionAnswer_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EndlessVersionAnswer_Anchor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo::update
