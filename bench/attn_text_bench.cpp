// Attention text over 8 KiB of mixed-script agent output (code with tabs and space runs,
// Latin, Cyrillic, CJK, Arabic and Devanagari text, emoji with skin tones, combining
// marks, a few control characters): the canonical form and the display cut of a detail.
// Peers over the same bytes in the same run: ICU's NFC normalisation (the library a
// developer would reach for to tidy Unicode text) and a plain UTF-8 validation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "pkg/base/utf8.h"
#include "pkg/termhost/attn/text.h"

namespace {

namespace th = mossgate::termhost;

const std::string& mixedText() {
  static const std::string text = [] {
    const char* lines[] = {
        "func main() {\n\tfmt.Println(\"hello,  world\")  \n}\n",
        "Привет, мир! Это тестовая строка для проверки.\n",
        "你好，世界。这是一个用于测试的文本行。\n",
        "مرحبا بالعالم، هذا سطر نصي للاختبار.\n",
        "नमस्ते दुनिया, यह परीक्षण के लिए पाठ है।\n",
        "Build passed 👍🏽 deploy 🚀 ok ✅ café naïve e\xcc\x81\xcc\x81\xcc\x81 done\n",
        "warning:\x1b[31m red\x1b[0m\r\n",
        "    indented  by   spaces and a\ttab\n",
    };
    std::string t;
    for (std::size_t i = 0; t.size() < 8192; ++i) t += lines[i % std::size(lines)];
    return std::string(th::cutAtChar(t, 8192));
  }();
  return text;
}

void BM_CleanText(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) {
    std::string out = th::cleanText(text, true);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanText);

// The display cut of the whole text as a detail: to half its display size, and in full.
void BM_DisplayCut(benchmark::State& state) {
  const std::string& text = mixedText();
  const auto max = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    th::DisplayCut cut = th::displayCut(text, max);
    benchmark::DoNotOptimize(cut);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DisplayCut)->Arg(4096)->Arg(1 << 20);

// Display cut and the phone's tokens of every line, as the inbox builds them.
void BM_DisplayLinesJSON(benchmark::State& state) {
  const std::string display = th::displayCut(mixedText(), 1 << 20).text;
  for (auto _ : state) {
    std::string json;
    for (const th::AttnLine& l : th::displayLines(display)) json += l.MarshalJSON();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixedText().size()));
}
BENCHMARK(BM_DisplayLinesJSON);

// Peer: ICU's NFC normalisation of the same UTF-8 text.
void BM_ICUNormalizeNFC(benchmark::State& state) {
  const std::string& text = mixedText();
  UErrorCode ec = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(ec);
  if (U_FAILURE(ec)) {
    state.SkipWithError("no NFC instance");
    return;
  }
  for (auto _ : state) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode err = U_ZERO_ERROR;
    nfc->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, err);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ICUNormalizeNFC);

// Peer: validating the same bytes as UTF-8.
void BM_ValidUTF8(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) {
    bool ok = mossgate::base::validUTF8(text);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidUTF8);

}  // namespace

BENCHMARK_MAIN();
