// Throughput of the end-to-end record layer with full 64 KiB records (goal: at least
// 1 GB/s each way with AES-NI), next to bare AES-256-GCM through OpenSSL with a reused
// context, the least any record layer over OpenSSL must pay. Also the host's cost of one
// handshake.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "pkg/termhost/relay/e2e.h"
#include "pkg/termhost/store/identity.h"

namespace {

using mossgate::base::Bytes;
namespace th = mossgate::termhost;

const Bytes kKey(32, 0x5c);
const Bytes kPlain(th::kMaxRecordPlaintext, 0x61);

void BM_RecordSeal64K(benchmark::State& state) {
  auto c = th::NewRecordCipher(kKey, th::kDirHostToClient);
  for (auto _ : state) {
    auto rec = c->Seal(kPlain);
    benchmark::DoNotOptimize(rec->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPlain.size()));
}
BENCHMARK(BM_RecordSeal64K);

void BM_RecordOpen64K(benchmark::State& state) {
  // Records must be opened in order, so a batch is sealed ahead and a fresh opening
  // cipher starts over at each batch (outside the timing).
  constexpr std::size_t kBatch = 256;
  auto sealer = th::NewRecordCipher(kKey, th::kDirClientToHost);
  std::vector<Bytes> records;
  for (std::size_t i = 0; i < kBatch; ++i) records.push_back(*sealer->Seal(kPlain));
  auto opener = th::NewRecordCipher(kKey, th::kDirClientToHost);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      opener = th::NewRecordCipher(kKey, th::kDirClientToHost);
      i = 0;
      state.ResumeTiming();
    }
    auto pt = opener->Open(records[i++]);
    if (!pt) {
      state.SkipWithError("record did not open");
      break;
    }
    benchmark::DoNotOptimize(pt->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPlain.size()));
}
BENCHMARK(BM_RecordOpen64K);

// Bare OpenSSL AES-256-GCM into a preallocated buffer: the floor for the two above.
void BM_BareGcmSeal64K(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr);
  Bytes out(kPlain.size() + 16);
  std::uint8_t nonce[12] = {};
  const std::uint8_t aad[2] = {3, 2};
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, 2);
    EVP_EncryptUpdate(ctx, out.data(), &len, kPlain.data(), static_cast<int>(kPlain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + kPlain.size());
    benchmark::DoNotOptimize(out.data());
    ++nonce[11];
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kPlain.size()));
}
BENCHMARK(BM_BareGcmSeal64K);

void BM_HostHandshake(benchmark::State& state) {
  auto id = th::GenerateIdentity();
  EVP_PKEY* client = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Bytes hello = {0x01, 0x01};
  Bytes point = th::p256PointOf(client);
  hello.insert(hello.end(), point.begin(), point.end());
  for (auto _ : state) {
    auto hs = th::RunHostHandshake(&*id, "48213379", hello);
    if (!hs) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(hs->hello.data());
  }
  EVP_PKEY_free(client);
}
BENCHMARK(BM_HostHandshake);

}  // namespace

BENCHMARK_MAIN();
