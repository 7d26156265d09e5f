// Reads frames of arbitrary bytes with the daemon's agent socket reader, through a
// buffered reader fed in pieces of varying size, and decodes each by its type. Checks:
// nothing crashes; every error is one of the reader's words; the frames do not depend on
// how the stream is cut; a decoded message re-encodes and decodes to itself; media views
// lie inside their payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/deskhost/agentsock/wire.h"

namespace {

namespace dh = mossgate::deskhost;
using mossgate::fuzzsupport::check;

// Hands out the input in pieces whose sizes come from a small generator.
class PieceReader final : public dh::Reader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t size, std::uint32_t seed)
      : data_(data), size_(size), x_(seed | 1) {}
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) override {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    std::size_t n = std::min({buf.size(), size_ - off_, std::size_t{1} + x_ % 9});
    std::copy(data_ + off_, data_ + off_ + n, buf.data());
    off_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, off_ = 0;
  std::uint32_t x_;
};

bool within(mossgate::base::ByteView part, const mossgate::base::Bytes& whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

std::vector<dh::Frame> readAll(dh::Reader& r, std::string& err) {
  std::vector<dh::Frame> frames;
  for (;;) {
    auto f = dh::ReadFrame(r);
    if (!f) {
      err = f.error();
      return frames;
    }
    frames.push_back(std::move(*f));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dh::BytesReader whole({data, size});
  std::string err;
  const std::vector<dh::Frame> frames = readAll(whole, err);
  check(err == dh::kErrEOF || err == dh::kErrUnexpectedEOF || err == dh::kErrMalformed || err == dh::kErrTooBig);

  PieceReader pieces(data, size, static_cast<std::uint32_t>(size));
  dh::BufReader buffered(pieces, 7);
  std::string err2;
  const std::vector<dh::Frame> again = readAll(buffered, err2);
  check(err2 == err && again.size() == frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    check(again[i].Type == frames[i].Type && again[i].Payload == frames[i].Payload);
  }

  for (const dh::Frame& f : frames) {
    check(f.Type >= dh::kTypeJSON && f.Type <= dh::kTypeSnap);
    switch (f.Type) {
      case dh::kTypeJSON: {
        auto m = dh::DecodeJSON(f.Payload);
        if (!m) {
          check(m.error() == dh::kErrMalformed);
          break;
        }
        check(!m->T.empty());
        auto text = dh::EncodeJSON(*m);
        check(text.has_value());
        auto back = dh::DecodeJSON(mossgate::base::asBytes(*text));
        check(back.has_value() && *back == *m);
        break;
      }
      case dh::kTypeAU: {
        auto au = dh::DecodeAU(f.Payload);
        check(au.has_value() == (f.Payload.size() > dh::kAUHeader));
        if (au) check(!au->AnnexB.empty() && within(au->AnnexB, f.Payload) && au->DurationNS >= 0);
        break;
      }
      case dh::kTypeSnap: {
        auto s = dh::DecodeSnap(f.Payload);
        if (s) {
          check(!s->ID.empty() && s->ID.size() <= dh::kMaxSnapID && !s->JPEG.empty() && within(s->JPEG, f.Payload));
          check(s->W > 0 && s->H > 0 && s->PW > 0 && s->PH > 0);
        }
        break;
      }
    }
  }
  return 0;
}
