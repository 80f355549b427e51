// The backend client, the analytics reporters, the browser sign-in and the balance gate, against
// the in-process backend emulator on loopback. Round trips use a new connection each, as the
// client always does. p50 and p99 are reported as counters (microseconds).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "platform/net/http.hpp"
#include "platform/runtime/logging.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/bench_session.hpp"
#include "support/bench_timing.hpp"
#include "support/emulator/emulator_backend.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "support/fake_app.hpp"
#include "support/program_main.hpp"
#include "support/sign_in_fields.hpp"
#include "velkor/backend/analytics.hpp"
#include "velkor/backend/balance.hpp"
#include "velkor/backend/browser_sign_in.hpp"
#include "velkor/backend/firebase.hpp"
#include "velkor/backend/firebase_config.hpp"

namespace fb = velkor::firebase;
namespace rt = velkor::platform::runtime;
namespace net = velkor::platform::net;
namespace logging = velkor::platform::runtime::logging;
using Json = fb::Json;
using Clock = std::chrono::steady_clock;

namespace {

using velkor::testing::report_with_nproc;
using velkor::testing::us_since;

// Times each awaited call(), one after the other on the loop.
template <typename Call>
void timed_calls(benchmark::State& state, Call call) {
  std::vector<double> us = velkor::testing::time_awaited_calls(state, std::move(call));
  velkor::testing::emulator().clear_requests();
  report_with_nproc(state, us);
}

// The emulator with one signed-in user "bench" (balance 100, a saved card), and the settings
// pointing at it. The application double holds the user's session.
struct Backend : velkor::testing::SignedInBench {
  std::string token;
  Backend()
      : SignedInBench({{"uid", "bench"},
                       {"billing",
                        {{"balance", 100.0},
                         {"stripe_customer_id", "cus_1"},
                         {"stripe_payment_method_id", "pm_1"}}}}),
        token(user.at("id_token").get<std::string>()) {
    velkor::testing::set_user_email(app, "bench@b.test");
    app.app_config = {
        {"balance", {{"auto_charge", true}, {"charge_amount", 10}, {"trigger_balance", 2}}}};
  }
  static Backend& get() {
    static Backend b;
    return b;
  }
};

// Text with one-, two-, three- and four-byte characters, about `bytes` long.
std::string mixed_text(std::size_t bytes) {
  const std::string piece =
      "plain ascii text, caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\n";
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  out.append(bytes - out.size(), 'x');
  return out;
}

void BM_SealedBoxEncrypt(benchmark::State& state) {
  Backend::get();
  Json payload = Json::object();
  if (state.range(0) > 0) {
    payload["user_id"] = "bench";
    payload["text"] = mixed_text(static_cast<std::size_t>(state.range(0)));
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::string sealed = fb::detail::sealed_box_encrypt(payload);
    us.push_back(us_since(start));
    benchmark::DoNotOptimize(sealed.data());
  }
  report_with_nproc(state, us);
}
BENCHMARK(BM_SealedBoxEncrypt)->Arg(0)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_GetTokenExpiry1KiB(benchmark::State& state) {
  const std::string claims =
      R"({"exp":1900000000,"user_id":"bench","pad":")" + std::string(700, 'p') + "\"}";
  std::string middle(
      sodium_base64_encoded_len(claims.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(middle.data(), middle.size(),
                    reinterpret_cast<const unsigned char*>(claims.data()), claims.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  middle.pop_back();
  const std::string token = "eyJhbGciOiJSUzI1NiJ9." + middle + "." + std::string(64, 's');
  state.counters["token_bytes"] = static_cast<double>(token.size());
  for (auto _ : state) benchmark::DoNotOptimize(fb::get_token_expiry(token));
}
BENCHMARK(BM_GetTokenExpiry1KiB);

// A fresh token: the check decides without any request.
void BM_EnsureValidTokenFresh(benchmark::State& state) {
  Backend::get();
  timed_calls(state, []() -> rt::Async<bool> {
    co_await fb::ensure_valid_token();
    co_return true;
  });
}
BENCHMARK(BM_EnsureValidTokenFresh);

void BM_TriggerFunctionRoundTrip(benchmark::State& state) {
  Backend::get();
  timed_calls(state, [] { return fb::trigger_function("sync_emails", Json::object(), true); });
}
BENCHMARK(BM_TriggerFunctionRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_GetDocumentRoundTrip(benchmark::State& state) {
  const std::string token = Backend::get().token;
  timed_calls(state, [&token] { return fb::get_document("billing/bench", token); });
}
BENCHMARK(BM_GetDocumentRoundTrip)->Unit(benchmark::kMicrosecond);

// The time a reporter takes to return; its task runs, untimed, before the next call.
void BM_TrackCall(benchmark::State& state) {
  Backend::get();
  const bool reachable = state.range(0) == 1;
  if (!reachable) {
    ::setenv("VELKOR_FUNCTIONS_BASE_URL", "http://127.0.0.1:1/functions", 1);
    velkor::firebase_config::detail::reload();
  }
  std::vector<double> us;
  rt::run_until_complete([&]() -> rt::Async<void> {
    for (auto _ : state) {
      const auto start = Clock::now();
      velkor::analytics::track_command("/goal", std::string("bench"));
      us.push_back(us_since(start));
      co_await rt::sleep(0.002);
    }
    co_await rt::sleep(0.2);
  }());
  if (!reachable) {
    velkor::testing::export_emulator_env();
    velkor::firebase_config::detail::reload();
  }
  velkor::testing::emulator().clear_requests();
  state.SetLabel(reachable ? "backend reachable" : "backend unreachable");
  report_with_nproc(state, us);
}
BENCHMARK(BM_TrackCall)->Arg(1)->Arg(0)->Iterations(500)->Unit(benchmark::kMicrosecond);

// The gate's silent path: one token check and one document read.
void BM_EnsureBalanceSilent(benchmark::State& state) {
  Backend& b = Backend::get();
  timed_calls(state, [&b] { return velkor::balance::ensure_balance(b.app); });
}
BENCHMARK(BM_EnsureBalanceSilent)->Unit(benchmark::kMicrosecond);

// When the sign-in's log records arrive.
struct Timeline final : spdlog::sinks::base_sink<std::mutex> {
  std::atomic<std::int64_t> started{0};  // the server confirmed: the hand-off is over
  std::atomic<std::int64_t> opening{0};  // the opener is about to start
  static std::int64_t now() { return Clock::now().time_since_epoch().count(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("Local auth server thread started successfully")) started = now();
    if (text.starts_with("Attempting to open browser to ")) opening = now();
  }
  void flush_() override {}
};

std::uint16_t free_port() {
  net::HttpServer probe(
      {}, net::PlainHandler([](const net::ServerRequest&) { return net::ServerReply{}; }));
  probe.start();
  const std::uint16_t port = probe.port();
  probe.stop();
  return port;
}

// From the call to the opener's start, and the loop's lag outside and during the start-up hand-off,
// measured by a 1 ms loop timer.
void BM_SignInToOpener(benchmark::State& state) {
  Backend::get();
  ::setenv("VELKOR_FIREBASE_CONFIG", R"({"apiKey": "bench-key", "authDomain": "bench.test"})", 1);
  velkor::firebase_config::detail::reload();
  ::setenv("BROWSER", "true", 1);
  auto timeline = std::make_shared<Timeline>();
  logging::remove_sinks();
  logging::add_sink(timeline);
  logging::set_level(logging::Level::DEBUG);
  std::vector<double> to_opener_us;
  double worst_lag_us = 0;
  double worst_start_lag_us = 0;
  for (auto _ : state) {
    const std::uint16_t port = free_port();
    timeline->started = 0;
    timeline->opening = 0;
    rt::run_until_complete([&]() -> rt::Async<void> {
      const std::int64_t called = Timeline::now();
      bool ticking = true;
      std::vector<std::pair<std::int64_t, std::int64_t>> ticks;  // (due, fired)
      auto ticker = rt::spawn(
          [](bool& on, std::vector<std::pair<std::int64_t, std::int64_t>>& out) -> rt::Async<void> {
            while (on) {
              const std::int64_t due = Timeline::now() + 1000000;
              co_await rt::sleep(0.001);
              out.emplace_back(due, Timeline::now());
            }
          }(ticking, ticks));
      auto result = co_await velkor::browser_sign_in::authenticate_via_browser(
          port, velkor::browser_sign_in::Seconds(0.05));
      benchmark::DoNotOptimize(result);
      ticking = false;
      co_await ticker.join();
      to_opener_us.push_back(static_cast<double>(timeline->opening - called) / 1000.0);
      for (const auto& [due, fired] : ticks) {
        // Ticks that span the start-up hand-off are counted on their own.
        double& worst = due - 1000000 < timeline->started ? worst_start_lag_us : worst_lag_us;
        worst = std::max(worst, static_cast<double>(fired - due) / 1000.0);
      }
    }());
  }
  logging::remove_sinks();
  logging::set_off();
  ::unsetenv("VELKOR_FIREBASE_CONFIG");
  velkor::firebase_config::detail::reload();
  report_with_nproc(state, to_opener_us);
  state.counters["loop_lag_max_us"] = worst_lag_us;
  state.counters["start_lag_max_us"] = worst_start_lag_us;
}
BENCHMARK(BM_SignInToOpener)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

VELKOR_BENCHMARK_MAIN()
