#include "cmd/mossgate-host/update.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "cmd/mossgate-host/commands.h"
#include "cmd/mossgate-host/common.h"
#include "cmd/mossgate-host/update_on.h"
#include "pkg/base/base64.h"
#include "pkg/base/context.h"
#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/flag.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/scope.h"
#include "pkg/hostupdate/manifest.h"
#include "pkg/hostupdate/peer.h"
#include "pkg/hostupdate/server.h"
#include "platform/syslayout.h"

namespace mossgate::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kUpdateLimit = 120s;

std::string absolutePath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return base::cleanPath(p);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return base::cleanPath((ec ? std::string("/") : cwd.string()) + "/" + p);
}

std::string randomSuffix() {
  unsigned char b[8] = {};
  (void)::getrandom(b, sizeof b, 0);
  return base::LowerHex(base::ByteView(b, sizeof b));
}

std::string tooLarge(const std::string& path) { return path + ": too large"; }

// The most bytes the package may have: the manifest's "size", or the largest size any
// manifest may give when this one does not read.
std::int64_t packageLimit(std::string_view manifest) {
  auto m = hostupdate::ParseManifestFor(hostupdate::Profile{}, manifest);
  return m ? m->size : hostupdate::kMaxPackageSize;
}

}  // namespace

std::expected<std::string, std::string> readSmall(const std::string& path, std::size_t limit) {
  auto data = base::readFileBounded(path, limit);
  if (!data) return std::unexpected(base::fileErrorText("open", path, data.error()));
  if (data->size() > limit) return std::unexpected(tooLarge(path));
  return *data;
}

std::expected<std::string, std::string> placeUpdate(const std::string& pkgPath, const std::string& updateDir,
                                                    std::int64_t limit) {
  if (auto d = base::EnsureDir(updateDir); !d) return std::unexpected(d.error());
  const std::string src = absolutePath(pkgPath);
  const std::string dir = base::cleanPath(updateDir);
  base::OwnedFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return std::unexpected(base::fileErrorText("open", src, errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(base::fileErrorText("stat", src, errno));
  if (st.st_size > limit) return std::unexpected(tooLarge(pkgPath));
  if (base::dirOf(src) == dir) return src;

  const std::string name = std::filesystem::path(src).filename().string();
  const std::string target = base::joinPath(dir, name);
  const std::string tmp = base::joinPath(dir, "." + name + "." + randomSuffix());
  base::OwnedFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) return std::unexpected(base::fileErrorText("open", tmp, errno));
  bool renamed = false;
  auto cleanup = base::ScopeGuard([&] {
    if (!renamed) ::unlink(tmp.c_str());
  });
  std::vector<char> buf(1 << 20);
  std::int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::fileErrorText("read", src, errno));
    if (n == 0) break;
    copied += n;
    // A file that grew while it was copied is refused as well.
    if (copied > limit) return std::unexpected(tooLarge(pkgPath));
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return std::unexpected(base::fileErrorText("write", tmp, w < 0 ? errno : EIO));
      off += w;
    }
  }
  if (::fchmod(out.get(), 0600) != 0) return std::unexpected(base::fileErrorText("chmod", tmp, errno));
  if (::close(out.release()) != 0) return std::unexpected(base::fileErrorText("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return std::unexpected(base::fileErrorText("rename", tmp, errno));
  renamed = true;
  return target;
}

int cmdUpdate(Args args, const Stdio& io) {
  if (args.empty()) {
    std::fprintf(io.err, "%s\n", std::string(kUpdateUsage).c_str());
    return 2;
  }
  const std::string sub = args[0];
  base::FlagSet fs("update " + sub, base::FlagSet::ErrorHandling::ContinueOnError);
  fs.setOutput([&io](std::string_view s) { std::fwrite(s.data(), 1, s.size(), io.err); });
  common c;
  c.bind(fs);
  std::string pkg, manifestPath, sigPath, socketPath;
  fs.stringVar(&pkg, "pkg", "", "the downloaded Mossgate-Host-<version>.pkg");
  fs.stringVar(&manifestPath, "manifest", "", "the release manifest (JSON, exact bytes)");
  fs.stringVar(&sigPath, "sig", "", "the manifest signature file (base64)");
  fs.stringVar(&socketPath, "socket", platform::sysPath(platform::kSysUpdaterSocket), "updater socket");
  // A malformed flag is reported by the parser; the command goes on with what it read.
  (void)fs.parse(args.subspan(1));

  if (isRoot()) return fail(io.err, "run as the owner, not root");

  const base::ContextPtr ctx = base::Context::withTimeout(base::Context::background(), kUpdateLimit);
  hostupdate::wireReq req;
  if (sub == "status") {
    req.op = "status";
  } else if (sub == "apply") {
    if (pkg.empty() || manifestPath.empty() || sigPath.empty())
      return fail(io.err, "apply needs --pkg, --manifest and --sig");
    auto manifest = readSmall(manifestPath, hostupdate::kMaxManifestBytes);
    if (!manifest) return fail(io.err, manifest.error());
    auto sig = readSmall(sigPath, hostupdate::kMaxSignatureBytes);
    if (!sig) return fail(io.err, sig.error());
    auto dir = userUpdateDir();
    if (!dir) return fail(io.err, "$HOME is not defined");
    auto placed = placeUpdate(pkg, *dir, packageLimit(*manifest));
    if (!placed) return fail(io.err, placed.error());
    req.op = "apply";
    req.pkg = *placed;
    req.manifest = base::encodeBase64(*manifest, base::Base64::Std);
    req.sig = *sig;  // as read: the updater trims it
  } else {
    std::fprintf(io.err, "mossgate-host update: unknown subcommand %s\n", sub.c_str());
    return 2;
  }

  auto reply = hostupdate::Ask(ctx, socketPath, req, hostupdate::PeerUID);
  if (!reply) return fail(io.err, "updater: " + reply.error());
  const std::string line = base::marshalJSON(reply->toJSON()) + "\n";
  std::fwrite(line.data(), 1, line.size(), io.out);
  return reply->ok ? 0 : 1;
}

}  // namespace mossgate::cmd
