// Test helper of the update package: release manifests signed by the openssl
// command-line tool, an implementation of Ed25519 apart from the one under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "pkg/base/base64.h"
#include "pkg/base/bytes.h"
#include "pkg/base/labels.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::hostupdate {

inline constexpr const char* kOpenssl = "/usr/bin/openssl";

// An Ed25519 key pair made and used by the openssl command-line tool.
class OpensslSigner {
 public:
  explicit OpensslSigner(const testsupport::TempDir& dir, std::string name)
      : pem_((dir / (name + ".pem")).string()), dir_(dir.path()) {
    auto gen = platform::RunCombined({kOpenssl, "genpkey", "-algorithm", "ed25519", "-out", pem_}, std::chrono::seconds(30));
    EXPECT_EQ(gen.exitCode, 0) << gen.out;
    const std::string der = (dir_ / (name + ".pub.der")).string();
    auto pub = platform::RunCombined({kOpenssl, "pkey", "-in", pem_, "-pubout", "-outform", "DER", "-out", der}, std::chrono::seconds(30));
    EXPECT_EQ(pub.exitCode, 0) << pub.out;
    const std::string bytes = testsupport::readText(der);
    if (bytes.size() >= 32) pub_ = base::toBytes(std::string_view(bytes).substr(bytes.size() - 32));
  }

  const base::Bytes& publicKey() const { return pub_; }
  std::string publicKeyText() const { return base::encodeBase64(pub_, base::Base64::Std); }

  // The base64 signature over the label line and the manifest bytes.
  std::string sign(std::string_view manifest) const {
    const std::string msg = (dir_ / "message").string();
    const std::string sig = (dir_ / "signature").string();
    testsupport::writeText(msg, std::string(base::labels::kUpdateManifestLine) + std::string(manifest));
    auto r = platform::RunCombined({kOpenssl, "pkeyutl", "-sign", "-rawin", "-inkey", pem_, "-in", msg, "-out", sig}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return base::encodeBase64(testsupport::readText(sig), base::Base64::Std);
  }

 private:
  std::string pem_;
  std::filesystem::path dir_;
  base::Bytes pub_;
};

}  // namespace mossgate::hostupdate
