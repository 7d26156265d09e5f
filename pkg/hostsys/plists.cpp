#include "pkg/hostsys/plists.h"

#include <initializer_list>

#include "pkg/base/xml.h"
#include "pkg/hostsys/install.h"
#include "platform/syslayout.h"

namespace mossgate::hostsys {

namespace {

std::string element(int depth, std::string_view tag, std::string_view text) {
  return std::string(depth, '\t') + "<" + std::string(tag) + ">" + base::xmlEscape(text) + "</" +
         std::string(tag) + ">\n";
}

std::string line(int depth, std::string_view text) { return std::string(depth, '\t') + std::string(text) + "\n"; }

}  // namespace

std::expected<std::string, std::string> ClassicPlist(std::string_view team) {
  if (!team.empty() && !ValidTeamID(team)) return std::unexpected("hostsys: bad Team ID");
  // A launchd job is a macOS format by nature: it names the macOS paths of the map.
  const std::string_view copy = platform::kSysRootCopy.macOS;
  const std::string_view log = platform::kSysSupervisorLog.macOS;
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += element(1, "key", "Label");
  out += element(1, "string", platform::kSysServiceName.macOS);
  out += element(1, "key", "ProgramArguments");
  out += line(1, "<array>");
  for (std::string_view arg : {copy, std::string_view("system"), std::string_view("--installed")}) {
    out += element(2, "string", arg);
  }
  out += line(1, "</array>");
  if (!team.empty()) {
    out += element(1, "key", "SpawnConstraint");
    out += line(1, "<dict>");
    out += element(2, "key", "team-identifier");
    out += element(2, "string", team);
    out += element(2, "key", "signing-identifier");
    out += element(2, "string", "com.mossgate.host");
    out += element(2, "key", "validation-category");
    out += element(2, "integer", "6");
    out += line(1, "</dict>");
  }
  out += element(1, "key", "RunAtLoad");
  out += line(1, "<true/>");
  out += element(1, "key", "KeepAlive");
  out += line(1, "<true/>");
  out += element(1, "key", "StandardOutPath");
  out += element(1, "string", log);
  out += element(1, "key", "StandardErrorPath");
  out += element(1, "string", log);
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

}  // namespace mossgate::hostsys
