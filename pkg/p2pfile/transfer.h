// Transfers of the file channel: a get streams one file to the page in chunks, paced by
// the data channel's send buffer; a put writes the page's chunks to a temporary file in
// the destination folder and puts it in place atomically once its size and SHA-256
// match. A channel runs at most one transfer at a time (its transfer slot).
//
// Locking: a put's mu guards its file, count and digest, so that data, put_end, cancel
// and the channel's close may come from different tasks; it is never held while taking
// the channel's lock or sending. A get's cancel flag is atomic; its sending task is the
// only writer of binary messages while it runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/fd.h"

namespace mossgate::p2pfile {

class p2pChan;
struct p2pReq;

// Largest file a put or get moves.
inline constexpr std::int64_t kMaxFile = 2147483648LL;
// Bytes per binary message of a get.
inline constexpr std::size_t kChunk = 32768;
// A get waits while more than this is queued in the data channel.
inline constexpr std::uint64_t kHighWater = 1048576;

// SHA-256 over data fed in pieces (OpenSSL). Not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(base::ByteView data);
  // The lower-case hexadecimal digest; the hash is spent afterwards.
  std::string hex();

 private:
  void* ctx_;
};

struct p2pPut {
  std::mutex mu;
  const std::int64_t id;
  std::string dest;     // destination path
  std::string tmpPath;  // the temporary file
  base::OwnedFd f;      // open while data may come
  bool live = false;    // the temporary file is on disk and not yet put in place
  std::int64_t size = 0;
  std::int64_t got = 0;
  std::string want;  // wanted digest, lower case
  Sha256 sum;
  mode_t mode = 0600;
  bool replace = false;

  explicit p2pPut(std::int64_t i) : id(i) {}
  // Closes and removes the temporary file when it is still there. Idempotent.
  void drop();
  void dropLocked();
};

struct p2pGet {
  const std::int64_t id;
  std::atomic<bool> cancel{false};
  explicit p2pGet(std::int64_t i) : id(i) {}
};

// The requests (each replies on the channel itself).
void startGet(p2pChan& ch, const p2pReq& r);
void startPut(p2pChan& ch, const p2pReq& r);
// A binary message: data of the put in progress; without one the channel ends with
// "unexpected_data".
void onData(p2pChan& ch, base::ByteView data);
void endPut(p2pChan& ch, std::int64_t id);
// Clears p from the channel when it is still current, drops it, replies {id, err: word}.
void abortPut(p2pChan& ch, const std::shared_ptr<p2pPut>& p, std::string_view word);

// The largest send buffer fill that a get's task saw after queueing a chunk, across the
// process, since the last reset (what the pacing promises: 1 MiB plus one chunk).
std::uint64_t peakBufferedForTesting(bool reset = false);

}  // namespace mossgate::p2pfile
