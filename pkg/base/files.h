// Files and paths as every package of the daemon handles them: the atomic writer of
// state files, the privacy check of secret files, the private directory, whole-file
// reads, and file errors in the C library's words ("open /p/config.json: permission
// denied").
//
// Free functions only: no shared state, no locks. The owner of each file serialises its
// writers; writeFileAtomic makes every replacement atomic, so readers in any process see
// the whole old or the whole new content. Nothing here throws.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace mossgate::base {

// dir + "/" + name (one slash between them); name alone when dir is empty.
std::string joinPath(const std::string& dir, std::string_view name);
// The directory part of path: "." without a slash, "/" for a file in the root.
std::string dirOf(const std::string& path);
// Lexical clean of a path, as Go's path.Clean: duplicate separators, "." and resolvable
// ".." removed ("a//b/./c/../d" -> "a/b/d", "/../a" -> "/a", "" -> ".").
std::string cleanPath(std::string_view p);

// Creates dir and its missing parents (mode 0700, subject to the umask), then sets the
// mode of dir to exactly 0700, whether it was just created or not.
std::expected<void, std::string> EnsureDir(const std::string& dir);

// Refuses a file (or directory) with any group or other permission bit set:
// "<path>: permissions 644, want 600 (fix with chmod 600)". Follows symbolic links;
// a status error (also absence) is returned as it is.
std::expected<void, std::string> checkPrivate(const std::string& path, mode_t want);

// Replaces path with data: a new temporary file ".tmp-<random digits>" in the same
// directory (created exclusively, mode 0600, not following links), set to mode, written,
// flushed to disk, closed and renamed over path; then the directory is flushed so that
// the rename survives a power loss. On a failure before the rename the temporary file
// is removed and path is untouched.
std::expected<void, std::string> writeFileAtomic(const std::string& path, std::string_view data,
                                                 mode_t mode);
// As writeFileAtomic without flushing anything to disk: readers still see the whole old
// or the whole new content, but after a power loss the file may hold the old content,
// or nothing. Only for reports rewritten every few seconds whose readers need no more
// than the latest complete one; the disk flushes would wake the writer each time. An
// existing regular file is swapped with the new one (RENAME_EXCHANGE) and the old one
// then removed, since a rename over it makes ext4 write the new data out at once.
std::expected<void, std::string> writeFileAtomicNoSync(const std::string& path, std::string_view data,
                                                       mode_t mode);
// As writeFileAtomic, but the finished file is linked into place, so an existing path is
// never replaced: then the error is returned and *exists (when given) is set.
std::expected<void, std::string> createFileAtomic(const std::string& path, std::string_view data,
                                                  mode_t mode, bool* exists);

// Replaces path with data for an edit of a file that another program owns: a new
// temporary file tmpPrefix + random digits in the same directory (created exclusively,
// not following links), set to mode, then handed to onCreated (when given) on its
// descriptor before anything is written (the place to give it an owner and group),
// written, flushed to disk and closed; then beforeRename (when given) runs as the last
// check and the file is renamed over path. An error of onCreated or beforeRename is
// returned unchanged; other errors are the system's text. On every failure the
// temporary file is removed and path is untouched. The directory is flushed after the
// rename with errors ignored: the replacement has happened either way.
std::expected<void, std::string> replaceFileChecked(
    const std::string& path, std::string_view data, mode_t mode, std::string_view tmpPrefix,
    const std::function<std::expected<void, std::string>(int fd)>& onCreated,
    const std::function<std::expected<void, std::string>()>& beforeRename);

// Reads a whole file; the errno of the failing call on error (ENOENT when absent).
std::expected<std::string, int> readFileErrno(const std::string& path);
// Reads a file but stops once more than limit bytes are read: a result longer than limit
// means the file is too large (its first limit + 1 bytes at least). The errno of the
// failing call on error.
std::expected<std::string, int> readFileBounded(const std::string& path, std::size_t limit);
// As readFileBounded, on a descriptor the caller opened (and still owns), from its
// current offset.
std::expected<std::string, int> readFdBounded(int fd, std::size_t limit);
// Reads a regular file of at most limit bytes, opened without following a link or
// waiting on a pipe and checked on that descriptor, so the file checked is the file
// read. The errno of the failing call; ELOOP for a link, EINVAL for anything but a
// regular file, EFBIG for a file over limit.
std::expected<std::string, int> readRegularBounded(const std::string& path, std::size_t limit);
// "<op> <path>: <the C library's text for err, in lower case first>", e.g.
// "open /d/config.json: no such file or directory".
std::string fileErrorText(std::string_view op, std::string_view path, int err);

// Test seam: when set, the atomic writers call fn with the temporary file's path after
// the file is complete and closed and before it is moved into place (a test kills its
// process there to check that a crash leaves the old file whole). Not for production
// use; not thread-safe against concurrent writes.
void setBeforeRenameHookForTesting(void (*fn)(const std::string& tmpPath));

}  // namespace mossgate::base
