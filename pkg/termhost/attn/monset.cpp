#include "pkg/termhost/attn/monset.h"

#include <cmath>

#include "pkg/termhost/attn/settings.h"

namespace mossgate::termhost {

using base::Json;

std::uint64_t AttnMonSettings::MemFreeMin() const {
  if (!MemFreeMinMB) return kAttnMemFloorDefault;
  return static_cast<std::uint64_t>(*MemFreeMinMB) * 1048576ULL;
}

std::string AttnMonSettings::AlertLevel() const {
  if (MemAlertPressure == "critical" || MemAlertPressure == "off") return MemAlertPressure;
  return "high";
}

namespace {

std::optional<Json> rawOf(const Json& obj, std::string_view key) {
  const Json* v = base::member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

bool literalTrue(const std::optional<Json>& v) { return v && v->is_boolean() && v->get<bool>(); }

// The integer of a number accepted within [lo, hi] as written, rounded halves away from
// zero (std::round does exactly that).
std::optional<std::int64_t> roundedIn(const std::optional<Json>& raw, double lo, double hi) {
  auto [ok, v] = attnRawNum(raw);
  if (!ok || v < lo || v > hi) return std::nullopt;
  return static_cast<std::int64_t>(std::round(v));
}

// One price field: absent or null is 0; anything but a number in 0..10000 refuses the
// member.
bool priceField(const Json& rec, std::string_view key, double& out) {
  const Json* v = base::member(rec, key);
  if (!v || v->is_null()) {
    out = 0;
    return true;
  }
  if (!v->is_number()) return false;
  const double d = v->get<double>();
  if (!std::isfinite(d) || d < 0 || d > kAttnPriceMax) return false;
  out = d;
  return true;
}

// Whether the member is a price record to keep.
bool acceptPrice(const Json& rec) {
  if (!rec.is_object()) return false;
  static constexpr std::string_view keys[] = {"in", "out", "cache_read", "cache_write_5m", "cache_write_1h"};
  double v[5] = {};
  for (std::size_t i = 0; i < 5; ++i)
    if (!priceField(rec, keys[i], v[i])) return false;
  return v[0] > 0 || v[1] > 0;
}

}  // namespace

std::pair<bool, double> attnRawNum(const std::optional<Json>& raw) {
  if (!raw || !raw->is_number()) return {false, 0};
  const double d = raw->get<double>();
  if (!std::isfinite(d)) return {false, 0};
  return {true, d};
}

attnMonRaw attnMonRaw::from(const Json& obj) {
  attnMonRaw r;
  if (!obj.is_object()) return r;
  r.monitor = rawOf(obj, "monitor");
  r.usage = rawOf(obj, "usage");
  r.memFreeMinMB = rawOf(obj, "mem_free_min_mb");
  r.memAlertPressure = rawOf(obj, "mem_alert_pressure");
  r.maxAgents = rawOf(obj, "max_agents");
  r.dailyCostLimit = rawOf(obj, "daily_cost_limit");
  r.prices = rawOf(obj, "prices");
  return r;
}

void attnMonRaw::apply(AttnMonSettings& s) const {
  s = AttnMonSettings{};
  s.Monitor = literalTrue(monitor);
  s.Usage = literalTrue(usage);
  s.MemFreeMinMB = roundedIn(memFreeMinMB, 0, kAttnMemFloorMaxMB);
  if (memAlertPressure && memAlertPressure->is_string()) {
    const auto& p = memAlertPressure->get_ref<const std::string&>();
    if (p == "high" || p == "critical" || p == "off") s.MemAlertPressure = p;
  }
  s.MaxAgents = roundedIn(maxAgents, 1, kAttnMaxAgentsMax).value_or(0);
  if (auto [ok, v] = attnRawNum(dailyCostLimit); ok && v > 0 && v <= kAttnCostLimitMax) s.DailyCostLimit = v;
  if (prices && prices->is_object()) {
    // The file's member order; the first 64 valid members are kept.
    std::size_t kept = 0;
    for (auto it = prices->begin(); it != prices->end() && kept < kAttnPricesMax; ++it) {
      if (it.key().empty() || it.key().size() > kAttnPriceNameMax) continue;
      if (acceptPrice(it.value())) {
        s.Prices[it.key()] = it.value();
        ++kept;
      }
    }
  }
}

AttnMonSettings attnMonOf(const AttnSettings& s) {
  AttnMonSettings m;
  m.Monitor = s.Monitor;
  m.Usage = s.Usage;
  m.MemFreeMinMB = s.MemFreeMinMB;
  m.MemAlertPressure = s.MemAlertPressure;
  m.MaxAgents = s.MaxAgents;
  m.DailyCostLimit = s.DailyCostLimit;
  m.Prices = s.Prices.is_object() ? s.Prices : Json::object();
  return m;
}

void attnMonInto(const AttnMonSettings& m, AttnSettings& s) {
  s.Monitor = m.Monitor;
  s.Usage = m.Usage;
  s.MemFreeMinMB = m.MemFreeMinMB;
  s.MemAlertPressure = m.MemAlertPressure;
  s.MaxAgents = m.MaxAgents;
  s.DailyCostLimit = m.DailyCostLimit;
  s.Prices = m.Prices;
}

}  // namespace mossgate::termhost
