// The journal's lock link (journal_lock.hpp).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <expected>
#include <functional>

#include "absolute_path.hpp"
#include "journal/file_common.hpp"
#include "journal/holder.hpp"
#include "journal/process_hooks.hpp"
#include "volmera/core/warning.hpp"
#include "volmera/storage/journal_format.hpp"
#include "volmera/storage/journal_lock.hpp"

namespace volmera::journal {
namespace {

using internal::storage_error;

std::atomic<std::int64_t> g_default_stale_after{
    std::chrono::nanoseconds(JournalFileSymlinkLock::kDefaultStaleAfter).count()};
std::atomic<std::uint64_t> g_lock_nonce{0};

/// What is at a path: a link, nothing, or something else (`other`, its
/// type).
struct Seen {
  std::optional<JournalFileSymlinkLock::Link> link;
  mode_t other = 0;
};

/// One look at `path`; the error number when it cannot be looked at.
std::expected<Seen, int> look(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Seen{};
    return std::unexpected(errno);
  }
  if (!S_ISLNK(st.st_mode)) return Seen{std::nullopt, st.st_mode};
  char buf[256];
  const ssize_t size = ::readlink(path.c_str(), buf, sizeof buf);
  if (size < 0) {
    // Gone, or replaced by something else, since the lstat: look again.
    if (errno == ENOENT || errno == EINVAL) return Seen{};
    return std::unexpected(errno);
  }
  JournalFileSymlinkLock::Link link;
  link.inode = static_cast<std::uint64_t>(st.st_ino);
  link.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A longer target is cut short: still the same link for as long as the
  // cut text stays, and never a record (parse refuses its length).
  link.text.assign(buf, static_cast<std::size_t>(size));
  return Seen{std::move(link), 0};
}

/// Whether the link at `path` is `seen` (the same inode and target); a
/// rename keeps both.
bool still(const std::string& path, const JournalFileSymlinkLock::Link& seen) {
  auto now = look(path);
  return now && now->link && now->link->inode == seen.inode && now->link->text == seen.text;
}

std::string seconds_text(std::chrono::nanoseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(span).count());
  return text;
}

// The name a lock link is moved to before it is removed: the link's path with
// `suffix`. Only the process that moves the link uses that name, so when it
// would be longer than a file name may be (a journal whose own name is close
// to the limit) a shorter name in the same directory serves: the link's name
// cut to fit, and a hash of the whole name to keep it unique.
std::string aside_path(const std::string& lock_path, const std::string& suffix) {
  const std::size_t slash = lock_path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t name_length = lock_path.size() - name_start;
  if (name_length + suffix.size() <= NAME_MAX) return lock_path + suffix;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(lock_path));
  const std::size_t keep = NAME_MAX - suffix.size() - 1 - 16;
  return str_cat(std::string_view(lock_path).substr(0, name_start + keep), "-", hash, suffix);
}

/// Puts the link moved to `aside` back at `lock_path` unless another link
/// is there by now; true when it went back.
bool hand_back(const std::string& aside, const std::string& lock_path) {
  return ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock_path.c_str(), RENAME_NOREPLACE) == 0;
}

/// Whether the file open at `fd` lies on a file system whose locks the
/// kernel of this machine keeps. A network file system may lose a lock (a
/// server's restart) or emulate one, which would make a live holder look
/// ended; there the liveness lock is not taken. Overlay file systems lock
/// the overlay's own inode, which every process opening the path shares.
bool local_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  constexpr std::uint32_t kZfsMagic = 0x2fc12fc1;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfsMagic:
      return true;
    default:
      return false;
  }
}

/// A read-only descriptor of the journal `target` to take or test liveness
/// locks on: a regular file on a local file system; -1 otherwise.
int open_liveness_fd(const std::string& target) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !local_file_system(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void JournalFileSymlinkLock::Watch::see(const Link& seen, std::chrono::steady_clock::time_point now) {
  if (link == seen) return;
  link = seen;
  since = now;
  warned = false;
}

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string target, std::chrono::nanoseconds stale_after)
    : target_(volmera::internal::absolute_path(target).value_or(target)),
      lock_path_(target_ + ".lock"),
      shown_lock_path_(target + ".lock"),
      stale_after_(stale_after),
      owner_(static_cast<std::int64_t>(::getpid())),
      liveness_(std::make_unique<internal::ForkClosedFd>()) {}

JournalFileSymlinkLock::~JournalFileSymlinkLock() {
  // Whatever unwound past its holder, the link must not outlive it.
  if (held_) (void)release();
}

std::unique_ptr<JournalFileLock> default_journal_file_lock(const std::string& path) {
  return std::make_unique<JournalFileSymlinkLock>(
      path, std::chrono::nanoseconds(g_default_stale_after.load(std::memory_order_relaxed)));
}

void set_default_journal_stale_after(std::chrono::nanoseconds stale_after) {
  g_default_stale_after.store(stale_after.count(), std::memory_order_relaxed);
}

bool JournalFileSymlinkLock::take_liveness(const LockHolder& holder) {
  // The descriptor serves to test other holders' locks either way; it takes
  // this one's only when no child of a fork can have an unlisted copy.
  const std::uint64_t forks = internal::fork_count();
  liveness_->reset(open_liveness_fd(target_), forks);
  if (!*liveness_ || !liveness_->may_lock()) return false;
  const struct flock byte = internal::liveness_byte(holder, F_RDLCK);
  return ::fcntl(liveness_->get(), F_OFD_SETLK, &byte) == 0;
}

void JournalFileSymlinkLock::drop_liveness() { liveness_->reset(); }

Status JournalFileSymlinkLock::acquire() {
  internal::install_process_hooks();
  owner_ = static_cast<std::int64_t>(::getpid());
  const std::optional<LockHolder> self = LockHolder::self();
  std::string text = target_;
  if (self) {
    LockHolder mine = *self;
    mine.nonce = static_cast<std::uint32_t>(g_lock_nonce.fetch_add(1, std::memory_order_relaxed) % LockHolder::kNonceLimit);
    // Taken before the link exists, so that no waiter ever sees the link
    // of a live holder without its liveness lock.
    mine.liveness = take_liveness(mine);
    text = mine.to_text();
  }
  const auto give_up = [this](Error error) -> Status {
    drop_liveness();
    return std::unexpected(std::move(error));
  };
  internal::LockWait wait;
  Watch watch;  // the link this waiter has been looking at, since when
  while (true) {
    int err = 0;
    {
      internal::GateEntry gate;
      if (::symlink(text.c_str(), lock_path_.c_str()) == 0) {
        gate.keep(this);
        held_ = true;
        held_text_ = std::move(text);
        return {};
      }
      err = errno;
    }
    if (err != EEXIST) return give_up(storage_error("Failed to create a symlink filej").error());
    auto seen = look(lock_path_);
    if (!seen) {
      return give_up(
          storage_error(str_cat("Failed to look at the journal lock ", shown_lock_path_, ": ", internal::os_error(seen.error())))
              .error());
    }
    if (seen->link) {
      auto gone = judge_and_break(*seen->link, watch, self);
      if (!gone) return give_up(std::move(gone).error());
      if (*gone) continue;
    } else if (seen->other != 0) {
      return give_up(storage_error(str_cat("Journal lock ", shown_lock_path_, " is not a symbolic link but ",
                                           internal::file_type_name(seen->other),
                                           ", which no journal writer makes: remove it to let writers go on"))
                         .error());
    }
    if (auto paused = wait.pause(); !paused) return give_up(std::move(paused).error());
  }
}

Result<bool> JournalFileSymlinkLock::judge_and_break(const Link& seen, Watch& watch,
                                                     const std::optional<LockHolder>& self) {
  const auto now = std::chrono::steady_clock::now();
  watch.see(seen, now);
  const internal::Judgement judged = internal::judge(self, seen.text, liveness_->get());
  const bool watched_long = now - watch.since >= stale_after_;
  if (judged.state == HolderState::kGone) {
    return break_stale(seen, str_cat(internal::describe(judged), "; ", judged.gone_because));
  }
  if (judged.state == HolderState::kUnknown && watched_long) {
    return break_stale(seen, str_cat(internal::describe(judged), "; unchanged for ", seconds_text(stale_after_),
                                     " s, its writer is presumed dead"));
  }
  if (judged.state == HolderState::kAlive && watched_long && !watch.warned) {
    watch.warned = true;
    warn(str_cat("journal lock ", shown_lock_path_, " has been held for more than ", seconds_text(stale_after_),
                 " s by pid ", judged.holder->pid, " on ", LockHolder::self_host(),
                 ", which is alive (stopped, or stuck); its writers wait for it"));
  }
  return false;
}

Result<bool> JournalFileSymlinkLock::break_stale(const Link& seen, const std::string& why) {
  // The judgement holds for the link as it was seen. A live holder that has
  // given that link up since (its liveness lock goes after the link) may
  // hold a new one by now: look once more.
  if (!still(lock_path_, seen)) return false;
  const std::string aside = aside_path(
      lock_path_, str_cat(".stale.", internal::now_ns(), "-", static_cast<std::int64_t>(::getpid()), "-ThreadId(",
                          thread_number(), ")"));
  if (::rename(lock_path_.c_str(), aside.c_str()) != 0) {
    if (errno == ENOENT) return true;  // another waiter broke it
    return storage_error(str_cat("Cannot remove the stale journal lock ", shown_lock_path_, " (", why,
                                 "): ", internal::os_error(errno), "; remove it to let writers go on"));
  }
  if (!still(aside, seen)) {
    // A live writer took the lock between the look and the rename: hand its
    // link back. When yet another writer holds the name by now, the moved
    // link's writer has lost the lock already; its link goes.
    if (!hand_back(aside, lock_path_)) ::unlink(aside.c_str());
    return false;
  }
  ::unlink(aside.c_str());
  warn(str_cat("removed the stale journal lock ", shown_lock_path_, " (", why, ")"));
  return true;
}

Status JournalFileSymlinkLock::release() {
  // Counted as held until the link is gone: exit waits for exactly that.
  // The liveness lock goes after the link.
  struct Leave {
    JournalFileSymlinkLock& lock;
    bool held;
    ~Leave() {
      lock.drop_liveness();
      if (held) internal::left_link(&lock);
    }
  } leave{*this, held_};
  held_ = false;
  const std::string mine = std::exchange(held_text_, {});
  // A forked child did not take its parent's link: the parent still writes
  // under it.
  if (owner_ != static_cast<std::int64_t>(::getpid())) return {};
  const std::string aside =
      aside_path(lock_path_, str_cat(".", internal::now_ns(), "-ThreadId(", thread_number(), ").rename"));
  if (::rename(lock_path_.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    return storage_error(str_cat("Failed to rename lock file: ", internal::os_error(err)));
  }
  if (!mine.empty()) {
    // Another writer's link, when this one's was broken as stale and the
    // lock taken since: it goes back.
    auto moved = look(aside);
    if (moved && moved->link && moved->link->text != mine && hand_back(aside, lock_path_)) {
      return storage_error("Failed to rename lock file: this writer's link was broken as stale, and the link there "
                           "is another writer's");
    }
  }
  if (::unlink(aside.c_str()) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    return storage_error(str_cat("Failed to remove rename file: ", internal::os_error(err)));
  }
  return {};
}

}  // namespace volmera::journal
