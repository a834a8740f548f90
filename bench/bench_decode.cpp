// Decoding a 1 MB signed document with the updater's own modular arithmetic.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_signing.h"
#include "framework/text.h"
#include "updatedata/packed_blob.h"
#include "updatedata/signed_document.h"

namespace {

struct Fixture {
  EVP_PKEY* key = nullptr;  // kept for the side-by-side raw public operation
  std::string publicText;
  std::string text;
  std::vector<uint8_t> document;
};

// Random hexadecimal lines barely compress, so about two megabytes of text give a signed
// document of one megabyte. Chunks are signed with OpenSSL's raw private operation.
const Fixture& MakeFixture() {
  static const Fixture fixture = [] {
    Fixture f;
    EVP_PKEY* key = EVP_RSA_gen(1024);
    f.publicText = bench::PublicText(key);

    std::mt19937 rng(1);
    static const char kHex[] = "0123456789abcdef";
    std::vector<uint8_t> payload;
    while (payload.size() < 8192 * 127) {
      for (int line = 0; line < 2000; ++line) {
        for (int i = 0; i < 64; ++i) f.text += kHex[rng() % 16];
        f.text += " data/file.dat\r\n";
      }
      payload = korvalume::PackBlob(f.text);
    }

    f.document = bench::Sign(key, payload);
    f.key = key;
    return f;
  }();
  return fixture;
}

// OpenSSL's raw public operation (no padding) on every 128-byte block of the document.
void OpenSslPublic(benchmark::State& state, EVP_PKEY_CTX* ctx, const std::vector<uint8_t>& document,
                   std::vector<uint8_t>& out) {
  for (size_t at = 0; at < document.size(); at += 128) {
    uint8_t in[128];
    for (size_t i = 0; i < 128; ++i) in[127 - i] = document[at + i];
    size_t outSize = 128;
    if (EVP_PKEY_verify_recover(ctx, out.data() + at, &outSize, in, sizeof in) <= 0) {
      state.SkipWithError("OpenSSL refuses a block");
      return;
    }
  }
  benchmark::DoNotOptimize(out);
}

void BM_Decode(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  if (korvalume::LoadPublicKey(f.publicText) != 0) state.SkipWithError("key does not load");
  std::u16string reason;
  for (auto _ : state) {
    auto decoded = korvalume::Decode(f.document.data(), f.document.size(), reason);
    benchmark::DoNotOptimize(decoded);
  }
  // The rate counts signed document bytes, not the longer text they unpack to.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.document.size()));
  state.counters["document_bytes"] = static_cast<double>(f.document.size());
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeAndUnpack(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  if (korvalume::LoadPublicKey(f.publicText) != 0) state.SkipWithError("key does not load");
  std::u16string reason;
  for (auto _ : state) {
    auto decoded = korvalume::Decode(f.document.data(), f.document.size(), reason);
    // A failed Decode gives an empty optional here, which the next check reports like a wrong
    // text.
    auto text = decoded ? korvalume::UnpackPayload(decoded->data(), decoded->size()) : std::nullopt;
    if (!text || *text != f.text) state.SkipWithError("the document does not decode to its text");
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_DecodeAndUnpack)->Unit(benchmark::kMillisecond);

// Both, alternating within each iteration, so that the load of a shared machine weighs on
// both sides alike: `ratio` is our time over OpenSSL's for the same blocks.
void BM_DecodeVsOpenSsl(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  if (korvalume::LoadPublicKey(f.publicText) != 0) state.SkipWithError("key does not load");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  std::vector<uint8_t> out(f.document.size());
  std::u16string reason;
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto decoded = korvalume::Decode(f.document.data(), f.document.size(), reason);
    benchmark::DoNotOptimize(decoded);
    const auto middle = std::chrono::steady_clock::now();
    OpenSslPublic(state, ctx, f.document, out);
    const auto end = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(middle - begin).count();
    theirs += std::chrono::duration<double>(end - middle).count();
  }
  EVP_PKEY_CTX_free(ctx);
  const double blocks =
      static_cast<double>(state.iterations()) * static_cast<double>(f.document.size() / 128);
  state.counters["ours_us_per_block"] = ours / blocks * 1e6;
  state.counters["openssl_us_per_block"] = theirs / blocks * 1e6;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_DecodeVsOpenSsl)->Unit(benchmark::kMillisecond);

// What a user's tool does for the same blocks: OpenSSL's raw public operation (no padding)
// on each 128-byte block, the figure our own arithmetic is held against per block.
void BM_OpenSslRawPublic(benchmark::State& state) {
  const Fixture& f = MakeFixture();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.key, nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  std::vector<uint8_t> out(f.document.size());
  for (auto _ : state) OpenSslPublic(state, ctx, f.document, out);
  EVP_PKEY_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.document.size()));
}
BENCHMARK(BM_OpenSslRawPublic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
