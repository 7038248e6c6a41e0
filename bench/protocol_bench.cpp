// Reading signaling messages: ServerMsg::from_json beside nlohmann-json's
// plain json::parse of the same texts (which only builds a document and
// reads no fields, so it is the cheaper of the two tasks).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/protocol.hpp"

namespace {

// Nested objects, a peer array and arrays of server URLs make this the heavier of the two
// messages.
const std::string WELCOME =
    R"({"t":"welcome","peer_id":"4f1c2b7e-9a3d-4e21-8c5f-0b6d7a8e9f10","room":"K7M2QX","role":"host",)"
    R"("peers":[{"id":"a93e6c1d-27b4-4f08-9e5a-3c1d2b4e6f70","name":"ana","role":"guest",)"
    R"("media":{"screen":false,"camera":true,"mic":true}},)"
    R"({"id":"d2b7f4a1-6c3e-4b9d-8a1f-5e7c9b0d2a34","name":"bruno","role":"guest",)"
    R"("media":{"screen":false,"camera":false,"mic":true}}],)"
    R"("ice":{"ice_servers":[{"urls":["stun:stun.cloudflare.com:3478","stun:stun.l.google.com:19302"]},)"
    R"({"urls":["turn:turn.zarvo.app:3478?transport=udp","turn:turn.zarvo.app:3478?transport=tcp",)"
    R"("turns:turn.zarvo.app:5349"],"username":"1735689600:4f1c2b7e","credential":"q3Jc0kq8V1m4dW2yZ7uXbN5sR9tE"}]}})";

// This message is short and flat, and most of its length is the single candidate string.
const std::string ICE =
    R"({"t":"ice","from":"a93e6c1d-27b4-4f08-9e5a-3c1d2b4e6f70",)"
    R"("candidate":"candidate:842163049 1 udp 1677729535 203.0.113.45 61234 typ srflx raddr 192.168.1.23 rport 61234 generation 0 ufrag 7Xq2 network-cost 999",)"
    R"("sdp_mid":"0","sdp_mline_index":0})";

void ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto msg = zarvo_core::protocol::ServerMsg::from_json(text);
    // A failed read stops the benchmark with an error instead of reporting the time of a failure
    // path.
    if (!msg) state.SkipWithError("message did not read");
    benchmark::DoNotOptimize(msg);
  }
  // Both benchmarks count input bytes per iteration, so their throughputs compare the same texts.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    // Without this, the parsed document is unused and its construction could be optimized away.
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each capture binds one text to one function, which registers runs named such as ours/welcome.
BENCHMARK_CAPTURE(ours, welcome, WELCOME);
BENCHMARK_CAPTURE(nlohmann_parse, welcome, WELCOME);
BENCHMARK_CAPTURE(ours, ice, ICE);
BENCHMARK_CAPTURE(nlohmann_parse, ice, ICE);

}  // namespace
