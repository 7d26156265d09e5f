// The inbox document, its size shedding, report items, the key record, visibility, and
// the pure records of the attention frame (answers, results, reply texts, request ids,
// chunks).
#include "pkg/termhost/attn/inbox.h"

#include <gtest/gtest.h>

#include "pkg/termhost/attn/frames.h"

namespace mossgate::termhost {
namespace {

using base::Json;

TEST(AttnInbox, EmptyDocument) {
  std::vector<AttnItem> none;
  auto [doc, cut] = stateJSON(none);
  EXPECT_EQ(doc, R"({"v":3,"uv":"17.0.0","items":[]})");
  EXPECT_FALSE(cut);
}

TEST(AttnInbox, ItemKeysInOrderAndEmptyOnesLeftOut) {
  attnSess a;
  a.state = "idle";
  a.agent = "codex";
  AttnItem bare = attnItemOf(a, 3, "w", false);
  EXPECT_EQ(jsonNoEscape(bare.toJson()), R"({"sid":3,"name":"w","state":"idle","agent":"codex"})");

  a.state = "waiting";
  a.attn = std::string(32, 'a');
  a.kind = "permission";
  a.src = "hook";
  a.since = base::fromUnixMillis(1700000000123);
  a.tool = "Bash";
  a.detail = "\u2502 ls <x>";
  a.msg = "ok\n\nnext";
  a.detailLen = 8;
  a.detailLines = 1;
  a.decide = newAttnDecision();
  a.frozen = true;
  a.queue.emplace_back();
  AttnItem it = attnItemOf(a, 3, "w", true);
  EXPECT_EQ(jsonNoEscape(it.toJson()),
            R"({"sid":3,"name":"w","state":"frozen","attn":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
            R"("kind":"permission","agent":"codex","src":"hook","answerable":true,"watched":true,)"
            R"("since":1700000000123,"tool":["Bash"],"lines":[{"m":"main","t":["ls <x>"]}],)"
            R"("msg":[["ok"],[],["next"]],"detailLen":8,"detailLines":1,"queued":1})");

  // A cut anywhere marks the item; a non-ASCII tool name marks it nonAscii.
  a.toolCut = true;
  a.tool = "B\u00e9";
  it = attnItemOf(a, 3, "w", false);
  EXPECT_TRUE(it.DetailCut);
  EXPECT_TRUE(it.NonAscii);
}

// Items whose detail makes the document too big for one frame lose their texts, the
// longest first and the earlier on a tie, until it fits.
TEST(AttnInbox, SheddingToOneFrame) {
  auto item = [](std::uint32_t sid, std::size_t detail, std::size_t msg) {
    AttnItem it;
    it.Sid = sid;
    it.Name = "s" + std::to_string(sid);
    it.State = "waiting";
    it.Attn = std::string(32, 'a' + sid);
    it.Detail = std::string(detail, 'd');
    it.Msg = std::string(msg, 'm');
    it.DetailLen = static_cast<std::int64_t>(detail);
    it.DetailLines = 1;
    return it;
  };
  // Two of equal length (the first goes), one short one that stays.
  std::vector<AttnItem> items = {item(1, 33000, 1000), item(2, 33000, 1000), item(3, 100, 5)};
  auto [doc, cut] = stateJSON(items);
  EXPECT_TRUE(cut);
  EXPECT_LE(doc.size() + 1, kAttnMaxPayload);
  EXPECT_TRUE(items[0].DetailCut);
  EXPECT_EQ(items[0].DetailHidden, 34000);
  EXPECT_EQ(items[0].DetailHiddenLines, 1);
  EXPECT_TRUE(items[0].Lines.empty());
  EXPECT_FALSE(items[1].DetailCut);
  EXPECT_FALSE(items[2].DetailCut);
  auto j = Json::parse(doc);
  EXPECT_FALSE(j["items"][0].contains("lines"));
  EXPECT_FALSE(j["items"][0].contains("msg"));
  EXPECT_TRUE(j["items"][1].contains("lines"));

  // A document that fits is left whole.
  std::vector<AttnItem> small = {item(1, 1000, 10)};
  EXPECT_FALSE(stateJSON(small).second);
  // Nothing left to drop: the document stays as it is.
  std::vector<AttnItem> names;
  for (std::uint32_t i = 0; i < 3000; ++i) names.push_back(item(i % 20, 0, 0));
  auto [big, bigCut] = stateJSON(names);
  EXPECT_FALSE(bigCut);
  EXPECT_GT(big.size(), kAttnMaxPayload);
}

// Beyond the texts: exec card commands are cut, then the features' cards and then the
// external sessions are shed from the end; terminal sessions always stay.
TEST(AttnInbox, CardCommandsThenWholeItemsGo) {
  auto term = [](std::uint32_t sid) {
    AttnItem it;
    it.Sid = sid;
    it.Name = "s";
    it.State = "idle";
    return it;
  };
  auto ext = [](std::uint32_t sid, std::size_t cmd, std::size_t pad) {
    AttnItem it;
    it.Sid = sid;
    it.Name = "exec-x";
    it.State = "waiting";
    it.Ext = true;
    it.Exec = Json{{"cmd", std::string(cmd, 'c')}, {"cwd", std::string(pad, 'w')}};
    return it;
  };
  auto card = [](std::uint32_t sid, std::size_t pad) {
    AttnItem it;
    it.Sid = sid;
    it.Name = "card";
    it.State = "idle";
    it.Boot = Json{{"pad", std::string(pad, 'b')}};
    return it;
  };
  auto sids = [](const std::vector<AttnItem>& items) {
    std::vector<std::uint32_t> out;
    for (const AttnItem& it : items) out.push_back(it.Sid);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<AttnItem> items;
    std::vector<std::uint32_t> left;
    int cmds, shed;
  } cases[] = {
      {"a long command alone", {term(1), ext(0x40000001, 100000, 10)}, {1, 0x40000001}, 1, 0},
      {"cards from the end",
       {term(1), ext(0x40000001, 10, 25000), card(0xFFFFFF03, 25000), ext(0x40000002, 10, 10), card(0xFFFFFF10, 25000),
        card(0xFFFFFF14, 25000)},
       {1, 0x40000001, 0xFFFFFF03, 0x40000002},
       0, 2},
      {"then external sessions",
       {term(1), ext(0x40000001, 10, 40000), card(0xFFFFFF03, 20000), ext(0x40000002, 10, 40000)},
       {1, 0x40000001},
       0, 2},
  };
  for (auto& c : cases) {
    AttnTrim trim;
    auto [doc, cut] = stateJSON(c.items, &trim);
    EXPECT_LE(doc.size() + 1, kAttnMaxPayload) << c.name;
    EXPECT_EQ(sids(c.items), c.left) << c.name;
    EXPECT_EQ(trim.cmds, c.cmds) << c.name;
    EXPECT_EQ(trim.shed, c.shed) << c.name;
    EXPECT_EQ(Json::parse(doc)["items"].size(), c.left.size()) << c.name;
  }
  // The size kept while shedding is the document's own, to the byte: a document one
  // byte within the frame loses nothing, and shedding stops as soon as the rest fits.
  {
    std::vector<AttnItem> probe = {term(1), ext(0x40000001, 10, 0)};
    const std::size_t base = stateJSON(probe).first.size();
    const std::size_t pad = kAttnMaxPayload - 1 - base;
    std::vector<AttnItem> exact = {term(1), ext(0x40000001, 10, pad)};
    auto [doc, cut] = stateJSON(exact);
    EXPECT_EQ(doc.size() + 1, kAttnMaxPayload);
    EXPECT_EQ(exact.size(), 2u);
    std::vector<AttnItem> over = {term(1), ext(0x40000001, 10, pad), ext(0x40000002, 10, 10)};
    AttnTrim trim;
    auto [rest, restCut] = stateJSON(over, &trim);
    EXPECT_EQ(rest.size() + 1, kAttnMaxPayload);
    EXPECT_EQ(sids(over), (std::vector<std::uint32_t>{1, 0x40000001}));
    EXPECT_EQ(trim.shed, 1);
  }
  // A cut command ends in the cut mark.
  std::vector<AttnItem> one = {ext(0x40000001, 100000, 0)};
  stateJSON(one);
  const std::string cmd = one[0].Exec["cmd"];
  EXPECT_EQ(cmd, std::string(kAttnCardCmdMax - kAttnCut.size(), 'c') + std::string(kAttnCut));
  // Terminal sessions are never shed: a document of them alone may stay too large.
  std::vector<AttnItem> terms;
  for (std::uint32_t i = 0; i < 5000; ++i) terms.push_back(term(i % 20 + 1));
  AttnTrim trim;
  auto [big, bigCut] = stateJSON(terms, &trim);
  EXPECT_GT(big.size(), kAttnMaxPayload);
  EXPECT_EQ(trim.shed, 0);
}

TEST(AttnInbox, ReportItemAndKeyRecord) {
  AttnItem it;
  it.Sid = 0x40000001;
  it.Name = "ext";
  it.State = "waiting";
  it.Ext = true;
  it.Run = Json{{"id", "r1"}, {"i", 1}, {"n", 2}};
  it.TaskCode = "T1";
  EXPECT_EQ(jsonNoEscape(attnReportOf(it).toJson()),
            R"({"sid":1073741825,"state":"waiting","run":"r1","task":"T1"})");
  it.Ext = false;
  EXPECT_EQ(attnReportOf(it).Name, "ext");

  AttnKeyInfo k;
  k.Kid = "k1";
  k.Epoch = 7;
  k.Key = {0xfb, 0xff, 0x01};  // the rest zero
  k.Seq = 9;
  EXPECT_EQ(attnKeyRecord("dev", k),
            R"({"v":1,"device":"dev","kid":"k1","epoch":7,"key":"-_8BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","seq":9})");
}

TEST(AttnInbox, Visibility) {
  Actor owner;
  owner.Kind = "wallet";
  Actor cliA;
  cliA.Kind = "cli";
  cliA.DelegID = "A";
  Actor cliB = cliA;
  cliB.DelegID = "B";
  Actor guest;
  guest.Kind = "guest";
  auto g = std::make_shared<ShareGrant>();
  g->Sid = 2;
  g->Created = 500;
  guest.Share = g;
  struct Case {
    const Actor* who;
    std::uint32_t sid;
    std::int64_t created;
    const Actor* sessOwner;
    bool want;
  } cases[] = {
      {&owner, 1, 1, &cliA, true},   {&cliA, 1, 1, &cliA, true},
      {&cliA, 1, 1, &cliB, false},   {&cliA, 1, 1, &owner, false},
      {&guest, 2, 500, &owner, true}, {&guest, 2, 501, &owner, false},
      {&guest, 3, 500, &owner, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(attnVisible(*c.who, c.sid, c.created, *c.sessOwner), c.want)
        << c.who->Kind << " " << c.sid << " " << c.created;
}

TEST(AttnFrameRecords, ChunkBoundaries) {
  const std::vector<std::uint8_t> hdr = {1, 2, 3, 4, 5, 6, 7, 8};
  auto pieces = [&](std::size_t n) {
    std::vector<std::uint8_t> data(n, 0x5a);
    return attnChunks(0x9a, hdr, data);
  };
  auto one = pieces(0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (base::Bytes{0x9a, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 1, 0}));
  auto full = pieces(65505);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ((*full)[0].size(), 65518u);
  auto two = pieces(65506);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].size(), 14u);
  EXPECT_EQ((*two)[1][9], 1);   // index
  EXPECT_EQ((*two)[1][11], 2);  // count
  auto most = pieces(32 * 65505);
  ASSERT_TRUE(most);
  EXPECT_EQ(most->size(), 32u);
  EXPECT_FALSE(pieces(32 * 65505 + 1));
}

TEST(AttnFrameRecords, ReplyTextsAndRequestIds) {
  struct {
    std::string text;
    bool ok;
  } replies[] = {
      {"yes please", true},          {"", true},
      {"caf\u00e9 \u2713", true},    {"a\nb", false},
      {"tab\there", false},          {"del\x7f", false},
      {"c1 \u0085", false},          {"bad \xff", false},
      {std::string(1024, 'x'), true}, {std::string(1025, 'x'), false},
  };
  for (const auto& r : replies) EXPECT_EQ(validReply(r.text), r.ok) << r.text;

  auto raw = attnReqRaw("00ff10a0b0c0d0e9");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0xa0, 0xb0, 0xc0, 0xd0, 0xe9}));
  for (const char* bad : {"00FF10A0B0C0D0E9", "00ff10a0b0c0d0e", "00ff10a0b0c0d0e9a", "g0ff10a0b0c0d0e9"})
    EXPECT_FALSE(attnReqRaw(bad)) << bad;
}

TEST(AttnFrameRecords, AnswerDecodeAndResults) {
  auto d = decodeAttnAnswer(R"({"sid":2,"attn":"x","choice":"approve","ack_cut":true,"rv":4})");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.ans.sid, 2u);
  EXPECT_TRUE(d.ans.ackCut);
  EXPECT_EQ(d.ans.rv, 4);
  EXPECT_FALSE(decodeAttnAnswer("[1]").ok);
  EXPECT_FALSE(decodeAttnAnswer("{").ok);
  auto wrong = decodeAttnAnswer(R"({"attn":"id","sid":"two"})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.ans.attn, "id");
  EXPECT_FALSE(decodeAttnAnswer(R"({"attn":")" + std::string(4100, 'a') + "\"}").ok);

  AttnResult r;
  r.attn = "i";
  EXPECT_EQ(r.json(), R"({"attn":"i","ok":false})");
  r.err = "stale";
  r.sid = 0;
  r.ctl = "stop";
  r.bg = r.partial = true;
  EXPECT_EQ(r.json(),
            R"({"attn":"i","ok":false,"err":"stale","sid":0,"ctl":"stop","bg":true,"partial":true})");
  AttnXRes x;
  x.req = "00ff10a0b0c0d0e9";
  x.op = "type";
  x.ok = true;
  EXPECT_EQ(x.json(), R"({"req":"00ff10a0b0c0d0e9","op":"type","ok":true})");
  x.path = "/p<a>";
  x.got = 3;
  EXPECT_EQ(x.json(), R"({"req":"00ff10a0b0c0d0e9","op":"type","ok":true,"path":"/p<a>","got":3})");
}

}  // namespace
}  // namespace mossgate::termhost
