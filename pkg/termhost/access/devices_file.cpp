// The device file "controller_devices.json": its encoding and decoding, the device-key
// proof message, key ids and device names. Pure functions; the locked store that reads
// and writes the file is devices.cpp.
#include "pkg/termhost/access/devices.h"

#include <unicode/uchar.h>

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/utf8.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::termhost {
namespace {

using base::Json;

constexpr std::string_view kDevKeyLabel = "mossgate-term-devkey:v1:";
constexpr std::string_view kGrantLabel = "mossgate-term-grant:";

std::string kidOf(base::ByteView data) {
  auto sum = termticket::Sha256(data);
  return base::LowerHex(base::ByteView(sum.data(), 8));
}

// --- the file format -----------------------------------------------------------------

Json encodeRecord(const ControllerDevice& d) {
  Json o = Json::object();
  o["kid"] = d.KID;
  if (!d.Kind.empty()) o["kind"] = d.Kind;
  if (!d.Key.empty()) o["key"] = d.Key;
  if (!d.Ref.empty()) o["ref"] = d.Ref;
  o["name"] = d.Name;
  o["first"] = d.First;
  if (d.Last != 0) o["last"] = d.Last;
  if (d.Revoked != 0) o["revoked"] = d.Revoked;
  if (d.Pending) o["pending"] = true;
  return o;
}

Json encodeRecords(const std::vector<ControllerDevice>& list) {
  Json a = Json::array();
  for (const auto& d : list) a.push_back(encodeRecord(d));
  return a;
}

std::expected<void, std::string> decodeRecords(const Json* v, std::string_view key,
                                               std::vector<ControllerDevice>& out) {
  out.clear();
  if (!v || v->is_null()) return {};
  if (!v->is_array())
    return std::unexpected("json: cannot unmarshal " + std::string(v->type_name()) +
                           " into field " + std::string(key) + " of type []ControllerDevice");
  for (const Json& e : *v) {
    ControllerDevice d;
    if (!e.is_null()) {
      base::ObjectReader r(e);
      r.get("kid", d.KID).get("kind", d.Kind).get("key", d.Key).get("ref", d.Ref);
      r.get("name", d.Name).get("first", d.First).get("last", d.Last);
      r.get("revoked", d.Revoked).get("pending", d.Pending);
      if (!r.ok()) return std::unexpected(r.error());
    }
    out.push_back(std::move(d));
  }
  return {};
}


// White space as Unicode defines it (what Go's strings.TrimSpace removes).
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// --- format ----------------------------------------------------------------------------

std::string encodeDevicesFile(const devicesFileT& f) {
  Json o = Json::object();
  o["v"] = f.V;
  if (!f.Owner.empty()) o["owner"] = f.Owner;
  if (f.Strict) o["strict"] = true;
  o["devices"] = encodeRecords(f.Devices);
  if (!f.Grants.empty()) o["grants"] = encodeRecords(f.Grants);
  if (!f.OldRevoked.empty()) {
    Json m = Json::object();
    for (const auto& [w, kids] : f.OldRevoked) m[w] = kids;
    o["old_revoked"] = std::move(m);
  }
  if (!f.OldOwners.empty()) {
    Json m = Json::object();
    for (const auto& [w, l] : f.OldOwners) {
      Json e = Json::object();
      if (l.Strict) e["strict"] = true;
      if (!l.Devices.empty()) e["devices"] = encodeRecords(l.Devices);
      if (!l.Grants.empty()) e["grants"] = encodeRecords(l.Grants);
      m[w] = std::move(e);
    }
    o["old_owners"] = std::move(m);
  }
  return base::marshalIndentJSON(o, " ");
}

std::expected<devicesFileT, std::string> decodeDevicesFile(std::string_view text) {
  auto parsed = base::parseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& j = *parsed;
  devicesFileT f;
  f.V = 0;
  if (!j.is_null()) {
    base::ObjectReader r(j);
    r.get("v", f.V).get("owner", f.Owner).get("strict", f.Strict);
    if (!r.ok()) return std::unexpected(r.error());
    if (auto ok = decodeRecords(r.raw("devices"), "devices", f.Devices); !ok)
      return std::unexpected(ok.error());
    if (auto ok = decodeRecords(r.raw("grants"), "grants", f.Grants); !ok)
      return std::unexpected(ok.error());
    if (const Json* m = r.raw("old_revoked"); m && !m->is_null()) {
      if (!m->is_object()) return std::unexpected(std::string("json: cannot unmarshal into field old_revoked"));
      for (const auto& [w, v] : m->items()) {
        std::vector<std::string> kids;
        if (!v.is_null()) {
          if (!v.is_array()) return std::unexpected(std::string("json: cannot unmarshal into field old_revoked"));
          for (const Json& k : v) {
            if (k.is_null()) kids.emplace_back();
            else if (k.is_string()) kids.push_back(k.get<std::string>());
            else return std::unexpected(std::string("json: cannot unmarshal into field old_revoked"));
          }
        }
        f.OldRevoked[w] = std::move(kids);
      }
    }
    if (const Json* m = r.raw("old_owners"); m && !m->is_null()) {
      if (!m->is_object()) return std::unexpected(std::string("json: cannot unmarshal into field old_owners"));
      for (const auto& [w, v] : m->items()) {
        ownerListT l;
        if (!v.is_null()) {
          base::ObjectReader lr(v);
          lr.get("strict", l.Strict);
          if (!lr.ok()) return std::unexpected(lr.error());
          if (auto ok = decodeRecords(lr.raw("devices"), "devices", l.Devices); !ok)
            return std::unexpected(ok.error());
          if (auto ok = decodeRecords(lr.raw("grants"), "grants", l.Grants); !ok)
            return std::unexpected(ok.error());
        }
        f.OldOwners[w] = std::move(l);
      }
    }
  }
  if (f.V != 1) return std::unexpected("controller_devices.json: unsupported version " + std::to_string(f.V));
  return f;
}

// --- pure functions ----------------------------------------------------------------------

std::string DeviceKeyMessage(std::string_view deviceID, std::int64_t minute,
                             base::ByteView transcriptHash) {
  std::string out(kDevKeyLabel);
  out.append(deviceID);
  out.push_back(':');
  out.append(std::to_string(minute));
  out.push_back(':');
  out.append(base::LowerHex(transcriptHash));
  return out;
}

base::Json encodeDeviceRecord(const ControllerDevice& d) { return encodeRecord(d); }

std::string DeviceKID(base::ByteView key) { return kidOf(key); }

std::string grantKID(std::string_view kind, std::string_view id) {
  std::string msg(kGrantLabel);
  msg.append(kind);
  msg.push_back(':');
  msg.append(id);
  return kidOf(base::asBytes(msg));
}

AuthDeviceKey authDeviceKey(std::string_view record) {
  AuthDeviceKey out;
  auto parsed = base::parseJSON(record);
  if (!parsed || !parsed->is_object()) return out;
  const Json* dk = base::member(*parsed, "dk");
  if (!dk) return out;
  out.present = true;
  const Json* dks = base::member(*parsed, "dks");
  if (!dk->is_string() || !dks || !dks->is_string()) return out;
  auto key = base::decodeBase64(dk->get_ref<const std::string&>(), base::Base64::Std);
  auto sig = base::decodeBase64(dks->get_ref<const std::string&>(), base::Base64::Std);
  if (!key || key->size() != 65 || (*key)[0] != 0x04) return out;
  if (!sig || sig->size() != 64) return out;
  out.key = std::move(*key);
  out.sig = std::move(*sig);
  if (const Json* dn = base::member(*parsed, "dn"); dn && dn->is_string())
    out.name = dn->get<std::string>();
  out.wellFormed = true;
  return out;
}

std::string CleanDeviceName(std::string_view name) {
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < name.size() && kept.size() < kMaxDeviceNameChars;) {
    const base::DecodedRune d = base::decodeRune(name.substr(i));
    i += d.width;
    const char32_t r = d.rune;
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
        r == base::kRuneError)
      continue;
    if (u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR) continue;
    kept.push_back(r);
  }
  std::size_t b = 0, e = kept.size();
  while (b < e && isUnicodeSpace(kept[b])) ++b;
  while (e > b && isUnicodeSpace(kept[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) base::appendRune(out, kept[i]);
  return out;
}

}  // namespace mossgate::termhost
