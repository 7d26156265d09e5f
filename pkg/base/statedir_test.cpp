#include "pkg/base/statedir.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

// Sets (or, with nullopt, removes) an environment variable for one scope.
class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvScope() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HostStateDirTest, FollowsTheDaemonsRule) {
  struct Case {
    std::optional<std::string> hostDir, xdg, home;
    std::string want;
  } cases[] = {
      {"/srv/mg", "/x", "/h", "/srv/mg"},
      {"", "/x", "/h", "/x/mossgate-host"},
      {std::nullopt, "/x/", "/h", "/x/mossgate-host"},
      {std::nullopt, "relative", "/h", "/h/.config/mossgate-host"},
      {std::nullopt, "", "/h", "/h/.config/mossgate-host"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/mossgate-host"},
  };
  for (const Case& c : cases) {
    EnvScope a("MOSSGATE_HOST_DIR", c.hostDir), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto got = hostStateDir();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HostStateDirTest, WithoutHomeTheAccountDatabaseNamesIt) {
  EnvScope a("MOSSGATE_HOST_DIR", std::nullopt), b("XDG_CONFIG_HOME", std::nullopt), h("HOME", std::nullopt);
  const struct passwd* pw = ::getpwuid(::getuid());
  auto got = hostStateDir();
  if (!pw || !pw->pw_dir || !pw->pw_dir[0]) {
    EXPECT_FALSE(got);
    return;
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::string(pw->pw_dir) + "/.config/mossgate-host");
}

}  // namespace
}  // namespace mossgate::base
