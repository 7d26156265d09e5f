#include "pkg/termhost/assist/ai_gather.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/aicu/keystore.h"
#include "pkg/termhost/share/rec.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

const std::string kEll = "\xE2\x80\xA6";  // "…"

void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream o(p, std::ios::binary);
  o << data;
}

std::string castLine(std::string_view text) {
  return "[0.5, \"o\", " + base::Json(std::string(text)).dump() + "]\n";
}

// ---- Cleaning ----

TEST(AiCastText, CleansLikeATerminal) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"\x1b[1;31mred\x1b[0m plain", "red plain"},
      {"progress 10%\rprogress 100%\r\ndone", "progress 100%\ndone"},
      {"a\n\n\n\nb\n\n\n\n\n\nc", "a\n\nb\n\nc"},
      {"title\x1b]0;window\x07 x\x1b]2;t\x1b\\y", "title xy"},
      {"\x1bP1$r\x1b\\dcs\x1b(Bset\x1b=keypad", "dcsset=keypad"},  // "=" is no final byte of its own; the lone escape is dropped,
      {"bell\x07 del\x7f c1\xc2\x85 tab\tend   ", "bell del c1 tab\tend"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"crlf\r\r\nnext", "crlf\nnext"},
      {"\xe2\x9c\x93 ok", "\xe2\x9c\x93 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(AiCastText(c.in), c.want) << c.in;
}

// ---- Recordings ----

class AiRecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = recFolder(tmp_.str());
    ASSERT_FALSE(folder_.empty());
  }
  testsupport::TempDir tmp_;
  std::string folder_;
  const std::string name_ = "20261218-094500-0123abcd.cast";
};

TEST_F(AiRecTest, AsciinemaRecordingOfColourOverwritesAndBlankLines) {
  if (::access("/usr/bin/asciinema", X_OK) != 0 || ::access("/usr/bin/script", X_OK) != 0)
    GTEST_SKIP() << "asciinema or script missing";
  const std::string file = folder_ + "/" + name_;
  platform::RunRequest req;
  req.argv = {"/usr/bin/script", "-qc",
              "asciinema rec -q --overwrite -t 'Build log' -c \"printf '\\033[31mred\\033[0m text\\n"
              "progress 10%%\\rprogress 100%%\\n\\n\\n\\n\\nend\\n'\" " +
                  file,
              "/dev/null"};
  req.env = std::vector<std::string>{"HOME=" + tmp_.str(), "PATH=/usr/bin:/bin", "TERM=xterm"};
  req.limit = std::chrono::seconds(20);
  auto r = platform::Run(req);
  ASSERT_EQ(r.err, "") << r.out;
  auto got = aiRecordingText(folder_, name_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->title, "Build log");
  EXPECT_EQ(got->text.find('\x1b'), std::string::npos);
  EXPECT_EQ(got->text.find('\r'), std::string::npos);
  EXPECT_EQ(got->text.find("\n\n\n"), std::string::npos);
  EXPECT_NE(got->text.find("red text\nprogress 100%\n\nend"), std::string::npos) << got->text;
  EXPECT_EQ(got->text.find("progress 10%p"), std::string::npos);
}

TEST_F(AiRecTest, LargeRecordingReadFromItsLastTwoMiB) {
  std::string data = "{\"version\": 2, \"width\": 80, \"height\": 24, \"title\": \"" + std::string(90, 't') + "\"}\n";
  data += castLine("EARLY\n");
  const std::string pad = castLine(std::string(1000, 'x') + "\n");
  while (data.size() < 3 * 1048576) data += pad;
  data += "[0.6, \"i\", \"input\"]\nnot json\n[1, \"o\", 5]\n";
  data += castLine("LAST\n");
  writeFile(std::filesystem::path(folder_) / name_, data);
  auto got = aiRecordingText(folder_, name_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->title, std::string(80, 't'));
  EXPECT_EQ(got->text.find("EARLY"), std::string::npos);
  EXPECT_EQ(got->text.find("input"), std::string::npos);
  EXPECT_TRUE(got->text.starts_with("[" + kEll + "]\n"));
  EXPECT_TRUE(got->text.ends_with("LAST\n")) << got->text.substr(got->text.size() - 20);
  EXPECT_LE(got->text.size(), kAiRecOut + 6);
}

TEST_F(AiRecTest, SmallRecordingHeaderlessAndRefusals) {
  writeFile(std::filesystem::path(folder_) / name_, "garbage header\n" + castLine("hello\n") + castLine("world"));
  auto got = aiRecordingText(folder_, name_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->title, "");
  EXPECT_EQ(got->text, "hello\nworld");

  EXPECT_EQ(aiRecordingText(folder_, "../x.cast").error(), "rec: bad name");
  EXPECT_FALSE(aiRecordingText(folder_, "20261218-094500-ffffffff.cast"));
  std::filesystem::create_directory(std::filesystem::path(folder_) / "20261218-094500-00000000.cast");
  EXPECT_FALSE(aiRecordingText(folder_, "20261218-094500-00000000.cast"));
}

// ---- Diagnosis ----

struct FakeRunner {
  std::map<std::string, AiRunOut> answers;  // by program name; absent: failure
  std::vector<std::string> calls;
  AttnAiConfig::RunFn fn() {
    return [this](const base::ContextPtr& ctx, const std::string& prog, const std::vector<std::string>&) {
      EXPECT_TRUE(ctx != nullptr);
      calls.push_back(prog);
      auto it = answers.find(prog);
      if (it == answers.end()) return AiRunOut{"", "exec: \"" + prog + "\": executable file not found in $PATH"};
      return it->second;
    };
  }
};

TEST(AiDiag, RealLinuxCommands) {
  AttnAiConfig c;
  c.Run = aiRunCommand;
  c.GOOS = "linux";
  auto [os, osOK] = c.diagItem("os");
  EXPECT_TRUE(osOK);
  EXPECT_TRUE(os.starts_with("Linux ")) << os;
  auto [net, netOK] = c.diagItem("network");
  EXPECT_TRUE(net.ends_with("\n"));
  if (::access("/usr/bin/nvidia-smi", X_OK) != 0 && ::access("/bin/nvidia-smi", X_OK) != 0) {
    EXPECT_EQ(c.diagItem("gpu"), std::make_pair(std::string("(nvidia-smi failed)"), false));
  }
  auto [cpu, cpuOK] = c.diagItem("cpu_mem");
  EXPECT_TRUE(cpuOK);
  EXPECT_TRUE(cpu.starts_with("cpus: ")) << cpu;
  EXPECT_NE(cpu.find("MemTotal:"), std::string::npos);
  EXPECT_EQ(c.diagItem("nope"), std::make_pair(std::string(), false));
}

TEST(AiDiag, RunnerLooksOnlyOnTheFixedPath) {
  // A program that exists only on the daemon's own search path is not run.
  testsupport::TempDir tmp;
  const auto fake = tmp / "uname";
  writeFile(fake, "#!/bin/sh\necho planted\n");
  ::chmod(fake.c_str(), 0755);
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tmp.str() + ":" + old).c_str(), 1);
  auto r = aiRunCommand(base::Context::background(), "uname", {"-s"});
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Linux\n");
  auto env = aiRunCommand(base::Context::background(), "env", {});
  EXPECT_EQ(env.out, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n");
  EXPECT_NE(aiRunCommand(base::Context::background(), "no-such-tool-x", {}).err, "");
}

TEST(AiDiag, MacColumnThroughAFakeRunner) {
  FakeRunner fr;
  fr.answers["uname"] = {"Darwin 25.1.0 arm64\n", ""};
  fr.answers["uptime"] = {"", "exit status 1"};
  AttnAiConfig c;
  c.Run = fr.fn();
  c.GOOS = "darwin";
  EXPECT_EQ(c.diagItem("os"), std::make_pair(std::string("(sw_vers failed)\nDarwin 25.1.0 arm64\n"), true));
  auto [cpu, ok] = c.diagItem("cpu_mem");
  EXPECT_TRUE(ok);  // the processor count alone
  EXPECT_NE(cpu.find("\n(uptime failed)\n(vm_stat failed)\n"), std::string::npos) << cpu;
  EXPECT_EQ(c.diagItem("gpu"), std::make_pair(std::string("(system_profiler failed)"), false));
  EXPECT_EQ(fr.calls, (std::vector<std::string>{"sw_vers", "uname", "uptime", "vm_stat", "system_profiler"}));

  AttnAiConfig none;
  none.GOOS = "darwin";
  EXPECT_EQ(none.diagItem("disk"), std::make_pair(std::string("(not available)"), false));
}

TEST(AiDiag, OutputCutAndFailedRunsWithOutput) {
  FakeRunner fr;
  // 4094 ASCII bytes then a 3-byte character straddling 4096: cut before it.
  fr.answers["df"] = {std::string(4094, 'a') + "\xE2\x9C\x93" + std::string(903, 'b'), ""};
  fr.answers["ip"] = {"partial\n", "exit status 2"};
  AttnAiConfig c;
  c.Run = fr.fn();
  c.GOOS = "linux";
  auto [disk, ok] = c.diagItem("disk");
  EXPECT_TRUE(ok);
  EXPECT_EQ(disk, std::string(4094, 'a') + "\n[" + kEll + "]");
  EXPECT_EQ(c.diagItem("network"), std::make_pair(std::string("partial\npartial\n"), true));
}

TEST(AiDiag, FilesAndHostLog) {
  testsupport::TempDir tmp;
  AttnAiConfig c;
  c.GOOS = "linux";
  c.LogPath = (tmp / "host.log").string();
  EXPECT_EQ(c.diagItem("host_log"), std::make_pair(std::string("(host.log not readable)"), false));
  writeFile(c.LogPath, std::string(100, 's'));
  EXPECT_EQ(c.diagItem("host_log"), std::make_pair(std::string(100, 's'), true));
  std::string log;
  for (int i = 0; log.size() < 10000; ++i) log += "line " + std::to_string(i) + " of the log\n";
  log.resize(10000);
  writeFile(c.LogPath, log);
  auto [tail, ok] = c.diagItem("host_log");
  EXPECT_TRUE(ok);
  std::string want = log.substr(log.size() - 8192);
  want.erase(0, want.find('\n') + 1);
  EXPECT_EQ(tail, want);

  std::map<std::string, std::string> files{{"/etc/os-release", std::string(2000, 'o')}};
  c.ReadFile = [&](const std::string& p) -> std::expected<std::string, std::string> {
    auto it = files.find(p);
    if (it == files.end()) return std::unexpected(std::string("no such file"));
    return it->second;
  };
  EXPECT_EQ(c.readHead("/etc/os-release", 1024), std::make_pair(std::string(1024, 'o'), true));
  EXPECT_EQ(c.readHead("/proc/meminfo", 600), std::make_pair(std::string("(/proc/meminfo not readable)"), false));
  auto [os, osOK] = c.diagItem("os");
  EXPECT_TRUE(osOK);  // the file part is usable
  EXPECT_EQ(os, "(not available)\n" + std::string(1024, 'o') + "\n");
}

// ---- User text and the model call ----

TEST(AiUserText, LanguagesAndBlocks) {
  EXPECT_EQ(aiUserText("G", "summary", "  ", "fr"), "<pc_data>\nG\n</pc_data>\nAnswer in English.");
  EXPECT_EQ(aiUserText("G", "summary", "why?", "zh-Hant"),
            "<pc_data>\nG\n</pc_data>\n<question>\nwhy?\n</question>\nAnswer in Traditional Chinese.");
  EXPECT_EQ(aiUserText("G", "diag", "", "ja"), "<pc_data>\nG\n</pc_data>\n<problem>\n\n</problem>\nAnswer in Japanese.");
  for (auto [code, name] : {std::pair{"en", "English"}, {"ko", "Korean"}, {"zh", "Simplified Chinese"}, {"", "English"}})
    EXPECT_EQ(aiLangName(code), name);
  const std::string u = aiUserText("G", "diag", "my key is sk-ant-api03-" + std::string(40, 'A') + "x1", "en");
  EXPECT_NE(u.find("[REDACTED:"), std::string::npos) << u;
  EXPECT_EQ(kAiDiagPrompt.size(), 626u);
  EXPECT_EQ(kAiSummaryPrompt.size(), 443u);
}

struct MemStore final : aicu::KeyStore {
  std::optional<std::string> key;
  bool broken = false;
  std::expected<void, std::string> Clear() const override { return {}; }
  std::expected<std::optional<std::string>, std::string> Get() const override {
    if (broken) return std::unexpected(std::string("keychain: damaged item"));
    return key;
  }
  std::expected<void, std::string> Set(std::string_view) const override { return {}; }
};

class AiAskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<MemStore>();
    store_->key = "sk-test-key-0123456789abcdef";
    c_.Store = store_;
    c_.Settings = [this] { return settings_; };
    c_.Ask = [this](const base::ContextPtr&, const aicu::Settings& s, std::string_view key,
                    const aiassist::Request& q) {
      seenKey_ = std::string(key);
      seen_ = q;
      seenProvider_ = s.Provider;
      return result_;
    };
  }
  AttnAiRes ask(std::string_view kind, std::string problem = "", std::string lang = "") {
    return c_.ask("GATHERED", kind, attnAiAsk{"r1", std::move(problem), std::move(lang)});
  }
  std::shared_ptr<MemStore> store_;
  AttnAiConfig c_;
  aicu::Settings settings_;
  aiassist::AskResult result_;
  aiassist::Request seen_;
  std::string seenKey_, seenProvider_;
};

TEST_F(AiAskTest, AnswerModelAndTokens) {
  result_.Answer = aiassist::Answer{"Check the cable.", "model-x", 120, 30};
  auto r = ask("diag", "no network", "fr");
  EXPECT_EQ(r.toJson().dump(),
            R"({"v":1,"req":"r1","op":"ask","ok":true,"text":"Check the cable.","model":"model-x","in":120,"out":30})");
  EXPECT_EQ(seen_.System, kAiDiagPrompt);
  EXPECT_TRUE(seen_.User.ends_with("<problem>\nno network\n</problem>\nAnswer in English."));
  EXPECT_EQ(seen_.MaxTokens, 0);
  EXPECT_EQ(seenKey_, "sk-test-key-0123456789abcdef");
  ask("summary", "", "zh-Hant");
  EXPECT_EQ(seen_.System, kAiSummaryPrompt);
  EXPECT_TRUE(seen_.User.ends_with("</pc_data>\nAnswer in Traditional Chinese."));
}

TEST_F(AiAskTest, ErrorsAndCuts) {
  result_.Err = "aiassist: " + std::string(150, 'e') + "\xE2\x9C\x93" + std::string(150, 'f');
  auto r = ask("summary");
  EXPECT_EQ(r.err, "provider");
  EXPECT_EQ(r.text, std::string(150, 'e') + "\xE2\x9C\x93" + std::string(47, 'f'));

  result_ = {aiassist::Answer{"", "m", 5, 0}, std::string(aiassist::kErrDeclined)};
  r = ask("summary");
  EXPECT_EQ(r.err, "declined");
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.model, "m");

  result_ = {aiassist::Answer{"half an answer", "m", 5, 4000}, std::string(aiassist::kErrCut)};
  r = ask("summary");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.cut);
  EXPECT_EQ(r.text, "half an answer");

  result_ = {aiassist::Answer{std::string(60000, 'z'), "m", 1, 1}, ""};
  r = ask("summary");
  EXPECT_TRUE(r.cut);
  EXPECT_EQ(r.text.size(), kAiAnswerMax);

  store_->key.reset();
  EXPECT_EQ(ask("summary").err, "no_key");
  store_->broken = true;
  EXPECT_EQ(ask("summary").err, "key_unreadable");
}

TEST_F(AiAskTest, LocalProviderNeedsNoKey) {
  testsupport::TempDir tmp;
  c_.Dir = tmp.str();
  auto other = std::make_shared<MemStore>();
  c_.StoreFor = [&](std::string_view id) -> std::shared_ptr<aicu::KeyStore> {
    EXPECT_EQ(id, "ollama");
    return other;
  };
  settings_.Provider = "ollama";
  result_.Answer = aiassist::Answer{"local answer", "qwen3-vl", 1, 2};
  auto r = ask("summary");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.text, "local answer");
  EXPECT_EQ(seenKey_, "");
  EXPECT_EQ(seenProvider_, "ollama");

  settings_.Provider = "openai";
  c_.StoreFor = nullptr;  // the keychain store of the state folder: no key there
  EXPECT_EQ(ask("summary").err, "no_key");
}

}  // namespace
}  // namespace mossgate::termhost
