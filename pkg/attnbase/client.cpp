#include "pkg/attnbase/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include "pkg/attnbase/keeper.h"
#include "pkg/attnbase/owner.h"
#include "pkg/attnbase/sockio.h"
#include "pkg/attnbase/wire.h"
#include "pkg/base/fd.h"

namespace mossgate::attnbase {

namespace {

constexpr std::chrono::seconds kDefaultTimeout{5};

// One exchange: a transport error is the error text; a reply that does not parse too.
std::expected<Reply, std::string> exchange(const Client& c, const Request& req) {
  const auto t = c.Timeout.count() > 0 ? c.Timeout : std::chrono::milliseconds(kDefaultTimeout);
  auto fd = dialUnix(c.Path, std::chrono::steady_clock::now() + t);
  if (!fd) return std::unexpected(std::string(kErrNoRootBase));
  base::OwnedFd conn(*fd);
  const Deadline deadline = std::chrono::steady_clock::now() + t;
  if (auto w = writeAll(conn.get(), encodeRequest(req) + "\n", deadline); !w) return std::unexpected(w.error());
  auto line = readLine(conn.get(), kMaxLine, deadline);
  if (!line) return std::unexpected(line.error());
  return parseReply(*line);
}

}  // namespace

std::expected<std::optional<AttnSecSettings>, std::string> Client::Load() {
  Request req;
  req.V = 1;
  req.Op = "get";
  auto r = exchange(*this, req);
  if (!r) return std::unexpected(r.error());
  if (r->OK) return r->Base;
  if (r->Err == kErrUnavailable) return std::unexpected(std::string(kErrNoRootBase));
  return std::unexpected("attnbase: " + r->Err);
}

BaseAnswer Client::Store(const AttnSecSettings& base, std::string_view sig, std::int64_t ts) {
  Request req;
  req.V = 1;
  req.Op = "set";
  req.Base = base;
  req.Sig = std::string(sig);
  req.Ts = ts;
  auto r = exchange(*this, req);
  BaseAnswer a;
  if (!r) {
    a.Err = std::string(kErrUnavailable);
    return a;
  }
  a.OK = r->OK;
  a.Err = r->Err;
  a.Nonce = r->Nonce;
  a.User = r->User;
  a.Stored = r->Stored;
  return a;
}

std::shared_ptr<BaseStore> defaultBaseStoreFactory() {
  const std::string path = attnBaseSocketPath();
  auto required = [&] {
    auto c = std::make_shared<Client>();
    c->Path = path;
    c->Must = true;
    return c;
  };
  auto owner = readOwnerFile();
  if (owner && *owner == ::getuid()) return required();
  if (!owner && owner.error() != kErrNoOwner) return required();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0) {
    auto c = std::make_shared<Client>();
    c->Path = path;
    return c;
  }
  return nullptr;
}

BaseStoreFactoryFunc BaseStoreFactory = defaultBaseStoreFactory;

}  // namespace mossgate::attnbase
