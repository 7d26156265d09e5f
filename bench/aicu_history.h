// What the computer-use benchmarks share: a 100-step conversation as the step loop stores
// it (the owner's instruction, then per step a click and its result with a 150 KB
// screenshot), built once.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include "pkg/aicu/conv.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"

namespace mossgate::benchsupport {

using base::Json;

inline constexpr int kHistorySteps = 100;
inline constexpr std::size_t kShotBytes = 150 * 1024;  // about 200 KB once in base64

inline const aicu::History& aicuHistory() {
  static const aicu::History h = [] {
    std::mt19937_64 rng(101);
    aicu::History out;
    out.push_back(aicu::rawText(aicu::marshal(
        Json::object({{"role", "user"}, {"content", "<owner_instruction>file the receipts</owner_instruction>"}}))));
    for (int i = 0; i < kHistorySteps; ++i) {
      const std::string id = "toolu_" + std::to_string(i);
      Json call = Json::object({{"type", "tool_use"},
                                {"id", id},
                                {"name", "left_click"},
                                {"toolset_name", "computer"},
                                {"input", Json::object({{"coordinate", Json::array({640, 400})}})}});
      out.push_back(aicu::rawText(aicu::marshal(Json::object(
          {{"role", "assistant"},
           {"content", Json::array({Json::object({{"type", "text"}, {"text", "Clicking the next receipt."}}), call})}}))));
      std::string shot(kShotBytes, '\0');
      for (auto& c : shot) c = static_cast<char>(rng());
      shot[0] = '\xff';
      shot[1] = '\xd8';
      Json image = Json::object(
          {{"type", "image"},
           {"source", Json::object({{"type", "base64"},
                                    {"media_type", "image/jpeg"},
                                    {"data", base::encodeBase64(std::string_view(shot), base::Base64::Std)}})}});
      Json result = Json::object({{"type", "tool_result"},
                                  {"tool_use_id", id},
                                  {"toolset_name", "computer"},
                                  {"content", Json::array({Json::object({{"type", "text"}, {"text", "OK"}}), image})}});
      out.push_back(aicu::rawText(aicu::marshal(Json::object({{"role", "user"}, {"content", Json::array({result})}}))));
    }
    return out;
  }();
  return h;
}

inline std::size_t aicuHistoryBytes() {
  std::size_t n = 0;
  for (const auto& m : aicuHistory()) n += m->size();
  return n;
}

}  // namespace mossgate::benchsupport
