#include "pkg/p2pfile/transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <exception>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/p2pfile/chan.h"
#include "pkg/p2pfile/names.h"
#include "pkg/p2pfile/ops.h"

namespace mossgate::p2pfile {

namespace {

std::atomic<std::uint64_t> gPeakBuffered{0};

bool permissionError(int err) { return err == EACCES || err == EPERM; }

EVP_MD_CTX* ctxOf(void* p) { return static_cast<EVP_MD_CTX*>(p); }

bool writeAll(int fd, base::ByteView data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly want bytes; false on an error or an early end (a file that shrank).
bool readFull(int fd, std::uint8_t* buf, std::size_t want) {
  std::size_t off = 0;
  while (off < want) {
    const ssize_t n = ::read(fd, buf + off, want - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// From the kernel, not OpenSSL's generator: this runs on the channel's threads, and
// OpenSSL would keep a generator state for each of them.
std::string randomSuffix() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    // The name need only be unlikely to clash: O_EXCL catches the rest.
    for (auto& c : b) c = static_cast<unsigned char>(::random());
  }
  return base::LowerHex(base::ByteView(b, sizeof b));
}

bool isHex64(std::string_view s) { return s.size() == 64 && base::allHex(s); }

// The get's task: the chunks, paced by the send buffer, then the end reply.
void sendFile(const std::shared_ptr<p2pChan>& ch, const std::shared_ptr<p2pGet>& g, base::OwnedFd f,
              std::int64_t size) {
  Sha256 sum;
  std::vector<std::uint8_t> buf(kChunk);
  std::int64_t sent = 0;
  auto stopped = [&] { return g->cancel.load() || ch->closed(); };
  while (sent < size) {
    if (stopped()) {
      ch->clearGet(g.get());
      return;
    }
    while (ch->buffered() > kHighWater) {
      ch->waitLow(std::chrono::seconds(1));
      if (stopped()) {
        ch->clearGet(g.get());
        return;
      }
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - sent));
    if (!readFull(f.get(), buf.data(), n)) {
      ch->clearGet(g.get());
      return replyErr(*ch, g->id, kWordIO);
    }
    const base::ByteView chunk(buf.data(), n);
    sum.add(chunk);
    if (ch->send(chunk, true) != p2pChan::Sent::kOk) {
      ch->clearGet(g.get());
      return;
    }
    const std::uint64_t now = ch->buffered();
    for (std::uint64_t peak = gPeakBuffered.load(); now > peak && !gPeakBuffered.compare_exchange_weak(peak, now);) {
    }
    sent += static_cast<std::int64_t>(n);
  }
  f.reset();
  // Cancelled after the last chunk: the page hears only "cancelled".
  if (!ch->clearGet(g.get()) || g->cancel.load()) return;
  base::Json o = base::Json::object();
  o["end"] = true;
  o["id"] = g->id;
  o["sha256"] = sum.hex();
  reply(*ch, o);
  const auto& h = ch->hooks();
  if (h.audit) h.audit("event=p2pfile_get client=" + h.label);
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctxOf(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctxOf(ctx_)); }

void Sha256::add(base::ByteView data) {
  if (ctx_ && !data.empty()) EVP_DigestUpdate(ctxOf(ctx_), data.data(), data.size());
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctxOf(ctx_), md, &len) != 1) return {};
  return base::LowerHex(base::ByteView(md, len));
}

void p2pPut::drop() {
  std::lock_guard lk(mu);
  dropLocked();
}

void p2pPut::dropLocked() {
  f.reset();
  if (live) ::unlink(tmpPath.c_str());
  live = false;
}

std::uint64_t peakBufferedForTesting(bool reset) {
  return reset ? gPeakBuffered.exchange(0) : gPeakBuffered.load();
}

void startGet(p2pChan& ch, const p2pReq& r) {
  if (ch.transferring()) return replyErr(ch, r.id, kWordBusy);
  if (r.path.empty() || r.path.front() != '/') return replyErr(ch, r.id, kWordNotFound);
  const std::string path = base::cleanPath(r.path);
  // Without blocking: a FIFO or device must not hold the channel up on open.
  base::OwnedFd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.valid()) return replyErr(ch, r.id, permissionError(errno) ? kWordDenied : kWordNotFound);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return replyErr(ch, r.id, kWordNotFound);
  if (S_ISDIR(st.st_mode)) return replyErr(ch, r.id, kWordIsDir);
  if (!S_ISREG(st.st_mode)) return replyErr(ch, r.id, kWordNotFound);
  if (st.st_size > kMaxFile) return replyErr(ch, r.id, kWordTooLarge);
  const int fl = ::fcntl(f.get(), F_GETFL);
  if (fl < 0 || ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return replyErr(ch, r.id, kWordIO);

  auto g = std::make_shared<p2pGet>(r.id);
  switch (ch.claimGet(g)) {
    case p2pChan::Claim::kClosed:
      return;
    case p2pChan::Claim::kBusy:
      return replyErr(ch, r.id, kWordBusy);
    case p2pChan::Claim::kOk:
      break;
  }
  const std::int64_t size = st.st_size;
  base::Json o = base::Json::object();
  o["id"] = r.id;
  o["size"] = size;
  reply(ch, o);
  auto self = ch.shared_from_this();
  auto fd = std::make_shared<base::OwnedFd>(std::move(f));
  try {
    ch.env()->Tasks.Go([self, g, fd, size] { sendFile(self, g, std::move(*fd), size); });
  } catch (const std::exception&) {
    ch.clearGet(g.get());
    replyErr(ch, r.id, kWordIO);
  }
}

void startPut(p2pChan& ch, const p2pReq& r) {
  if (ch.transferring()) return replyErr(ch, r.id, kWordBusy);
  if (r.size > kMaxFile || r.size < 0) return replyErr(ch, r.id, kWordTooLarge);
  if (!isHex64(r.sha256)) return replyErr(ch, r.id, kWordBadRequest);
  if (!p2pSafeName(r.name)) return replyErr(ch, r.id, kWordBadName);
  auto dir = p2pDir(r.dir, defaultDir(ch.env()->Home));
  if (!dir) return replyErr(ch, r.id, dir.error());

  auto p = std::make_shared<p2pPut>(r.id);
  p->dest = *dir == "/" ? "/" + r.name : *dir + "/" + r.name;
  p->size = r.size;
  p->replace = r.replace;
  for (char c : r.sha256) p->want.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  struct stat st {};
  if (::lstat(p->dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return replyErr(ch, r.id, kWordIsDir);
    if (!r.replace) return replyErr(ch, r.id, kWordExists);
    if (::stat(p->dest.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return replyErr(ch, r.id, kWordIsDir);
      // Only the permission bits: no set-id or sticky bit passes to uploaded content.
      p->mode = st.st_mode & 0777;
    }
  }
  for (int tries = 0; !p->f.valid(); ++tries) {
    p->tmpPath = (*dir == "/" ? "/" : *dir + "/") + std::string(kTempPrefix) + randomSuffix();
    p->f.reset(::open(p->tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (p->f.valid()) break;
    if (errno == EEXIST && tries < 8) continue;
    return replyErr(ch, r.id, permissionError(errno) ? kWordDenied : kWordIO);
  }
  p->live = true;
  switch (ch.claimPut(p)) {
    case p2pChan::Claim::kClosed:
      return p->drop();
    case p2pChan::Claim::kBusy:
      p->drop();
      return replyErr(ch, r.id, kWordBusy);
    case p2pChan::Claim::kOk:
      break;
  }
  base::Json o = base::Json::object();
  o["id"] = r.id;
  o["ok"] = true;
  reply(ch, o);
}

void onData(p2pChan& ch, base::ByteView data) {
  auto p = ch.currentPut();
  if (!p) return ch.closeSoon(std::string(kEndUnexpectedData), true);
  std::string_view fault;
  {
    std::lock_guard lk(p->mu);
    if (!p->live || !p->f.valid()) return;  // dropped meanwhile
    if (static_cast<std::int64_t>(data.size()) > p->size - p->got) {
      fault = kWordSize;
    } else if (!writeAll(p->f.get(), data)) {
      fault = kWordIO;
    } else {
      p->sum.add(data);
      p->got += static_cast<std::int64_t>(data.size());
    }
  }
  if (!fault.empty()) abortPut(ch, p, fault);
}

void endPut(p2pChan& ch, std::int64_t id) {
  auto p = ch.currentPut();
  if (!p || p->id != id) return replyErr(ch, id, kWordBadRequest);
  std::string_view fault;
  {
    std::lock_guard lk(p->mu);
    if (!p->live || !p->f.valid()) return;
    if (p->got != p->size) {
      fault = kWordSize;
    } else if (p->sum.hex() != p->want) {
      fault = kWordMismatch;
    } else if (::fsync(p->f.get()) != 0 || ::fchmod(p->f.get(), p->mode) != 0 || ::close(p->f.release()) != 0) {
      fault = kWordIO;
    } else {
      struct stat st {};
      if (::lstat(p->dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fault = kWordIsDir;
      } else if (::rename(p->tmpPath.c_str(), p->dest.c_str()) != 0) {
        // rename replaces a link at the final name; it never writes through it.
        fault = kWordIO;
      } else {
        p->live = false;
      }
    }
  }
  if (!fault.empty()) return abortPut(ch, p, fault);
  ch.clearPut(p.get());
  const auto& h = ch.hooks();
  if (h.audit) h.audit("event=p2pfile_put client=" + h.label);
  base::Json o = base::Json::object();
  o["done"] = true;
  o["id"] = id;
  reply(ch, o);
}

void abortPut(p2pChan& ch, const std::shared_ptr<p2pPut>& p, std::string_view word) {
  ch.clearPut(p.get());
  p->drop();
  replyErr(ch, p->id, word);
}

}  // namespace mossgate::p2pfile
