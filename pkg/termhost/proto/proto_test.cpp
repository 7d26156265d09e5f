#include "pkg/termhost/proto/proto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {
namespace {

using base::Bytes;

Bytes frameBytes(std::uint8_t type, std::uint8_t flags, std::uint32_t session,
                 std::uint32_t seq, const Bytes& payload) {
  Bytes out;
  EXPECT_TRUE(EncodeFrame(type, flags, session, seq, payload, out));
  return out;
}

// A raw header with any field values, valid or not.
Bytes rawHeader(std::uint8_t m1, std::uint8_t m2, std::uint8_t ver, std::uint8_t type,
                std::uint8_t flags, std::uint8_t reserved, std::uint32_t length) {
  Bytes h = {m1, m2, ver, type, flags, reserved, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return h;
}

TEST(EncodeFrame, HeaderLayoutIsLittleEndian) {
  Bytes out = {0xAA};  // appended after what is already there
  ASSERT_TRUE(EncodeFrame(kFrameData, kFlagMore | kFlagGap, 0x01020304, 0x0A0B0C0D,
                          base::asBytes("hi"), out));
  const Bytes want = {0xAA, 'M', 'T', 1,    3,    0x11, 0,    0x04, 0x03, 0x02, 0x01,
                      0x0D, 0x0C, 0x0B, 0x0A, 2,    0,    0,    0,    'h',  'i'};
  EXPECT_EQ(out, want);
}

TEST(EncodeFrame, RefusesBadTypeLengthAndFlagsLeavingBufferUnchanged) {
  const Bytes big(kMaxFramePayload + 1, 'x');
  const Bytes max(kMaxFramePayload, 'x');
  struct Case {
    std::uint8_t type, flags;
    const Bytes* payload;
    bool ok;
  } cases[] = {
      {0, 0, nullptr, false},
      {13, 0, nullptr, false},
      {255, 0, nullptr, false},
      {kFrameData, 0, &big, false},
      {kFrameData, 0, &max, true},
      {kFrameData, 0x11, nullptr, true},
      {kFrameData, 0x02, nullptr, false},
      {kFrameClose, kFlagDetach, nullptr, true},
      {kFrameClose, kFlagMore, nullptr, false},
      {kFrameList, kFlagMore, nullptr, true},
      {kFrameAck, kFlagValue, nullptr, true},
      {kFramePing, kFlagPong, nullptr, true},
      {kFramePing, kFlagValue, nullptr, false},
      {kFrameOpen, kFlagMore, nullptr, false},
      {kFrameFile, kFlagMore, nullptr, false},
      {kFrameAttn, 0, nullptr, true},
  };
  for (const auto& c : cases) {
    Bytes out = {1, 2, 3};
    const Bytes empty;
    const bool ok = EncodeFrame(c.type, c.flags, 7, 9, c.payload ? *c.payload : empty, out);
    EXPECT_EQ(ok, c.ok) << "type " << int(c.type) << " flags " << int(c.flags);
    if (!ok) {
      EXPECT_EQ(out, (Bytes{1, 2, 3}));
    } else {
      EXPECT_EQ(out.size(), 3 + kFrameHeaderSize + (c.payload ? c.payload->size() : 0));
    }
  }
}

TEST(AllowedFlags, PerType) {
  const std::uint8_t want[] = {0, 0, 0, 0x11, 0, 0x02, 0x01, 0x04, 0, 0x08, 0, 0, 0, 0};
  for (int t = 0; t <= 13; ++t) EXPECT_EQ(allowedFlags(static_cast<std::uint8_t>(t)), want[t]) << t;
  EXPECT_EQ(allowedFlags(200), 0);
}

// ---- Parser -----------------------------------------------------------------------

TEST(FrameParser, ByteAtATimeYieldsNothingUntilLastPayloadByte) {
  const Bytes payload = base::toBytes("hello");
  const Bytes wire = frameBytes(kFrameData, kFlagGap, 5, 1, payload);
  FrameParser p;
  EXPECT_TRUE(p.Next().needMore());  // nothing held yet
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    p.Feed({&wire[i], 1});
    ASSERT_TRUE(p.Next().needMore()) << "after byte " << i;
  }
  p.Feed({&wire.back(), 1});
  auto r = p.Next();
  ASSERT_TRUE(r.hasFrame());
  EXPECT_EQ(r.frame, (Frame{kFrameData, kFlagGap, 5, 1, payload}));
  EXPECT_EQ(p.held(), 0u);
  EXPECT_TRUE(p.Next().needMore());
}

TEST(FrameParser, HeaderErrorsAtTheFirstBadByte) {
  // Each case: the bytes fed (a header prefix) and the error expected at once.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string_view want;
  } cases[] = {
      {"magic at first byte", {0x00}, kProtoErrMagic},
      {"lower-case m", {'m'}, kProtoErrMagic},
      {"magic second byte", {'M', 'X'}, kProtoErrMagic},
      {"version 0", {'M', 'T', 0}, kProtoErrVersion},
      {"version 2", {'M', 'T', 2}, kProtoErrVersion},
      {"type 0", {'M', 'T', 1, 0}, kProtoErrType},
      {"type 13", {'M', 'T', 1, 13}, kProtoErrType},
      {"data 0x02", {'M', 'T', 1, 3, 0x02}, kProtoErrFlags},
      {"data 0x20", {'M', 'T', 1, 3, 0x20}, kProtoErrFlags},
      {"open 0x01", {'M', 'T', 1, 1, 0x01}, kProtoErrFlags},
      {"file 0x01", {'M', 'T', 1, 10, 0x01}, kProtoErrFlags},
      {"exec 0x08", {'M', 'T', 1, 11, 0x08}, kProtoErrFlags},
      {"attn 0x80", {'M', 'T', 1, 12, 0x80}, kProtoErrFlags},
      {"ack 0x08", {'M', 'T', 1, 7, 0x08}, kProtoErrFlags},
      {"reserved", {'M', 'T', 1, 3, 0x11, 1}, kProtoErrReserved},
      {"length 65519", rawHeader('M', 'T', 1, 3, 0, 0, 65519), kProtoErrLength},
      {"length max u32", rawHeader('M', 'T', 1, 9, 0, 0, 0xFFFFFFFF), kProtoErrLength},
  };
  for (const auto& c : cases) {
    FrameParser p;
    p.Feed(c.bytes);
    auto r = p.Next();
    ASSERT_TRUE(r.failed()) << c.name;
    EXPECT_EQ(r.error, c.want) << c.name;
    // The error is sticky, and later bytes change nothing.
    p.Feed(frameBytes(kFramePing, 0, 0, 1, {}));
    EXPECT_EQ(p.Next().error, c.want) << c.name;
    EXPECT_EQ(p.error(), c.want) << c.name;
  }
}

TEST(FrameParser, ValidFlagSetsAndHeaderPrefixesWaitForMore) {
  struct Case {
    std::uint8_t type, flags;
  } cases[] = {{3, 0x11}, {3, 0x01}, {3, 0x10}, {5, 0x02}, {6, 0x01},
               {7, 0x04}, {9, 0x08}, {1, 0},    {12, 0}};
  for (const auto& c : cases) {
    const Bytes wire = frameBytes(c.type, c.flags, 1, 2, {});
    for (std::size_t n = 1; n < kFrameHeaderSize; ++n) {
      FrameParser p;
      p.Feed({wire.data(), n});
      ASSERT_TRUE(p.Next().needMore()) << int(c.type) << " prefix " << n;
    }
    FrameParser p;
    p.Feed(wire);
    auto r = p.Next();
    ASSERT_TRUE(r.hasFrame()) << int(c.type);
    EXPECT_EQ(r.frame.Flags, c.flags);
  }
}

TEST(FrameParser, LargestFrameAccepted) {
  Bytes payload(kMaxFramePayload);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes wire = frameBytes(kFrameData, 0, 1, 1, payload);
  ASSERT_EQ(wire.size(), 65536u);
  FrameParser p;
  p.Feed({wire.data(), wire.size() - 1});
  EXPECT_TRUE(p.Next().needMore());
  p.Feed({&wire.back(), 1});
  auto r = p.Next();
  ASSERT_TRUE(r.hasFrame());
  EXPECT_EQ(r.frame.Payload, payload);
}

TEST(FrameParser, ManyFramesInOneFeedAndSplitAcrossFeeds) {
  Bytes wire;
  std::vector<Frame> sent;
  for (std::uint32_t i = 1; i <= 500; ++i) {
    Frame f{kFrameData, 0, i % 3, i, Bytes(i % 97, static_cast<std::uint8_t>(i))};
    ASSERT_TRUE(EncodeFrame(f, wire));
    sent.push_back(std::move(f));
  }
  // All at once.
  {
    FrameParser p;
    p.Feed(wire);
    for (const auto& f : sent) {
      auto r = p.Next();
      ASSERT_TRUE(r.hasFrame());
      ASSERT_EQ(r.frame, f);
    }
    EXPECT_TRUE(p.Next().needMore());
    EXPECT_EQ(p.held(), 0u);
  }
  // In uneven pieces, draining after each piece.
  {
    FrameParser p;
    std::size_t got = 0, off = 0, step = 1;
    while (off < wire.size()) {
      const std::size_t n = std::min(step, wire.size() - off);
      p.Feed({wire.data() + off, n});
      off += n;
      step = step * 3 % 1013 + 1;
      for (auto r = p.Next(); r.hasFrame(); r = p.Next()) ASSERT_EQ(r.frame, sent[got++]);
    }
    EXPECT_EQ(got, sent.size());
    EXPECT_EQ(p.held(), 0u);
  }
}

TEST(FrameParser, BacklogCountsUnconsumedBytes) {
  const Bytes chunk(65536, 0);  // zeros: a stream that is bad at its first byte
  // Exactly 262144 held bytes are accepted; one more byte is refused with "backlog".
  {
    FrameParser p;
    for (int i = 0; i < 4; ++i) p.Feed(chunk);
    EXPECT_EQ(p.held(), kMaxParserBacklog);
    EXPECT_TRUE(p.error().empty());
    const std::uint8_t one = 0;
    p.Feed({&one, 1});
    EXPECT_EQ(p.error(), kProtoErrBacklog);
    EXPECT_EQ(p.held(), kMaxParserBacklog);  // nothing appended
    EXPECT_EQ(p.Next().error, kProtoErrBacklog);
  }
  // Consumed frames no longer count: a stream of whole frames never overflows.
  {
    const Bytes frame = frameBytes(kFrameData, 0, 1, 1, Bytes(kMaxFramePayload, 'x'));
    FrameParser p;
    for (int i = 0; i < 40; ++i) {
      p.Feed(frame);
      p.Feed({frame.data(), 100});  // keep a partial frame held across feeds
      auto r = p.Next();
      ASSERT_TRUE(r.hasFrame()) << i;
      Bytes rest(frame.begin() + 100, frame.end());
      p.Feed(rest);
      ASSERT_TRUE(p.Next().hasFrame()) << i;
      ASSERT_TRUE(p.error().empty());
    }
  }
  // A partial large frame plus more frames crossing the limit is refused.
  {
    const Bytes frame = frameBytes(kFrameData, 0, 1, 1, Bytes(kMaxFramePayload, 'x'));
    FrameParser p;
    for (int i = 0; i < 4; ++i) p.Feed(frame);
    EXPECT_TRUE(p.error().empty());
    p.Feed(frame);
    EXPECT_EQ(p.error(), kProtoErrBacklog);
  }
}

TEST(FrameParser, ErrorAfterGoodFramesKeepsEarlierFrames) {
  Bytes wire = frameBytes(kFrameList, 0, 0, 1, {});
  wire.push_back('X');
  FrameParser p;
  p.Feed(wire);
  EXPECT_TRUE(p.Next().hasFrame());
  EXPECT_EQ(p.Next().error, kProtoErrMagic);
  EXPECT_EQ(p.Next().error, kProtoErrMagic);
}

// ---- SingleFrame ------------------------------------------------------------------

TEST(SingleFrame, Records) {
  const Bytes empty = frameBytes(kFrameList, 0, 0, 3, {});
  const Bytes largest = frameBytes(kFrameData, 0, 1, 1, Bytes(kMaxFramePayload, 'a'));
  Bytes plusOne = frameBytes(kFramePing, 0, 0, 1, base::toBytes("abc"));
  plusOne.push_back(0);
  Bytes oversize = largest;
  oversize.push_back('a');
  Bytes two = empty;
  two.insert(two.end(), empty.begin(), empty.end());
  Bytes badFlags = frameBytes(kFrameData, 0, 1, 1, base::toBytes("x"));
  badFlags[4] = 0x02;
  Bytes longLen = frameBytes(kFrameData, 0, 1, 1, base::toBytes("xy"));
  longLen[14] = 3;  // claims one byte more than present
  struct Case {
    const char* name;
    const Bytes& record;
    bool ok;
  } cases[] = {
      {"empty payload", empty, true},
      {"65536 bytes", largest, true},
      {"65537 bytes", oversize, false},
      {"frame plus one byte", plusOne, false},
      {"two frames", two, false},
      {"bad flags", badFlags, false},
      {"length past the end", longLen, false},
  };
  for (const auto& c : cases) {
    auto f = SingleFrame(c.record);
    EXPECT_EQ(f.has_value(), c.ok) << c.name;
  }
  EXPECT_FALSE(SingleFrame({}).has_value());
  EXPECT_FALSE(SingleFrame(base::ByteView(empty.data(), 17)).has_value());
  auto f = SingleFrame(empty);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Frame{kFrameList, 0, 0, 3, {}}));
}

// ---- chunkMessage -----------------------------------------------------------------

TEST(ChunkMessage, Sizes) {
  struct Case {
    std::uint8_t type;
    std::size_t size;
    std::vector<std::size_t> chunks;
  } cases[] = {
      {kFrameList, 0, {0}},
      {kFrameList, 1, {1}},
      {kFrameList, 65518, {65518}},
      {kFrameList, 65519, {65518, 1}},
      {kFrameData, 65519, {65518, 1}},
      {kFrameList, 65518 * 3, {65518, 65518, 65518}},
      {kFrameData, 65518 * 2 + 5, {65518, 65518, 5}},
  };
  for (const auto& c : cases) {
    const Bytes payload(c.size, 'a');
    auto frames = chunkMessage(c.type, 42, payload);
    ASSERT_EQ(frames.size(), c.chunks.size()) << c.size;
    Bytes joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Payload.size(), c.chunks[i]);
      EXPECT_EQ(frames[i].Flags, i + 1 < frames.size() ? kFlagMore : 0);
      EXPECT_EQ(frames[i].Type, c.type);
      EXPECT_EQ(frames[i].Session, 42u);
      EXPECT_EQ(frames[i].Seq, 0u);
      Bytes out;
      EXPECT_TRUE(EncodeFrame(frames[i], out));
      joined.insert(joined.end(), frames[i].Payload.begin(), frames[i].Payload.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(ChunkMessage, DataCutKeepsUtf8CharactersWhole) {
  // A character whose lead byte sits at `start`, of `len` bytes; for type 3 the first
  // chunk ends before it when it would straddle offset 65518.
  struct Case {
    const char* name;
    std::uint8_t type;
    std::size_t start;
    Bytes ch;
    std::size_t first;
  } cases[] = {
      {"3-byte char 2 before the cut", kFrameData, 65516, {0xE2, 0x82, 0xAC}, 65516},
      {"2-byte char 1 before the cut", kFrameData, 65517, {0xC3, 0xA9}, 65517},
      {"4-byte char 3 before the cut", kFrameData, 65515, {0xF0, 0x9F, 0x98, 0x80}, 65515},
      {"char starting at the cut", kFrameData, 65518, {0xE2, 0x82, 0xAC}, 65518},
      {"char ending at the cut", kFrameData, 65515, {0xE2, 0x82, 0xAC}, 65518},
      {"list is cut anywhere", kFrameList, 65516, {0xE2, 0x82, 0xAC}, 65518},
      {"run of continuation bytes", kFrameData, 65514, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 65518},
  };
  for (const auto& c : cases) {
    Bytes payload(c.start, 'a');
    payload.insert(payload.end(), c.ch.begin(), c.ch.end());
    payload.resize(70000, 'b');
    auto frames = chunkMessage(c.type, 1, payload);
    ASSERT_EQ(frames.size(), 2u) << c.name;
    EXPECT_EQ(frames[0].Payload.size(), c.first) << c.name;
    EXPECT_EQ(frames[1].Payload.size(), payload.size() - c.first) << c.name;
  }
}

// ---- Payload decoders -------------------------------------------------------------

TEST(DecodeOpen, Table) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<OpenReq> want;
  } cases[] = {
      {"ok", {80, 0, 24, 0, 0, 3, 'a', 'b', 'c'}, OpenReq{"abc", 0, 80, 24}},
      {"mode 2 wide", {0xE8, 0x03, 0xF4, 0x01, 2, 1, 'x'}, OpenReq{"x", 2, 1000, 500}},
      {"empty name decodes", {1, 0, 1, 0, 1, 0}, OpenReq{"", 1, 1, 1}},
      {"mode 3", {80, 0, 24, 0, 3, 1, 'a'}, std::nullopt},
      {"byte after name", {80, 0, 24, 0, 0, 1, 'a', 'b'}, std::nullopt},
      {"name short", {80, 0, 24, 0, 0, 4, 'a'}, std::nullopt},
      {"no name length", {80, 0, 24, 0, 0}, std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeOpen(c.payload), c.want) << c.name;
  const OpenReq req{"work-1", 1, 132, 43};
  EXPECT_EQ(EncodeOpen(req).size(), 6 + req.Name.size());
  EXPECT_EQ(DecodeOpen(EncodeOpen(req)), req);
}

TEST(DecodeOthers, Table) {
  EXPECT_EQ(DecodeAttach(Bytes{2, 'h', 'i'}), "hi");
  EXPECT_EQ(DecodeAttach(Bytes{0}), "");
  EXPECT_FALSE(DecodeAttach(Bytes{}));
  EXPECT_FALSE(DecodeAttach(Bytes{1, 'h', 'i'}));
  EXPECT_FALSE(DecodeAttach(Bytes{3, 'h', 'i'}));
  EXPECT_EQ(DecodeAttach(EncodeAttach("main")), "main");

  EXPECT_EQ(DecodeSize(Bytes{80, 0, 24, 0}), (TermSize{80, 24}));
  EXPECT_FALSE(DecodeSize(Bytes{80, 0, 24}));
  EXPECT_FALSE(DecodeSize(Bytes{80, 0, 24, 0, 0}));
  EXPECT_EQ(EncodeSize({300, 100}), (Bytes{0x2C, 0x01, 100, 0}));

  EXPECT_EQ(DecodeAckReply(Bytes{7, 0, 0, 0, 1, 0, 0, 0}), (AckReply{7, 1}));
  EXPECT_FALSE(DecodeAckReply(Bytes{7, 0, 0, 0, 1, 0, 0}));
  EXPECT_FALSE(DecodeAckReply(Bytes{7, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(DecodeAckReply(EncodeAckReply(0xDEADBEEF, 0)), (AckReply{0xDEADBEEF, 0}));

  EXPECT_EQ(DecodeFlowAck(EncodeFlowAck(0x0102030405060708ULL)), 0x0102030405060708ULL);
  EXPECT_EQ(EncodeFlowAck(1), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(DecodeFlowAck(Bytes(7, 0)));
  EXPECT_FALSE(DecodeFlowAck(Bytes(9, 0)));
}

TEST(DecodeCloseNote, Reasons) {
  for (std::uint8_t reason = 0; reason <= 7; ++reason) {
    const Bytes payload = {reason, 0x2A, 0, 0, 0};
    auto note = DecodeCloseNote(payload);
    EXPECT_EQ(note.has_value(), reason <= 5) << int(reason);
    if (note) {
      EXPECT_EQ(static_cast<std::uint8_t>(note->Reason), reason);
      EXPECT_EQ(note->ExitCode, 42u);
      EXPECT_EQ(EncodeCloseNote(note->Reason, 42), payload);
    }
  }
  EXPECT_FALSE(DecodeCloseNote(Bytes{0, 0, 0, 0}));
  EXPECT_FALSE(DecodeCloseNote(Bytes{0, 0, 0, 0, 0, 0}));

  const char* words[] = {"exited", "killed", "taken_over", "idle", "detached", "host_stopping", "?"};
  for (std::uint8_t r = 0; r <= 6; ++r) EXPECT_EQ(closeReasonWord(r), words[r]);
  EXPECT_EQ(closeReasonWord(255), "?");
  EXPECT_EQ(closeReasonWord(CloseReason::kTakenOver), "taken_over");
}

TEST(ErrorReport, CutsTextTo200Bytes) {
  EXPECT_EQ(EncodeErrorReport(3, kErrName, "name"),
            (Bytes{3, 0, 0, 0, 2, 0, 'n', 'a', 'm', 'e'}));
  const std::string longText(250, 'z');
  const Bytes enc = EncodeErrorReport(0, kErrProtocol, longText);
  EXPECT_EQ(enc.size(), 6 + kMaxErrorText);
  auto e = DecodeErrorReport(enc);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (ErrorReport{0, kErrProtocol, std::string(200, 'z')}));
  EXPECT_EQ(DecodeErrorReport(Bytes{1, 0, 0, 0, 4, 0}), (ErrorReport{1, 4, ""}));
  EXPECT_FALSE(DecodeErrorReport(Bytes{1, 0, 0, 0, 4}));
}

TEST(EncodeList, LayoutAndRoundTrip) {
  EXPECT_EQ(EncodeList({}), (Bytes{0, 0}));
  const std::vector<ListEntry> entries = {
      {1, "main", false, true, 80, 24, 1700000000123ULL, 5},
      {0x40000000, "b", true, false, 1000, 500, 0, 0xFFFFFFFFFFFFFFFFULL},
  };
  const Bytes payload = EncodeList(entries);
  const Bytes firstEntry = {1, 0, 0, 0, 4, 'm', 'a', 'i', 'n', 0, 1, 80, 0, 24, 0,
                            0x7B, 0x68, 0xE5, 0xCF, 0x8B, 0x01, 0, 0,  // 1700000000123
                            5, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(payload.size(), 2 + firstEntry.size());
  EXPECT_EQ(payload[0], 2);
  EXPECT_EQ(payload[1], 0);
  EXPECT_EQ(Bytes(payload.begin() + 2, payload.begin() + 2 + firstEntry.size()), firstEntry);
  EXPECT_EQ(DecodeList(payload), entries);

  // Cut into list frames and joined again by a reader.
  std::vector<ListEntry> many;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    many.push_back({i + 1, "session-" + std::to_string(i), i % 2 == 0, false, 80, 24, i, i});
  }
  const Bytes big = EncodeList(many);
  auto frames = chunkMessage(kFrameList, 0, big);
  ASSERT_GT(frames.size(), 1u);
  Bytes joined;
  for (const auto& f : frames) joined.insert(joined.end(), f.Payload.begin(), f.Payload.end());
  EXPECT_EQ(DecodeList(joined), many);

  EXPECT_FALSE(DecodeList(Bytes{1, 0}));
  EXPECT_FALSE(DecodeList(Bytes{0, 0, 0}));
}

TEST(Reader, ShortIsSticky) {
  const Bytes b = {1, 2, 0, 3, 'a', 'b', 'c'};
  rd r(b);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u16(), 2);
  EXPECT_EQ(r.str8(), "abc");
  EXPECT_TRUE(r.done());
  EXPECT_EQ(r.u8(), 0);
  EXPECT_TRUE(r.isShort());
  EXPECT_FALSE(r.done());

  rd s(b);
  EXPECT_EQ(s.u64(), 0u);  // too few bytes
  EXPECT_EQ(s.u8(), 0);    // and every later read fails too
  EXPECT_EQ(s.str16(), "");
  EXPECT_TRUE(s.isShort());

  const Bytes s16 = {3, 0, 'x', 'y', 'z'};
  rd t(s16);
  EXPECT_EQ(t.str16(), "xyz");
  EXPECT_TRUE(t.done());
}

TEST(Capabilities, PongPayload) {
  const Bytes caps = base::toBytes("mossgate-caps:v1");
  EXPECT_EQ(PongPayload(caps, ""), caps);
  EXPECT_EQ(base::toText(PongPayload(caps, "attn=1;exec=1")), "mossgate-caps:v1;attn=1;exec=1");
  EXPECT_EQ(PongPayload(base::toBytes("mossgate-caps:v1;"), "x"), base::toBytes("mossgate-caps:v1;"));
  EXPECT_EQ(PongPayload(base::toBytes("ping"), "x"), base::toBytes("ping"));
  EXPECT_EQ(PongPayload({}, "x"), Bytes{});
}

TEST(FrameOpName, Words) {
  const char* want[] = {"type_0", "open", "attach", "data",  "resize", "close", "list",
                        "type_7", "type_8", "type_9", "file", "exec",  "attn",  "type_13"};
  for (int t = 0; t <= 13; ++t) {
    EXPECT_EQ(frameOpName(static_cast<std::uint8_t>(t)), want[t]);
  }
  EXPECT_EQ(frameOpName(Frame{kFrameAttn, 0, 0, 0, {}}), "attn");
  EXPECT_EQ(frameOpName(255), "type_255");
}

}  // namespace
}  // namespace mossgate::termhost
