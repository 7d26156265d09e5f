#include "pkg/termhost/git/exclude.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/strings.h"

namespace mossgate::termhost {

namespace {

// An exclude file larger than this is treated as unreadable (empty): the line is added.
constexpr std::size_t kExcludeReadMax = 4 << 20;

bool hasLine(std::string_view text) {
  for (std::string_view line : base::split(text, '\n'))
    if (base::trimSpace(line) == kAttnWorktreesExclude) return true;
  return false;
}

}  // namespace

void attnExcludeWorktrees(const AttnGitOut& gitOut, const base::ContextPtr& ctx,
                          const std::string& dir) {
  const std::vector<std::string> args = {"-c", "core.hooksPath=/dev/null", "-c",
                                         "core.fsmonitor=false", "-C", dir, "rev-parse",
                                         "--git-common-dir"};
  auto out = gitOut ? gitOut(ctx, args) : attnGitOutOS(ctx, args);
  if (!out) return;
  std::string common = *out;
  while (!common.empty() && (common.back() == '\n' || common.back() == '\r')) common.pop_back();
  if (common.empty()) return;
  if (common[0] != '/') common = base::joinPath(dir, common);

  const std::string info = base::joinPath(common, "info");
  if (::mkdir(info.c_str(), 0755) != 0 && errno != EEXIST) return;
  // The folder is opened without following a link and must be a directory.
  base::OwnedFd infoFd(::open(info.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!infoFd.valid()) return;
  // O_NONBLOCK: a FIFO planted there must not stall the open; it is refused below.
  base::OwnedFd fd(::openat(infoFd.get(), "exclude",
                            O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                            0644));
  if (!fd.valid()) return;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = base::readFdBounded(fd.get(), kExcludeReadMax);
  if (text && text->size() <= kExcludeReadMax && hasLine(*text)) return;
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
  std::string add;
  if (last != '\n') add.push_back('\n');
  add.append(kAttnWorktreesExclude);
  add.push_back('\n');
  (void)!::write(fd.get(), add.data(), add.size());
}

}  // namespace mossgate::termhost
