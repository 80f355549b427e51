// Loopback round trips of the HTTP layer and the emulator's throughput. Each request uses a new
// connection; p50 and p99 are reported as counters (microseconds).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/net/http.hpp"
#include "platform/net/tls_peer.hpp"
#include "support/bench_timing.hpp"
#include "support/emulator/emulator_fixture.hpp"
#include "velkor/core/settings_contract.hpp"

namespace net = velkor::platform::net;
namespace rt = velkor::platform::runtime;
namespace sc = velkor::settings_contract;

namespace {

// The request travels as a coroutine parameter, not a capture, so it is moved into the coroutine's
// own frame and lives as long as the call does.
net::Response one_request(net::Request r) {
  return rt::run_until_complete([](net::Request q) -> rt::Async<net::Response> {
    co_return co_await net::request(std::move(q));
  }(std::move(r)));
}

// Calls make() for each request, since sending one moves it away. Building happens before the
// clock starts, so the samples behind p50 and p99 leave it out, while the library's own time per
// iteration includes it.
template <typename Make>
void timed_requests(benchmark::State& state, Make make) {
  // One untimed request first: the first one pays for page faults of fresh buffers and the
  // process-wide TLS context, which would otherwise be the whole sample of a slow benchmark.
  benchmark::DoNotOptimize(one_request(make()).body.data());
  std::vector<double> us;
  for (auto _ : state) {
    net::Request r = make();
    auto start = std::chrono::steady_clock::now();
    auto resp = one_request(std::move(r));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
    benchmark::DoNotOptimize(resp.body.data());
  }
  velkor::testing::report_with_nproc(state, us);
}

net::HttpServer& kib_server() {
  static net::HttpServer srv({}, net::PlainHandler([](const net::ServerRequest& req) {
                               net::ServerReply r;
                               // The target alone picks the size: /big gets 16u << 20 = 16,777,216
                               // bytes, anything else 1024.
                               r.body = std::string(req.target == "/big" ? 16u << 20 : 1024u, 'x');
                               return r;
                             }));
  // The comma expression in a static initialiser starts the server once, on the first call, so
  // callers can ask for port() straight away.
  static bool started = (srv.start(), true);
  (void)started;
  return srv;
}

// Holds one emulator user and the URL of that user's own billing document. The request builders
// are const and return a new request on each call.
struct EmulatorSetup {
  net::Json user;
  std::string doc_url;
  EmulatorSetup() {
    auto& e = velkor::testing::emulator();
    user = e.add_user({{"email", "bench@b.test"}, {"billing", {{"balance", 1.0}}}});
    doc_url = e.base_url() + "/v1/projects/" + sc::setting(sc::FIREBASE_PROJECT_ID) +
              "/databases/(default)/documents/billing/" + user["uid"].get<std::string>();
  }
  net::Request doc_get() const {
    net::Request r;
    r.url = doc_url;
    r.headers = {{"Authorization", "Bearer " + user["id_token"].get<std::string>()}};
    return r;
  }
  net::Request sealed_call() const {
    net::Request r;
    r.method = "POST";
    r.url = velkor::testing::emulator().base_url() + "/functions/" + sc::setting(sc::API_VERSION) +
            "_analytics";
    // Comes to 1,049 bytes: 960 of padding and 89 of JSON around it.
    std::string payload =
        R"({"measurement_id":"G","client_id":"c","events":[{"name":"vc_bench","params":{"pad":")" +
        std::string(960, 'p') + "\"}}]}";
    r.headers = {{sc::setting(sc::AUTH_HEADER_NAME), sc::setting(sc::ENCRYPTED_AUTH_KEY)},
                 {sc::setting(sc::ENCRYPTION_HEADER_NAME), "true"}};
    // Sealed with the emulator's public key, so the emulator can open it. Sealing is done anew on
    // each call: timed_requests keeps it out of its samples, but the throughput loop counts it.
    r.body = net::Body::of_raw(
        velkor::testing::seal_for(payload, velkor::testing::emulator().public_key_b64()));
    return r;
  }
};

const EmulatorSetup& setup() {
  static EmulatorSetup s;
  return s;
}

void BM_PlainGet1KiB(benchmark::State& state) {
  std::string url = "http://127.0.0.1:" + std::to_string(kib_server().port()) + "/kib";
  timed_requests(state, [&] {
    net::Request r;
    r.url = url;
    return r;
  });
}

void BM_Read16MiB(benchmark::State& state) {
  std::string url = "http://127.0.0.1:" + std::to_string(kib_server().port()) + "/big";
  timed_requests(state, [&] {
    net::Request r;
    r.url = url;
    return r;
  });
  // The 16 << 20 must match the /big reply in kib_server, or the reported rate is wrong. Ten
  // iterations count as 160 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (16 << 20));
}

void BM_EmulatorDocumentGet(benchmark::State& state) {
  timed_requests(state, [] { return setup().doc_get(); });
}

void BM_EmulatorSealedCall(benchmark::State& state) {
  timed_requests(state, [] { return setup().sealed_call(); });
  velkor::testing::emulator().clear_requests();
}

// 32 requests in flight on one loop thread.
template <bool Sealed>
void BM_EmulatorThroughput(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<rt::Async<int>> calls;
    for (int i = 0; i < 32; ++i) {
      net::Request r = Sealed ? setup().sealed_call() : setup().doc_get();
      // As in one_request, the request is a parameter: the loop variable is gone before gather
      // runs the calls to their end.
      calls.push_back([](net::Request q) -> rt::Async<int> {
        auto resp = co_await net::request(std::move(q));
        co_return resp.status;
      }(std::move(r)));
    }
    auto statuses = rt::run_until_complete(rt::gather(std::move(calls)));
    benchmark::DoNotOptimize(statuses.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 32);
  velkor::testing::emulator().clear_requests();
}

// HTTPS with the handshake: a new connection per request to a loopback peer with a test CA.
void BM_TlsGet(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-bench-tls-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real
  // directory from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    // The inner block ends the peer first and then the certificates, both before their directory
    // is removed below.
    velkor::testing::Certs certs(tmpl);
    velkor::testing::TlsPeer peer(certs.path("srv.pem"), certs.path("srv.key"));
    std::string url = "https://velkor.test:" + std::to_string(peer.peer.port()) + "/tls";
    timed_requests(state, [&] {
      net::Request r;
      r.url = url;
      r.ca_file = certs.path("ca.pem");
      // Answers the lookup of velkor.test with the loopback address, so no DNS is needed and the
      // URL keeps the host name.
      r.resolver = [](std::string, std::uint16_t) -> rt::Async<std::vector<std::string>> {
        co_return std::vector<std::string>{"127.0.0.1"};
      };
      return r;
    });
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace

// Real time, because much of a round trip is spent waiting, which the main thread's CPU time would
// not show.
BENCHMARK(BM_PlainGet1KiB)->UseRealTime();
BENCHMARK(BM_Read16MiB)->UseRealTime();
BENCHMARK(BM_EmulatorDocumentGet)->UseRealTime();
BENCHMARK(BM_EmulatorSealedCall)->UseRealTime();
BENCHMARK(BM_EmulatorThroughput<false>)->Name("BM_EmulatorThroughputDocumentGet")->UseRealTime();
BENCHMARK(BM_EmulatorThroughput<true>)->Name("BM_EmulatorThroughputSealedCall")->UseRealTime();
// The peer keeps a thread per connection until it ends, so the count stays bounded.
BENCHMARK(BM_TlsGet)->Iterations(200)->UseRealTime();
BENCHMARK_MAIN();
