// Test fakes for the power settings and the authenticated restart: a test root with
// shell scripts at the tools' paths that play a machine's settings from a state file and
// record every call, and one request sent to a Server over a real socket pair.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "pkg/base/fd.h"
#include "pkg/base/json.h"
#include "pkg/hostsys/authrestart.h"
#include "pkg/hostsys/power.h"
#include "pkg/hostsys/socket.h"
#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys::testing {

// Sends line (a line feed is added) to Handle over a socket pair and returns the reply
// parsed (null when it is not JSON).
inline base::Json askServer(Server& srv, const std::string& line) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  base::OwnedFd client(sv[0]);
  base::OwnedFd server(sv[1]);
  std::jthread t([&srv, s = std::move(server)]() mutable { Handle(srv, std::move(s)); });
  const std::string out = line + "\n";
  if (::send(client.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return nullptr;
  std::string reply;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(client.get(), buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  t.join();
  auto j = base::parseJSON(reply);
  return j ? *j : base::Json(nullptr);
}

// A private root (MOSSGATE_TEST_ROOT) holding the support directory and fake pmset,
// systemsetup and fdesetup. The machine's settings are lines "key=value" in the file
// "state" of data(); a file "fail_<key>" makes a change of that key fail, "pmset_fails"
// makes pmset's read fail. Every call is appended to "calls" as the tool's name and its
// arguments; fdesetup keeps the standard input of its last "authrestart" in "stdin" and
// answers "isactive" and "supportsauthrestart" from the files of those names.
class FakeTools {
 public:
  FakeTools() : env_(std::string(platform::kTestRootEnv), root_.str()) {
    namespace fs = std::filesystem;
    fs::create_directories(root_.path() / "etc");
    fs::create_directories(data());
    ::mkdir(platform::rootSupportDir().c_str(), 0755);
    ::chmod(platform::rootSupportDir().c_str(), 0755);
    ::chmod(root_.str().c_str(), 0755);
    setState("sleep=10\ndisksleep=10\nautorestart=0\nwomp=0\nrestartfreeze=off\n");
    write("isactive", "true\n");
    write("supportsauthrestart", "true\n");
    const std::string d = data().string();
    tool(kSysPmset,
         "echo \"pmset $*\" >> " + d + "/calls\n"
         "if [ \"$1\" = -g ]; then\n"
         "  [ -f " + d + "/pmset_fails ] && { echo 'pmset: read failed'; exit 1; }\n"
         "  echo 'Battery Power:'; echo ' sleep                1'; echo ' womp                 0'\n"
         "  echo 'AC Power:'\n"
         "  for k in sleep disksleep autorestart womp; do\n"
         "    v=$(sed -n \"s/^$k=//p\" " + d + "/state)\n"
         "    [ -n \"$v\" ] && echo \" $k                $v\"\n"
         "  done\n"
         "  exit 0\n"
         "fi\n"
         "shift\n"
         "for k in \"$@\"; do [ -f " + d + "/fail_$k ] && { echo \"pmset: cannot set $k\"; exit 1; }; done\n"
         "while [ $# -ge 2 ]; do\n"
         "  sed -i \"/^$1=/d\" " + d + "/state; echo \"$1=$2\" >> " + d + "/state; shift 2\n"
         "done\n");
    tool(kSysSystemsetup,
         "echo \"systemsetup $*\" >> " + d + "/calls\n"
         "case \"$1\" in\n"
         "-getrestartfreeze) echo \"Restart After Freeze: $(sed -n 's/^restartfreeze=//p' " + d + "/state)\";;\n"
         "-setrestartfreeze) [ -f " + d + "/fail_restartfreeze ] && exit 1\n"
         "  sed -i '/^restartfreeze=/d' " + d + "/state; echo \"restartfreeze=$2\" >> " + d + "/state;;\n"
         "esac\n");
    tool(kSysFdesetup,
         "echo \"fdesetup $*\" >> " + d + "/calls\n"
         "env | sort > " + d + "/env\n"
         "case \"$1\" in\n"
         "isactive) cat " + d + "/isactive;;\n"
         "supportsauthrestart) cat " + d + "/supportsauthrestart;;\n"
         "authrestart) cat > " + d + "/stdin; [ -f " + d + "/fail_authrestart ] && exit 1; exit 0;;\n"
         "esac\n");
  }

  std::filesystem::path data() const { return root_.path() / "fake"; }
  std::string read(const std::string& name) const { return testsupport::readText(data() / name); }
  void write(const std::string& name, std::string_view text) const { testsupport::writeText(data() / name, text); }
  void setState(std::string_view text) const { write("state", text); }
  std::string calls() const { return read("calls"); }
  void clearCalls() const { write("calls", ""); }
  // The record file's path, bytes and existence.
  std::string recordPath() const { return platform::rootSupportFile(kPowerRecordName); }
  std::string record() const { return testsupport::readText(recordPath()); }
  bool hasRecord() const { return std::filesystem::exists(recordPath()); }

 private:
  void tool(const platform::SysPath& role, const std::string& body) const {
    const std::filesystem::path p = platform::sysPath(role);
    std::filesystem::create_directories(p.parent_path());
    testsupport::writeText(p, "#!/bin/sh\n" + body, 0755);
  }

  testsupport::TempDir root_;
  testsupport::ScopedEnv env_;
};

}  // namespace mossgate::hostsys::testing
