// Feeds arbitrary bytes to the host side of the end-to-end channel: the client hello
// handshake, record opening (a stream of records cut by a two-byte length prefix) and
// the P-256 signature check. Checks: nothing crashes; a handshake succeeds only for a
// 67-byte hello that begins 01 01 and then yields a 163-byte host hello; a failed
// cipher stays failed; an opened record is 17 bytes longer than its plaintext; whatever
// is sealed opens to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/relay/e2e.h"
#include "pkg/termhost/store/identity.h"

namespace {

using mossgate::base::Bytes;
using mossgate::base::ByteView;
namespace th = mossgate::termhost;

using mossgate::fuzzsupport::check;

const th::Identity& identity() {
  static const th::Identity id = *th::GenerateIdentity();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ByteView in(data + 1, size - 1);
  const Bytes key(32, 0x11);

  switch (mode % 4) {
    case 0: {  // client hello
      auto hs = th::RunHostHandshake(&identity(), "48213379", in);
      if (hs) {
        check(in.size() == th::kClientHelloSize && in[0] == 1 && in[1] == 1);
        check(hs->hello.size() == th::kHostHelloSize);
        check(th::VerifyP256(identity().PublicPoint(),
                             [&] {
                               Bytes m(th::kHostSigLabel.begin(), th::kHostSigLabel.end());
                               m.insert(m.end(), hs->transcriptHash.begin(), hs->transcriptHash.end());
                               return m;
                             }(),
                             ByteView(hs->hello).subspan(99, 64)));
      }
      break;
    }
    case 1: {  // a stream of records
      auto c = th::NewRecordCipher(key, mode & 0x80 ? th::kDirHostToClient : th::kDirClientToHost);
      check(c.has_value());
      bool failed = false;
      std::size_t off = 0;
      while (off + 2 <= in.size()) {
        std::size_t n = static_cast<std::size_t>(in[off]) << 8 | in[off + 1];
        off += 2;
        n = std::min(n, in.size() - off);
        auto pt = c->Open(in.subspan(off, n));
        off += n;
        if (failed) check(!pt);
        if (pt) check(pt->size() + th::kRecordOverhead == n);
        failed = failed || !pt;
        check(c->failed() == failed);
      }
      break;
    }
    case 2: {  // seal then open
      auto s = th::NewRecordCipher(key, th::kDirClientToHost);
      auto o = th::NewRecordCipher(key, th::kDirClientToHost);
      auto rec = s->Seal(in);
      check(rec.has_value() == (in.size() <= th::kMaxRecordPlaintext));
      if (rec) {
        auto pt = o->Open(*rec);
        check(pt && *pt == Bytes(in.begin(), in.end()));
        Bytes tampered = *rec;
        tampered[tampered.size() / 2] ^= 1;
        auto again = th::NewRecordCipher(key, th::kDirClientToHost);
        check(!again->Open(tampered));
      }
      break;
    }
    case 3: {  // P-256 signature check on point ‖ signature ‖ message
      if (in.size() >= 65 + 64) {
        (void)th::VerifyP256(in.first(65), in.subspan(129), in.subspan(65, 64));
      }
      (void)th::VerifyP256(in, in, in);
      break;
    }
  }
  return 0;
}
