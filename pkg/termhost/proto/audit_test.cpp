#include "pkg/termhost/proto/audit.h"

#include <gtest/gtest.h>

namespace mossgate::termhost {
namespace {

TEST(AuditLine, BuildsFieldsInOrder) {
  const struct {
    std::string got, want;
  } cases[] = {
      {AuditLine("keeper_quit").str(), "event=keeper_quit"},
      {AuditLine("keeper_spawn").num("kid", 7).num("pid", -1).word("name", "main").str(),
       "event=keeper_spawn kid=7 pid=-1 name=main"},
      {AuditLine("ky_pair_failed").word("device", "123456").text("err", "bad \"x\"\n", 200).str(),
       "event=ky_pair_failed device=123456 err=\"bad \\\"x\\\"\\n\""},
      // Free text cannot add a field or end the line.
      {AuditLine("x").text("err", "a b=c\nevent=forged").str(),
       "event=x err=\"a b=c\\nevent=forged\""},
      {AuditLine("x").text("err", "abcdef", 3).str(), "event=x err=\"abc\""},
      {AuditLine("x").text("err", "\xC3\xA4").str(), "event=x err=\"\\u00e4\""},
      {AuditLine("x").quoted("err", "\xC3\xA4\x01", 120).str(), "event=x err=\"\xC3\xA4\\x01\""},
      {AuditLine("x").fields("actor=wallet dev=abcd").fields("").num("n", 0u).str(),
       "event=x actor=wallet dev=abcd n=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace mossgate::termhost
