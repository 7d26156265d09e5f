// The usage monitor's keys of "attn.json": the switches "monitor" and "usage", the
// memory floor, the pressure level, the agent cap, the daily cost limit and the owner's
// prices. The settings reader decodes the file into one raw value per key and lets
// apply() fill the section, so a bad value of one key loses only that key.
//
// Pure functions over decoded JSON; thread-safe; nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/json.h"

namespace mossgate::termhost {

struct AttnSettings;

// Bounds of the number keys, as written (before rounding).
inline constexpr double kAttnMemFloorMaxMB = 1048576;
inline constexpr double kAttnMaxAgentsMax = 64;
inline constexpr double kAttnCostLimitMax = 100000;
inline constexpr double kAttnPriceMax = 10000;
inline constexpr std::size_t kAttnPricesMax = 64;
inline constexpr std::size_t kAttnPriceNameMax = 64;
// The floor when "mem_free_min_mb" is unset: 1 GiB.
inline constexpr std::uint64_t kAttnMemFloorDefault = 1ULL << 30;

// The monitor's section of the settings.
struct AttnMonSettings {
  bool Monitor = false;                        // "monitor"
  bool Usage = false;                          // "usage"
  std::optional<std::int64_t> MemFreeMinMB{};  // "mem_free_min_mb", MiB
  std::string MemAlertPressure{};              // "mem_alert_pressure": "high", "critical", "off" or ""
  std::int64_t MaxAgents = 0;                  // "max_agents": 0 no cap
  double DailyCostLimit = 0;                   // "daily_cost_limit", US dollars; 0 none
  base::Json Prices = base::Json::object();    // "prices": model name -> price record

  // The free-memory floor in bytes (0: the floor is off).
  std::uint64_t MemFreeMin() const;
  // The pressure level at which memory counts as short: "critical", "off" or "high".
  std::string AlertLevel() const;
};

// The seven keys as decoded from the file, each absent (or null) when not given.
struct attnMonRaw {
  std::optional<base::Json> monitor, usage, memFreeMinMB, memAlertPressure, maxAgents, dailyCostLimit,
      prices;

  // Takes the keys from the decoded object (names matched as the settings reader does).
  static attnMonRaw from(const base::Json& obj);
  // Fills s from the raw values; a refused key leaves its field at the default.
  void apply(AttnMonSettings& s) const;
};

// A raw value that is a finite JSON number: (true, value); otherwise (false, 0).
std::pair<bool, double> attnRawNum(const std::optional<base::Json>& raw);

// The monitor's section of a settings record, and back.
AttnMonSettings attnMonOf(const AttnSettings& s);
void attnMonInto(const AttnMonSettings& m, AttnSettings& s);

}  // namespace mossgate::termhost
