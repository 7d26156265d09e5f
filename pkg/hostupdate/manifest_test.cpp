#include "pkg/hostupdate/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "build_config.h"
#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/labels.h"
#include "pkg/base/timefmt.h"
#include "platform/subprocess.h"
#include "pkg/hostupdate/signer_test_util.h"
#include "test/support/tempdir.h"

namespace mossgate::hostupdate {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// A schema 2 manifest that passes every rule.
Json goodManifest() {
  return Json{{"schema", 2},
              {"product", "mossgate-host-macos"},
              {"version", "1.2.3"},
              {"pkg", "Mossgate-Host-1.2.3.pkg"},
              {"sha256", std::string(64, 'a')},
              {"size", 1000},
              {"seq", 7},
              {"expires", "2030-01-01T00:00:00Z"}};
}

base::Bytes keyOf(std::string_view hex) { return *base::decodeHex(hex); }

class ManifestSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kOpenssl, X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  }
  testsupport::TempDir dir_;
};

TEST_F(ManifestSigning, SignedByOpensslVerifiesAndAnyChangedByteFails) {
  OpensslSigner signer(dir_, "release");
  ASSERT_EQ(signer.publicKey().size(), 32u);
  const std::string manifest = base::marshalJSON(goodManifest());
  const std::string sig = signer.sign(manifest);
  const std::vector<base::Bytes> keys{signer.publicKey()};

  auto m = VerifyManifestFor({}, manifest, sig, keys);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->version, "1.2.3");
  EXPECT_EQ(m->seq, 7);

  // The exact bytes are signed: a changed byte, trailing white space, or the bytes
  // without the label line all fail.
  std::string changed = manifest;
  changed[changed.find("1.2.3")] = '2';
  for (const std::string& other : {changed, manifest + " ", manifest + "\n", " " + manifest}) {
    auto r = VerifyManifestFor({}, other, sig, keys);
    ASSERT_FALSE(r.has_value()) << other;
    EXPECT_EQ(r.error(), "hostupdate: manifest signature invalid");
  }
  auto plain = base::decodeBase64(sig, base::Base64::Std);
  EXPECT_FALSE(signatureMatches(keys, base::asBytes(manifest), *plain));
}

// python3-cryptography agrees on the signed message (label line, then the bytes).
TEST_F(ManifestSigning, PythonCryptographyAgrees) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  OpensslSigner signer(dir_, "release");
  const std::string manifest = base::marshalJSON(goodManifest());
  const std::string mpath = (dir_ / "manifest.json").string();
  const std::string spath = (dir_ / "manifest.json.sig").string();
  const std::string script = std::string(build::kSourceDir) + "/pkg/hostupdate/testdata/verify_manifest.py";
  testsupport::writeText(mpath, manifest);
  testsupport::writeText(spath, "\n" + signer.sign(manifest) + "\n");
  auto good = platform::RunCombined({kPython, script, signer.publicKeyText(), spath, mpath}, 60s);
  ASSERT_EQ(good.exitCode, 0) << good.out;
  EXPECT_TRUE(VerifyManifestFor({}, manifest, testsupport::readText(spath), {signer.publicKey()}).has_value());

  testsupport::writeText(mpath, manifest + " ");
  auto bad = platform::RunCombined({kPython, script, signer.publicKeyText(), spath, mpath}, 60s);
  EXPECT_EQ(bad.exitCode, 1) << bad.out;
  EXPECT_FALSE(VerifyManifestFor({}, manifest + " ", testsupport::readText(spath), {signer.publicKey()}).has_value());
}

TEST_F(ManifestSigning, KeysAreTriedInOrder) {
  OpensslSigner first(dir_, "first");
  OpensslSigner second(dir_, "second");
  const std::string manifest = base::marshalJSON(goodManifest());
  const std::string sig = second.sign(manifest);
  // Only the second key verifies; a key of the wrong length is skipped, not fatal.
  base::Bytes shortKey(first.publicKey().begin(), first.publicKey().end() - 1);
  EXPECT_TRUE(VerifyManifestFor({}, manifest, sig, {first.publicKey(), second.publicKey()}).has_value());
  EXPECT_TRUE(VerifyManifestFor({}, manifest, sig, {shortKey, second.publicKey()}).has_value());
  auto r = VerifyManifestFor({}, manifest, sig, {first.publicKey()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "hostupdate: manifest signature invalid");
  // ParseKeys reads the same list from the build setting's form.
  auto keys = ParseKeys(" " + first.publicKeyText() + " ,\n" + second.publicKeyText() + "\n");
  ASSERT_TRUE(keys.has_value()) << keys.error();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_TRUE(VerifyManifestFor({}, manifest, sig, *keys).has_value());
}

TEST_F(ManifestSigning, SignatureTextForms) {
  OpensslSigner signer(dir_, "release");
  const std::string manifest = base::marshalJSON(goodManifest());
  const std::string sig = signer.sign(manifest);
  const std::vector<base::Bytes> keys{signer.publicKey()};
  EXPECT_TRUE(VerifyManifestFor({}, manifest, "\n" + sig + "\r\n", keys).has_value());
  EXPECT_TRUE(VerifyManifestFor({}, manifest, " \t" + sig + "\n\n", keys).has_value());

  base::Bytes raw = *base::decodeBase64(sig, base::Base64::Std);
  base::Bytes shorter(raw.begin(), raw.end() - 1);
  base::Bytes longer = raw;
  longer.push_back(0);
  for (const std::string& bad : {base::encodeBase64(shorter, base::Base64::Std),
                                 base::encodeBase64(longer, base::Base64::Std), std::string(""),
                                 std::string("not base64!"), sig.substr(0, sig.size() - 1)}) {
    auto r = VerifyManifestFor({}, manifest, bad, keys);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "hostupdate: manifest signature invalid") << bad;
  }
}

TEST_F(ManifestSigning, SizeLimitOfTheManifest) {
  OpensslSigner signer(dir_, "release");
  const std::vector<base::Bytes> keys{signer.publicKey()};
  const std::string body = base::marshalJSON(goodManifest());
  // JSON allows white space after the object: pad to exactly 4096 and 4097 bytes.
  const std::string atLimit = body + std::string(4096 - body.size(), ' ');
  const std::string overLimit = atLimit + " ";
  ASSERT_EQ(atLimit.size(), 4096u);
  auto ok = VerifyManifestFor({}, atLimit, signer.sign(atLimit), keys);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  auto over = VerifyManifestFor({}, overLimit, signer.sign(overLimit), keys);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "hostupdate: manifest malformed");
  auto empty = VerifyManifestFor({}, "", signer.sign(""), keys);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "hostupdate: manifest malformed");
  auto none = VerifyManifestFor({}, body, signer.sign(body), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "hostupdate: no release key pinned in this build");
}

// RFC 8032 section 7.1, tests 1 to 3, through the key search the manifest check uses.
TEST(ManifestKeys, Rfc8032Vectors) {
  struct Vector {
    const char* pub;
    const char* msg;
    const char* sig;
  } vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  std::vector<base::Bytes> all;
  for (const auto& v : vectors) all.push_back(keyOf(v.pub));
  for (const auto& v : vectors) {
    const base::Bytes msg = keyOf(v.msg);
    base::Bytes sig = keyOf(v.sig);
    EXPECT_TRUE(signatureMatches({keyOf(v.pub)}, msg, sig)) << v.pub;
    EXPECT_TRUE(signatureMatches(all, msg, sig)) << v.pub;
    sig[0] ^= 1;
    EXPECT_FALSE(signatureMatches(all, msg, sig)) << v.pub;
  }
}

TEST(ManifestKeys, ParseKeys) {
  const std::string k = base::encodeBase64(std::string(32, 'k'), base::Base64::Std);
  struct Case {
    std::string text;
    std::size_t n;  // 0: error
    const char* err;
  } cases[] = {
      {k, 1, ""},
      {" " + k + " , " + k + "\n", 2, ""},
      {"", 0, "hostupdate: no release key pinned in this build"},
      {" \n\t", 0, "hostupdate: no release key pinned in this build"},
      {k + ",," + k, 0, "hostupdate: malformed release key"},
      {k + ",", 0, "hostupdate: malformed release key"},
      {",,", 0, "hostupdate: malformed release key"},
      {base::encodeBase64(std::string(31, 'k'), base::Base64::Std), 0, "hostupdate: malformed release key"},
      {base::encodeBase64(std::string(33, 'k'), base::Base64::Std), 0, "hostupdate: malformed release key"},
      {base::encodeBase64(std::string(32, 'k'), base::Base64::RawURL), 0, "hostupdate: malformed release key"},
  };
  for (const auto& c : cases) {
    auto r = ParseKeys(c.text);
    if (c.n) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(r->size(), c.n);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.err) << c.text;
    }
  }
}

std::string withMember(const std::function<void(Json&)>& edit) {
  Json j = goodManifest();
  edit(j);
  return base::marshalJSON(j);
}

TEST(ManifestRules, ValidationTable) {
  auto devices = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back(std::to_string(1000000 + i));
    return list;
  };
  Json rollback = {{"version", "1.2.2"}, {"pkg", "Mossgate-Host-1.2.2.pkg"}, {"sha256", std::string(64, 'b')}, {"size", 5}};
  struct Case {
    const char* name;
    std::string text;
    const char* err;  // empty: passes
  } cases[] = {
      {"good", withMember([](Json&) {}), ""},
      {"schema 1", withMember([](Json& j) { j["schema"] = 1; j.erase("seq"); j.erase("expires"); }), ""},
      {"seq 2^53", withMember([](Json& j) { j["seq"] = 9007199254740992LL; }), ""},
      {"size 512 MiB", withMember([](Json& j) { j["size"] = 536870912; }), ""},
      {"rollback", withMember([&](Json& j) { j["rollback"] = rollback; }), ""},
      {"null rollback", withMember([&](Json& j) { j["rollback"] = nullptr; }), ""},
      {"200 devices", withMember([&](Json& j) { j["test_devices"] = devices(200); }), ""},
      {"min_macos", withMember([](Json& j) { j["min_macos"] = "13.4.1"; }), ""},
      {"expires +14:00", withMember([](Json& j) { j["expires"] = "2100-12-31T23:59:59+14:00"; }), ""},
      {"schema 3", withMember([](Json& j) { j["schema"] = 3; }), "hostupdate: unsupported manifest schema"},
      {"schema 0", withMember([](Json& j) { j.erase("schema"); }), "hostupdate: unsupported manifest schema"},
      {"schema 1 with seq", withMember([](Json& j) { j["schema"] = 1; j.erase("expires"); }),
       "hostupdate: schema 1 cannot carry seq / expires / rollback"},
      {"schema 1 with expires", withMember([](Json& j) { j["schema"] = 1; j.erase("seq"); }),
       "hostupdate: schema 1 cannot carry seq / expires / rollback"},
      {"schema 1 with rollback",
       withMember([&](Json& j) { j["schema"] = 1; j.erase("seq"); j.erase("expires"); j["rollback"] = rollback; }),
       "hostupdate: schema 1 cannot carry seq / expires / rollback"},
      {"seq 0", withMember([](Json& j) { j["seq"] = 0; }), "hostupdate: bad seq"},
      {"seq absent", withMember([](Json& j) { j.erase("seq"); }), "hostupdate: bad seq"},
      {"seq 2^53+1", withMember([](Json& j) { j["seq"] = 9007199254740993LL; }), "hostupdate: bad seq"},
      {"seq -1", withMember([](Json& j) { j["seq"] = -1; }), "hostupdate: bad seq"},
      {"expires 2025", withMember([](Json& j) { j["expires"] = "2025-12-31T23:59:59Z"; }), "hostupdate: bad expires"},
      {"expires 2101", withMember([](Json& j) { j["expires"] = "2101-01-01T00:00:00Z"; }), "hostupdate: bad expires"},
      {"expires 2101 in its own zone", withMember([](Json& j) { j["expires"] = "2101-01-01T00:30:00+01:00"; }),
       "hostupdate: bad expires"},
      {"expires over 40", withMember([](Json& j) { j["expires"] = "2030-01-01T00:00:00.123456789012345678901Z"; }),
       "hostupdate: bad expires"},
      {"expires not a time", withMember([](Json& j) { j["expires"] = "2030-01-01"; }), "hostupdate: bad expires"},
      {"rollback same version",
       withMember([&](Json& j) { j["rollback"] = rollback; j["rollback"]["version"] = "1.2.3"; j["rollback"]["pkg"] = "Mossgate-Host-1.2.3.pkg"; }),
       "hostupdate: bad rollback entry"},
      {"rollback newer",
       withMember([&](Json& j) { j["rollback"] = rollback; j["rollback"]["version"] = "1.3.0"; j["rollback"]["pkg"] = "Mossgate-Host-1.3.0.pkg"; }),
       "hostupdate: bad rollback entry"},
      {"rollback pkg", withMember([&](Json& j) { j["rollback"] = rollback; j["rollback"]["pkg"] = "x.pkg"; }),
       "hostupdate: bad rollback entry"},
      {"rollback size", withMember([&](Json& j) { j["rollback"] = rollback; j["rollback"]["size"] = 0; }),
       "hostupdate: bad rollback entry"},
      {"rollback before product", withMember([&](Json& j) { j["rollback"] = Json::object(); j["product"] = "x"; }),
       "hostupdate: bad rollback entry"},
      {"product", withMember([](Json& j) { j["product"] = "mossgate-host-linux"; }),
       "hostupdate: manifest is for another product"},
      {"version", withMember([](Json& j) { j["version"] = "1.02.3"; j["pkg"] = "Mossgate-Host-1.02.3.pkg"; }),
       "hostupdate: bad version"},
      {"pkg", withMember([](Json& j) { j["pkg"] = "Mossgate-Host-1.2.4.pkg"; }),
       "hostupdate: manifest pkg name does not match its version"},
      {"sha256 upper", withMember([](Json& j) { j["sha256"] = std::string(64, 'A'); }), "hostupdate: bad sha256"},
      {"sha256 short", withMember([](Json& j) { j["sha256"] = std::string(63, 'a'); }), "hostupdate: bad sha256"},
      {"size 0", withMember([](Json& j) { j["size"] = 0; }), "hostupdate: bad size"},
      {"size 512 MiB + 1", withMember([](Json& j) { j["size"] = 536870913; }), "hostupdate: bad size"},
      {"min_macos form", withMember([](Json& j) { j["min_macos"] = "13.123"; }), "hostupdate: bad min_macos"},
      {"min_macos 3 groups", withMember([](Json& j) { j["min_macos"] = "13.1.2.3"; }), "hostupdate: bad min_macos"},
      {"min_macos one digit", withMember([](Json& j) { j["min_macos"] = "9"; }), "hostupdate: bad min_macos"},
      {"mode", withMember([](Json& j) { j["mode"] = "sometimes"; }), "hostupdate: bad mode / test_devices"},
      {"device repeated", withMember([](Json& j) { j["test_devices"] = {"123456", "123456"}; }),
       "hostupdate: bad mode / test_devices"},
      {"device of 5 digits", withMember([](Json& j) { j["test_devices"] = {"12345"}; }),
       "hostupdate: bad mode / test_devices"},
      {"201 devices", withMember([&](Json& j) { j["test_devices"] = devices(201); }),
       "hostupdate: bad mode / test_devices"},
      {"unknown key", withMember([](Json& j) { j["channel"] = "beta"; }), "hostupdate: manifest malformed"},
      {"unknown rollback key", withMember([&](Json& j) { j["rollback"] = rollback; j["rollback"]["note"] = "x"; }),
       "hostupdate: manifest malformed"},
      {"size as text", withMember([](Json& j) { j["size"] = "1000"; }), "hostupdate: manifest malformed"},
      {"size with fraction", withMember([](Json& j) { j["size"] = 1000.5; }), "hostupdate: manifest malformed"},
      {"rollback as text", withMember([](Json& j) { j["rollback"] = "1.2.2"; }), "hostupdate: manifest malformed"},
      {"devices as text", withMember([](Json& j) { j["test_devices"] = "123456"; }), "hostupdate: manifest malformed"},
      {"array", "[]", "hostupdate: manifest malformed"},
      {"two objects", withMember([](Json&) {}) + "{}", "hostupdate: manifest malformed"},
      {"truncated", withMember([](Json&) {}).substr(0, 40), "hostupdate: manifest malformed"},
      {"empty", "", "hostupdate: manifest malformed"},
  };
  for (const auto& c : cases) {
    auto r = ParseManifestFor({}, c.text);
    if (*c.err == 0) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.err) << c.name;
    }
  }
}

TEST(ManifestRules, ProfileDecidesProductPackageNameAndMinMacOS) {
  Profile linux;
  linux.Product = "mossgate-host-linux";
  linux.PkgName = [](std::string_view v) { return "mossgate-host_" + std::string(v) + "_amd64.deb"; };
  const std::string deb = withMember([](Json& j) {
    j["product"] = "mossgate-host-linux";
    j["pkg"] = "mossgate-host_1.2.3_amd64.deb";
  });
  EXPECT_TRUE(ParseManifestFor(linux, deb).has_value());
  EXPECT_EQ(ParseManifestFor({}, deb).error(), "hostupdate: manifest is for another product");
  const std::string withMin = withMember([](Json& j) {
    j["product"] = "mossgate-host-linux";
    j["pkg"] = "mossgate-host_1.2.3_amd64.deb";
    j["min_macos"] = "13";
  });
  EXPECT_EQ(ParseManifestFor(linux, withMin).error(), "hostupdate: bad min_macos");
  const Profile def = DefaultProfile();
  EXPECT_EQ(def.Product, "mossgate-host-macos");
  EXPECT_EQ(def.PkgName("1.0.0"), "Mossgate-Host-1.0.0.pkg");
  EXPECT_EQ(def.Ext, ".pkg");
  EXPECT_EQ(def.UserAgent, "mossgate-host-mac");
  EXPECT_TRUE(def.AllowMinMacOS);
}

TEST(ManifestRules, ValidExpires) {
  EXPECT_TRUE(validExpires("2026-01-01T00:00:00Z"));
  EXPECT_TRUE(validExpires("2100-12-31T23:59:59-12:00"));
  EXPECT_TRUE(validExpires("2030-06-01T12:00:00.5+02:00"));
  EXPECT_FALSE(validExpires("2025-12-31T23:59:59Z"));
  EXPECT_FALSE(validExpires("2026-01-01 00:00:00Z"));
  EXPECT_FALSE(validExpires("2026-01-01T00:00:00"));
  EXPECT_FALSE(validExpires(""));
  EXPECT_TRUE(validExpires("2030-01-01T00:00:00.1234567890123456789Z"));    // 40 characters
  EXPECT_FALSE(validExpires("2030-01-01T00:00:00.12345678901234567890Z"));  // 41
}

TEST(ManifestFreshness, CheckFresh) {
  const base::SysTime now = *base::parseRFC3339("2029-06-01T00:00:00Z");
  auto parse = [](const std::function<void(Json&)>& edit) { return *ParseManifestFor({}, withMember(edit)); };
  const Manifest m = parse([](Json&) {});
  EXPECT_TRUE(CheckFresh(now, 0, m).has_value());
  EXPECT_TRUE(CheckFresh(now, 7, m).has_value());  // an equal seq passes
  EXPECT_EQ(CheckFresh(now, 8, m).error(), "hostupdate: release manifest is older than one already seen (seq)");
  const base::SysTime expiry = *base::parseRFC3339("2030-01-01T00:00:00Z");
  EXPECT_EQ(CheckFresh(expiry, 0, m).error(), "hostupdate: release manifest has expired");
  EXPECT_TRUE(CheckFresh(expiry - std::chrono::nanoseconds(1), 0, m).has_value());
  // Schema 1 passes the content rules but is no longer accepted for installing.
  const Manifest old = parse([](Json& j) { j["schema"] = 1; j.erase("seq"); j.erase("expires"); });
  EXPECT_EQ(CheckFresh(now, 0, old).error(),
            "hostupdate: manifest schema 1 is no longer accepted (no seq / expires)");
  // Expiry is checked before the sequence number.
  EXPECT_EQ(CheckFresh(expiry, 100, m).error(), "hostupdate: release manifest has expired");
}

}  // namespace
}  // namespace mossgate::hostupdate
