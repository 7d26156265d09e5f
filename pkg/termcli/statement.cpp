#include "pkg/termcli/statement.h"

#include <algorithm>
#include <chrono>

#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/termpair/termpair.h"
#include "pkg/termticket/evm.h"
#include "pkg/termticket/ticket.h"

namespace mossgate::termcli {
namespace {

bool isNameChar(char c) {
  return base::isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '-';
}

// ^[A-Za-z0-9._-]([A-Za-z0-9._ -]{0,30}[A-Za-z0-9._-])?$
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 32) return false;
  if (!isNameChar(n.front()) || !isNameChar(n.back())) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return isNameChar(c) || c == ' '; });
}

bool validDeviceID(std::string_view id) {
  return id.size() >= 6 && id.size() <= 12 && std::all_of(id.begin(), id.end(), base::isDigit);
}

// Whole seconds in years 2000 to 9999.
bool validTime(base::SysTime t) {
  if (t.time_since_epoch() % std::chrono::seconds(1) != std::chrono::nanoseconds(0)) return false;
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return ymd.year() >= std::chrono::year(2000) && ymd.year() <= std::chrono::year(9999);
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.append(items[i]);
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::string_view ErrorText(Error) { return "termcli: statement not canonical"; }

bool ValidDeviceList(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxDevices) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!validDeviceID(ids[i])) return false;
    if (i > 0 && !(ids[i - 1] < ids[i])) return false;
  }
  return true;
}

std::optional<Error> Statement::Validate() const {
  const bool ok = termticket::ValidDelegID(DelegID) && termticket::IsLowerEvmAddress(Wallet) && termticket::CanonicalKey(Key) &&
                  validName(Name) && termticket::ValidPermSet(Perms) &&
                  (AllDevices ? Devices.empty() : ValidDeviceList(Devices)) && validTime(Issued) &&
                  validTime(Expires) && Expires > Issued && Expires - Issued <= kMaxStatementLifetime;
  if (!ok) return Error::NotCanonical;
  return std::nullopt;
}

std::expected<std::string, Error> Statement::Build() const {
  if (auto err = Validate()) return std::unexpected(*err);
  const std::string values[8] = {
      Wallet,
      Key,
      termpair::Fingerprint(Key),
      Name,
      AllDevices ? std::string("*") : join(Devices),
      join(Perms),
      base::formatRFC3339(Issued),
      base::formatRFC3339(Expires),
  };
  std::string out;
  out.append(kStatementTag).append(DelegID);
  out.push_back('\n');
  out.append(kNoticeLine1);
  out.push_back('\n');
  out.append(kNoticeLine2);
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back('\n');
    out.append(kStatementLabels[i]).append(values[i]);
  }
  if (out.size() > kMaxStatementSize) return std::unexpected(Error::NotCanonical);
  return out;
}

bool Statement::Covers(std::string_view device) const {
  if (AllDevices) return true;
  return std::binary_search(Devices.begin(), Devices.end(), device,
                            [](const auto& a, const auto& b) { return std::string_view(a) < std::string_view(b); });
}

std::expected<Statement, Error> Parse(std::string_view text) {
  const auto bad = std::unexpected(Error::NotCanonical);
  if (text.empty() || text.size() > kMaxStatementSize) return bad;
  for (char c : text)
    if (c != '\n' && (c < 0x20 || c > 0x7e)) return bad;
  std::vector<std::string> lines = split(text, '\n');
  if (lines.size() != 11) return bad;
  if (lines[0].rfind(kStatementTag, 0) != 0 || lines[1] != kNoticeLine1 || lines[2] != kNoticeLine2) return bad;
  std::string_view values[8];
  for (std::size_t i = 0; i < 8; ++i) {
    std::string_view line = lines[i + 3];
    if (line.substr(0, kStatementLabels[i].size()) != kStatementLabels[i]) return bad;
    values[i] = line.substr(kStatementLabels[i].size());
  }
  Statement s;
  s.DelegID = lines[0].substr(kStatementTag.size());
  s.Wallet = values[0];
  s.Key = values[1];
  s.Name = values[3];
  if (values[4] == "*") s.AllDevices = true;
  else s.Devices = split(values[4], ',');
  s.Perms = split(values[5], ',');
  auto issued = base::parseRFC3339(values[6]);
  auto expires = base::parseRFC3339(values[7]);
  if (!issued || !expires) return bad;
  s.Issued = *issued;
  s.Expires = *expires;
  auto built = s.Build();
  if (!built || *built != text) return bad;
  return s;
}

}  // namespace mossgate::termcli
