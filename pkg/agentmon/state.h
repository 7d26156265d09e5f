// The usage state: token totals of the coding agents per day, agent, project, model and
// flags, with what the scanner knows of each log it reads. Plain values; the daily
// summary (prices.h) reads the buckets.
//
// A day is a ten-character "YYYY-MM-DD" text in the zone of the scanner; such texts sort
// in calendar order and every comparison of days is a comparison of these texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace mossgate::agentmon {

// Token counts of usage records, with the flags that split buckets.
struct Tokens {
  std::int64_t In = 0;       // "in": input tokens not read from a cache
  std::int64_t Out = 0;      // "out": output tokens
  std::int64_t CacheRd = 0;  // "cache_read": input tokens read from a cache
  std::int64_t CacheW5 = 0;  // "cache_write_5m": input written to a cache kept 5 minutes
  std::int64_t CacheW1 = 0;  // "cache_write_1h": input written to a cache kept 1 hour
  bool Long = false;         // "long": records of more than 100000 prompt tokens
  bool Fast = false;         // "fast": records of the agent's fast mode
  std::int64_t Calls = 0;    // "calls": number of records added
};

// The totals of one day, agent, project, model and flag combination; the token fields
// sit at the bucket's own level.
struct Bucket : Tokens {
  std::string Day;
  std::string Agent;    // "claude", "codex" or "gemini"
  std::string Project;  // last element of the working directory; empty for Gemini
  std::string Model;    // normalized with NormModel
};

// What the scanner knows of one log file.
struct FileState {
  std::int64_t Off = 0;
  std::int64_t Size = 0;
  std::int64_t Mod = 0;  // nanoseconds since the Unix epoch
  bool Done = false;
  std::string Model;
  std::string Project;
  bool Records = false;
  std::int64_t TotIn = 0;
  std::int64_t TotCach = 0;
  std::int64_t TotOut = 0;
  bool Skip = false;
};

// The usage state ("attn_usage.json").
struct State {
  int V = 1;
  std::map<std::string, FileState> Files;  // by full path
  std::map<std::string, std::string> Seen;  // record key -> day
  std::map<std::string, Bucket> Buckets;    // bucket key -> bucket
  bool Gemini = false;                      // the Gemini log existed at the last pass
};

}  // namespace mossgate::agentmon
