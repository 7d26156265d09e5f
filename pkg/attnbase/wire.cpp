#include "pkg/attnbase/wire.h"

namespace mossgate::attnbase {

namespace {

// An optional settings member: absent or null leaves it empty; anything but an object
// is an error.
std::expected<void, std::string> readSettings(const base::ObjectReader& r, std::string_view key,
                                              std::optional<AttnSecSettings>& out) {
  const base::Json* v = r.raw(key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return std::unexpected("json: cannot unmarshal non-object into field " + std::string(key));
  auto s = attnSecFromJSON(*v);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

}  // namespace

std::string encodeRequest(const Request& r) {
  base::Json j = base::Json::object();
  j["v"] = r.V;
  j["op"] = r.Op;
  if (r.Base) j["base"] = attnSecToJSON(*r.Base);
  if (!r.Sig.empty()) j["sig"] = r.Sig;
  if (r.Ts != 0) j["ts"] = r.Ts;
  return base::marshalJSON(j);
}

std::string encodeReply(const Reply& r) {
  base::Json j = base::Json::object();
  j["ok"] = r.OK;
  if (!r.Err.empty()) j["err"] = r.Err;
  j["base"] = r.Base ? attnSecToJSON(*r.Base) : base::Json(nullptr);
  if (!r.Nonce.empty()) j["nonce"] = r.Nonce;
  if (!r.User.empty()) j["user"] = r.User;
  if (r.Stored) j["stored"] = attnSecToJSON(*r.Stored);
  return base::marshalJSON(j);
}

std::expected<Request, std::string> parseRequest(std::string_view line) {
  auto j = base::parseJSON(line);
  if (!j) return std::unexpected(j.error());
  Request r;
  base::ObjectReader rd(*j);
  rd.get("v", r.V).get("op", r.Op).get("sig", r.Sig).get("ts", r.Ts);
  if (!rd.ok()) return std::unexpected(rd.error());
  if (auto b = readSettings(rd, "base", r.Base); !b) return std::unexpected(b.error());
  return r;
}

std::expected<Reply, std::string> parseReply(std::string_view line) {
  auto j = base::parseJSON(line);
  if (!j) return std::unexpected(j.error());
  Reply r;
  base::ObjectReader rd(*j);
  rd.get("ok", r.OK).get("err", r.Err).get("nonce", r.Nonce).get("user", r.User);
  if (!rd.ok()) return std::unexpected(rd.error());
  if (auto b = readSettings(rd, "base", r.Base); !b) return std::unexpected(b.error());
  if (auto b = readSettings(rd, "stored", r.Stored); !b) return std::unexpected(b.error());
  return r;
}

}  // namespace mossgate::attnbase
