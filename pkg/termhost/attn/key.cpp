#include "pkg/termhost/attn/key.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "pkg/base/aead.h"
#include "pkg/base/base64.h"
#include "pkg/base/byteorder.h"
#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/termticket/crypto.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

using base::Json;

namespace {

constexpr std::string_view kErrRandom = "attn: no randomness";

bool randomFill(std::uint8_t* p, std::size_t n) { return RAND_bytes(p, static_cast<int>(n)) == 1; }

bool isWalletAddress(std::string_view w) {
  if (w.size() != 42 || w[0] != '0' || (w[1] != 'x' && w[1] != 'X')) return false;
  return std::all_of(w.begin() + 2, w.end(), [](char c) { return base::isHexDigit(c); });
}

std::string encodePlain(const std::string& device, std::uint64_t seq, std::int64_t ts,
                        const std::vector<AttnReportItem>& items, bool localOff) {
  Json o = Json::object();
  o["v"] = 1;
  o["device"] = device;
  o["seq"] = seq;
  o["ts"] = ts;
  o["items"] = Json::array();
  for (const auto& it : items) o["items"].push_back(it);
  if (localOff) o["local_off"] = true;
  return base::marshalJSON(o);
}

void dropKeys(std::vector<AttnReportItem>& items, std::initializer_list<std::string_view> keys) {
  for (auto& it : items)
    if (it.is_object())
      for (std::string_view k : keys) it.erase(std::string(k));
}

}  // namespace

// ---- Pure parts ----------------------------------------------------------------------------

std::string attnKid(base::ByteView key) {
  base::Bytes in(kAttnKidLabel.begin(), kAttnKidLabel.end());
  in.insert(in.end(), key.begin(), key.end());
  const auto h = termticket::Sha256(in);
  return base::LowerHex(base::ByteView(h.data(), 8));
}

std::expected<std::string, std::string> attnPlain(const std::string& device, std::uint64_t seq,
                                                  std::int64_t ts, std::vector<AttnReportItem> items,
                                                  bool localOff) {
  std::string p = encodePlain(device, seq, ts, items, localOff);
  if (p.size() > kAttnPlainMax) {
    dropKeys(items, {"act", "tool", "ad"});
    p = encodePlain(device, seq, ts, items, localOff);
  }
  if (p.size() > kAttnPlainMax) {
    dropKeys(items, {"name"});
    p = encodePlain(device, seq, ts, items, localOff);
  }
  if (p.size() > kAttnPlainMax) {
    std::erase_if(items, [](const AttnReportItem& it) {
      const std::string* a = it.is_object() ? base::stringMember(it, "attn") : nullptr;
      return !a || a->empty();
    });
    p = encodePlain(device, seq, ts, items, localOff);
    if (p.size() > kAttnPlainMax) return std::unexpected(std::string(kErrAttnTooLarge));
  }
  // Round the length up: the member ,"pad":"…" adds 9 bytes besides its spaces.
  const std::size_t r = p.size() % kAttnPlainRound;
  if (r != 0) {
    std::size_t k = kAttnPlainRound - r >= 10 ? kAttnPlainRound - r - 9 : 2 * kAttnPlainRound - r - 9;
    if (p.size() + 9 + k <= kAttnPlainMax) {
      p.pop_back();  // the closing brace
      p += ",\"pad\":\"";
      p.append(k, ' ');
      p += "\"}";
    }
  }
  return p;
}

std::expected<std::string, std::string> sealAttn(base::ByteView key, std::uint32_t epoch,
                                                 std::uint64_t seq, const std::string& device,
                                                 std::string_view plaintext) {
  base::Bytes out(21 + 12);
  out[0] = 0x01;
  base::Bytes kidIn(kAttnKidLabel.begin(), kAttnKidLabel.end());
  kidIn.insert(kidIn.end(), key.begin(), key.end());
  const auto h = termticket::Sha256(kidIn);
  std::copy_n(h.begin(), 8, out.begin() + 1);
  base::putLE32(out.data() + 9, epoch);
  base::putLE64(out.data() + 13, seq);
  if (!randomFill(out.data() + 21, 12)) return std::unexpected(std::string(kErrRandom));
  base::Bytes aad(kAttnReportLabel.begin(), kAttnReportLabel.end());
  aad.push_back(0);
  aad.insert(aad.end(), device.begin(), device.end());
  aad.push_back(0);
  aad.insert(aad.end(), out.begin(), out.begin() + 21);
  auto ct = base::aesGcmSeal(key, base::ByteView(out.data() + 21, 12), aad, base::asBytes(plaintext));
  if (!ct) return std::unexpected(std::string("attn: sealing failed"));
  out.insert(out.end(), ct->begin(), ct->end());
  return base::encodeBase64(out, base::Base64::RawURL);
}

AttnLiveCounts attnCountsFor(const std::vector<AttnReportItem>& items) {
  AttnLiveCounts c;
  for (const auto& it : items) {
    const std::string* st = it.is_object() ? base::stringMember(it, "state") : nullptr;
    if (!st) continue;
    if (*st == "working") ++c.W;
    else if (*st == "waiting" || *st == "error") ++c.N;
    else if (*st == "done") ++c.D;
  }
  c.W = std::min(c.W, 99);
  c.N = std::min(c.N, 99);
  c.D = std::min(c.D, 99);
  return c;
}

// ---- The store -------------------------------------------------------------------------------

std::expected<std::shared_ptr<AttnKeys>, std::string> AttnKeys::Open(const std::string& dir) {
  std::shared_ptr<AttnKeys> k(new AttnKeys(dir));
  const std::string path = base::joinPath(dir, kAttnKeyFile);
  auto text = base::readFileErrno(path);
  if (!text) {
    if (text.error() == ENOENT) return k;
    return std::unexpected(base::fileErrorText("open", path, text.error()));
  }
  auto doc = base::parseJSON(*text);
  if (!doc) return std::unexpected(doc.error());
  base::ObjectReader r(*doc);
  std::string key;
  r.get("wallet", k->wallet_).get("key", key).get("epoch", k->epoch_).get("seqReserved", k->seqReserved_);
  if (!r.ok()) return std::unexpected(r.error());
  if (!key.empty()) {
    auto b = base::decodeBase64Strict(key, base::Base64::RawURL);
    if (!b || b->size() != 32) return std::unexpected(std::string(kErrAttnBadKey));
    std::array<std::uint8_t, 32> a{};
    std::copy(b->begin(), b->end(), a.begin());
    k->key_ = a;
  }
  k->seq_ = k->seqReserved_;
  return k;
}

std::expected<void, std::string> AttnKeys::writeLocked(const std::string& wallet,
                                                       const std::optional<std::array<std::uint8_t, 32>>& key,
                                                       std::uint32_t epoch, std::uint64_t seqReserved) {
  if (auto ok = base::EnsureDir(dir_); !ok) return ok;
  Json o = Json::object();
  o["wallet"] = wallet;
  if (key) o["key"] = base::encodeBase64(base::ByteView(key->data(), key->size()), base::Base64::RawURL);
  o["epoch"] = epoch;
  o["seqReserved"] = seqReserved;
  return base::writeFileAtomic(base::joinPath(dir_, kAttnKeyFile), base::marshalJSON(o) + "\n", 0600);
}

std::expected<void, std::string> AttnKeys::saveLocked() { return writeLocked(wallet_, key_, epoch_, seqReserved_); }

std::expected<void, std::string> AttnKeys::newKeyLocked(const std::string& wallet) {
  std::array<std::uint8_t, 32> k{};
  if (!randomFill(k.data(), k.size())) return std::unexpected(std::string(kErrRandom));
  // Saved first: a key that was never saved would be handed to phones and sealed with,
  // yet lost on a restart while its epoch is given again to the next key.
  if (auto ok = writeLocked(wallet, k, epoch_ + 1, 0); !ok) return ok;
  wallet_ = wallet;
  key_ = k;
  epoch_ += 1;
  seqReserved_ = 0;
  seq_ = 0;
  return {};
}

std::expected<bool, std::string> AttnKeys::Ensure(std::string_view walletIn) {
  std::lock_guard lk(mu_);
  std::string wallet(base::trimSpace(walletIn));
  if (isWalletAddress(wallet))
    for (char& c : wallet)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!wallet.empty()) {
    if (key_ && termticket::WalletEquals(wallet_, wallet)) return false;
    if (auto ok = newKeyLocked(wallet); !ok) {
      // The new owner's key is not saved, and the old owner's key serves no more: no key
      // until a later call saves one (the epoch stays, so that key is still above it).
      key_.reset();
      seq_ = 0;
      return std::unexpected(ok.error());
    }
    return true;
  }
  if (!key_) return false;
  wallet_.clear();
  key_.reset();
  seqReserved_ = 0;
  seq_ = 0;
  if (auto ok = saveLocked(); !ok) return std::unexpected(ok.error());
  return true;
}

std::expected<void, std::string> AttnKeys::Rotate() {
  std::lock_guard lk(mu_);
  if (!key_) return std::unexpected(std::string(kErrAttnNotPaired));
  return newKeyLocked(wallet_);
}

std::optional<AttnKeyInfo> AttnKeys::Current() {
  std::lock_guard lk(mu_);
  if (!key_) return std::nullopt;
  AttnKeyInfo i;
  i.Wallet = wallet_;
  i.Kid = attnKid(*key_);
  i.Epoch = epoch_;
  i.Key = *key_;
  i.Seq = seq_;
  return i;
}

std::expected<AttnSealed, std::string> AttnKeys::sealLocked(const std::string& device,
                                                            std::vector<AttnReportItem> items,
                                                            bool localOff, std::int64_t nowMs) {
  if (!key_) return std::unexpected(std::string(kErrAttnNoKey));
  if (seq_ + 1 > seqReserved_) {
    const std::uint64_t before = seqReserved_;
    seqReserved_ = seq_ + kAttnSeqBlock;
    if (auto ok = saveLocked(); !ok) {
      seqReserved_ = before;  // the next attempt reserves again
      return std::unexpected(ok.error());
    }
  }
  const std::uint64_t seq = ++seq_;
  auto plain = attnPlain(device, seq, nowMs, std::move(items), localOff);
  if (!plain) return std::unexpected(plain.error());
  auto text = sealAttn(*key_, epoch_, seq, device, *plain);
  if (!text) return std::unexpected(text.error());
  return AttnSealed{std::move(*text), seq};
}

std::expected<AttnSealed, std::string> AttnKeys::Seal(const std::string& device,
                                                      const std::vector<AttnReportItem>& items,
                                                      std::int64_t nowMs) {
  std::lock_guard lk(mu_);
  return sealLocked(device, items, false, nowMs);
}

std::expected<AttnSealed, std::string> AttnKeys::SealLocalOff(const std::string& device, std::int64_t nowMs) {
  std::lock_guard lk(mu_);
  return sealLocked(device, {}, true, nowMs);
}

}  // namespace mossgate::termhost
