// The journal file backend and its symbolic-link lock.
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <string_view>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "volmera/core/fork_hooks.hpp"
#include "volmera/core/warning.hpp"
#include "volmera/storage/journal_file.hpp"
#include "../owned_fd.hpp"

namespace volmera::journal {
namespace {

constexpr const char* kErrorFile = "volmera_storage/src/journal/file";
constexpr std::size_t kReadBuffer = 8192;
constexpr std::chrono::milliseconds kBackoffCap{8};

std::atomic<bool (*)()> g_wait_interrupt{nullptr};

std::string os_error(int err) { return std::strerror(err); }

bool wait_interrupted() {
  bool (*poll)() = g_wait_interrupt.load(std::memory_order_acquire);
  return poll != nullptr && poll();
}

std::unexpected<Error> storage_error(std::string message, std::uint32_t line = __builtin_LINE()) {
  return std::unexpected(Error(ErrorKind::StorageError, std::move(message), SourceLocation{kErrorFile, line}));
}

std::int64_t now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : ns;
}

using internal::OwnedFd;

/// Opens the journal without waiting: opening a FIFO (or some devices)
/// blocks until a peer turns up, and the caller may hold the interpreter
/// lock. `JournalFileBackend::check_opened` refuses such a file and clears
/// O_NONBLOCK on a regular one. A file it creates gets the permission bits
/// 0666 less the process's umask, as any tool's new file does.
int open_journal_fd(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
}

std::string_view file_type_name(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::unexpected<Error> not_regular(const std::string& path, mode_t mode, std::uint32_t line = __builtin_LINE()) {
  return storage_error(str_cat("Journal file is not a regular file: ", path, " is ", file_type_name(mode)), line);
}

/// `path` made absolute against the working directory of now, so that a
/// later chdir() leaves it naming the same file.
Result<std::string> absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path, ec).string();
  if (ec) return storage_error(ec.message());
  return absolute;
}

/// The lock link "<path>.lock" must be a name the file system takes: a
/// journal whose own name leaves no room for the suffix could never be
/// written to, since the link's name is what every writer agrees on. Its
/// path also needs room for the names the link is moved to before it is
/// removed (the link's path, a time, a process and a thread number), or a
/// lock once taken could never be given up.
Status check_lock_name_fits(const std::string& path) {
  constexpr std::string_view kSuffix = ".lock";
  constexpr std::size_t kAsideRoom = 80;
  constexpr std::size_t kPathMax = PATH_MAX - 1 - kSuffix.size() - kAsideRoom;
  if (path.size() > kPathMax) {
    return storage_error(str_cat("Journal file path is too long for its lock link: it takes ", path.size(),
                                 " bytes, and at most ", kPathMax, " leave room for the link's names"));
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::size_t name_length = path.size() - (slash == std::string::npos ? 0 : slash + 1) + kSuffix.size();
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  if (name_length > name_max) {
    return storage_error(str_cat("Journal file name is too long for its lock link: the name and \".lock\" take ",
                                 name_length, " bytes, a file name here may take at most ", name_max));
  }
  return {};
}

/// Cuts a last line that lacks its "\n" back to just after the last "\n":
/// such bytes come from a writer that died mid-append, and nobody was told
/// they were written.
Status cut_torn_tail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return storage_error(str_cat("Failed to open a file: ", os_error(errno)));
  auto end = static_cast<std::uint64_t>(st.st_size);
  if (end == 0) return {};
  char last = 0;
  if (::pread(fd, &last, 1, static_cast<off_t>(end - 1)) != 1) {
    return storage_error(str_cat("Failed to read log file: ", os_error(errno)));
  }
  if (last == '\n') return {};
  char buf[kReadBuffer];
  std::uint64_t keep = 0;
  std::uint64_t pos = end;
  while (pos > 0) {
    const std::uint64_t chunk = std::min<std::uint64_t>(pos, sizeof buf);
    pos -= chunk;
    const ssize_t got = ::pread(fd, buf, chunk, static_cast<off_t>(pos));
    if (got != static_cast<ssize_t>(chunk)) {
      return storage_error(str_cat("Failed to read log file: ", os_error(errno)));
    }
    const void* nl = ::memrchr(buf, '\n', chunk);
    if (nl != nullptr) {
      keep = pos + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf) + 1;
      break;
    }
  }
  if (::ftruncate(fd, static_cast<off_t>(keep)) != 0) {
    return storage_error(str_cat("Failed to cut a torn last line: ", os_error(errno)));
  }
  return {};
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

}  // namespace

void set_journal_wait_interrupt(bool (*poll)()) { g_wait_interrupt.store(poll, std::memory_order_release); }

// ---- Holder records ----

namespace {

bool all_of(std::string_view text, bool (*ok)(char)) {
  for (const char c : text) {
    if (!ok(c)) return false;
  }
  return true;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool boot_id_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || text[0] < '0' || text[0] > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// Lower-case hex of at most `digits` digits, without sign or prefix.
std::optional<std::uint64_t> parse_hex(std::string_view text, std::size_t digits) {
  if (text.empty() || text.size() > digits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'f')) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit ? c - '0' : c - 'a' + 10);
  }
  return value;
}

/// Reads a small file whole (a /proc entry); nothing when it cannot.
std::optional<std::string> read_small_file(const char* path) {
  OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  std::size_t used = 0;
  while (used < sizeof buf) {
    const ssize_t got = ::read(fd.get(), buf + used, sizeof buf - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return std::string(buf, used);
    used += static_cast<std::size_t>(got);
  }
  return std::nullopt;  // longer than any entry read here
}

/// What /proc/<pid>/stat says of a process: its state letter, thread count
/// and start time.
struct ProcStat {
  char state = 0;
  std::uint64_t threads = 0;
  std::uint64_t start_time = 0;
  std::int64_t pid = 0;
};

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
  // the fields after it start at the last ')'.
  const std::size_t open = text.find(" (");
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat stat;
  auto pid = parse_decimal<std::int64_t>(text.substr(0, open));
  if (!pid) return std::nullopt;
  stat.pid = *pid;
  std::string_view rest = text.substr(close + 1);
  // Field 3 (state) is the first after comm; field 20 (threads) the 18th,
  // field 22 (start time) the 20th.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t space = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, space);
    if (value.empty()) return std::nullopt;
    if (field == 3) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value[0];
    } else if (field == 20) {
      auto threads = parse_decimal<std::uint64_t>(value);
      if (!threads) return std::nullopt;
      stat.threads = *threads;
    } else if (field == 22) {
      auto start = parse_decimal<std::uint64_t>(value);
      if (!start) return std::nullopt;
      stat.start_time = *start;
    }
    rest.remove_prefix(value.size());
  }
  return stat;
}

struct SelfRecord {
  std::int64_t pid = 0;
  std::string host;
  std::optional<LockHolder> holder;
  /// The record this one replaced (a forked child's parent's), kept
  /// reachable: records are never freed.
  const SelfRecord* replaced = nullptr;
};

SelfRecord read_self() {
  SelfRecord self{static_cast<std::int64_t>(::getpid()), {}, std::nullopt};
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return self;
  self.host.assign(host, ::strnlen(host, sizeof host));
  for (char& c : self.host) {
    if (!host_char(c)) c = '?';  // only ever printed
  }
  auto boot = read_small_file("/proc/sys/kernel/random/boot_id");
  if (!boot) return self;
  while (!boot->empty() && boot->back() == '\n') boot->pop_back();
  if (boot->size() != 36 || !all_of(*boot, boot_id_char)) return self;
  char ns[64];
  const ssize_t ns_size = ::readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  if (ns_size <= 0) return self;
  const std::string_view ns_text(ns, static_cast<std::size_t>(ns_size));
  if (!ns_text.starts_with("pid:[") || !ns_text.ends_with("]")) return self;
  auto ns_inode = parse_decimal<std::uint64_t>(ns_text.substr(5, ns_text.size() - 6));
  if (!ns_inode) return self;
  // /proc must be the one of this process's pid namespace, or the pids it
  // shows are not the pids this process signals.
  auto stat_text = read_small_file("/proc/self/stat");
  if (!stat_text) return self;
  auto stat = parse_proc_stat(*stat_text);
  if (!stat || stat->pid != self.pid) return self;
  self.holder = LockHolder{LockHolder::machine_digest(host, *boot, *ns_inode), stat->pid, stat->start_time, 0};
  return self;
}

/// Read once per process (a forked child reads its own). No mutex: a fork
/// could copy one held by another thread into the child. Two threads may
/// both read it; the one that loses the race frees its copy.
const SelfRecord& self_record() {
  static std::atomic<const SelfRecord*> current{nullptr};
  const auto pid = static_cast<std::int64_t>(::getpid());
  const SelfRecord* record = current.load(std::memory_order_acquire);
  while (record == nullptr || record->pid != pid) {
    // Never freed once published: used while the process exits.
    auto fresh = std::make_unique<SelfRecord>(read_self());
    fresh->replaced = record;
    if (current.compare_exchange_strong(record, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
  }
  return *record;
}

enum class HolderState { kAlive, kGone, kUnknown };

/// Judges a holder of this process table. kUnknown when /proc cannot tell
/// (mounted with hidepid, say): the caller falls back to the time rule.
HolderState holder_state(const LockHolder& holder) {
  const auto pid = static_cast<pid_t>(holder.pid);
  if (pid <= 0 || static_cast<std::int64_t>(pid) != holder.pid) return HolderState::kUnknown;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return HolderState::kGone;
  const std::string path = str_cat("/proc/", holder.pid, "/stat");
  auto text = read_small_file(path.c_str());
  if (!text) {
    // It may have died in between; otherwise /proc hides it.
    return ::kill(pid, 0) != 0 && errno == ESRCH ? HolderState::kGone : HolderState::kUnknown;
  }
  auto stat = parse_proc_stat(*text);
  if (!stat || stat->pid != holder.pid) return HolderState::kUnknown;
  // A different start time is another process under a reused pid. A zombie
  // has ended (a killed child its parent has not reaped yet), unless only
  // its main thread has (pthread_exit) and other threads still run.
  if (stat->start_time != holder.start_time) return HolderState::kGone;
  if (stat->state == 'X' || stat->state == 'x') return HolderState::kGone;
  if (stat->state == 'Z' && stat->threads <= 1) return HolderState::kGone;
  return HolderState::kAlive;
}

std::atomic<std::uint64_t> g_lock_nonce{0};

}  // namespace

std::uint64_t LockHolder::machine_digest(std::string_view host, std::string_view boot_id,
                                         std::uint64_t pid_namespace) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 0x100000001b3ULL;
    }
  };
  // Each part ends with a NUL, which none holds, so parts cannot run into
  // each other.
  mix(host);
  mix(std::string_view("\0", 1));
  mix(boot_id);
  mix(std::string_view("\0", 1));
  mix(str_cat(pid_namespace));
  return hash;
}

std::string LockHolder::to_text() const {
  char text[kMaxText + 1];
  std::snprintf(text, sizeof text, "%s:%016llx:%llx:%llx:%x%s", kPrefix.data(), static_cast<unsigned long long>(machine),
                static_cast<unsigned long long>(pid), static_cast<unsigned long long>(start_time), nonce,
                liveness ? ":l" : "");
  return text;
}

std::optional<LockHolder> LockHolder::parse(std::string_view text) {
  if (text.size() > kMaxText) return std::nullopt;
  std::string_view parts[6];
  std::size_t count = 0;
  while (true) {
    if (count == 6) return std::nullopt;
    const std::size_t colon = text.find(':');
    parts[count++] = text.substr(0, colon);
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (count < 5 || (count == 6 && parts[5] != "l")) return std::nullopt;
  if (parts[0] != kPrefix || parts[1].size() != 16) return std::nullopt;
  auto machine = parse_hex(parts[1], 16);
  auto pid = parse_hex(parts[2], 8);
  auto start = parse_hex(parts[3], 16);
  auto nonce = parse_hex(parts[4], 6);
  if (!machine || !pid || !start || !nonce || *pid == 0 || *pid > INT_MAX) return std::nullopt;
  return LockHolder{*machine, static_cast<std::int64_t>(*pid), *start, static_cast<std::uint32_t>(*nonce), count == 6};
}

std::int64_t LockHolder::liveness_offset() const {
  // 2^62 + pid * 2^24 + nonce: pids are below 2^31, so every offset stays
  // below 2^62 + 2^55, a byte no journal reaches and no other tool locks.
  constexpr std::int64_t kBase = std::int64_t{1} << 62;
  return kBase + (pid << 24) + static_cast<std::int64_t>(nonce);
}

std::optional<LockHolder> LockHolder::self() { return self_record().holder; }

std::string LockHolder::self_host() { return self_record().host; }

// ---- Exit gate ----
//
// A process that exits while another of its threads holds a link would
// leave it for every other writer to wait out. exit() runs the handler
// below: from then on acquisitions by other threads block for good (the
// process is ending), and it waits for the links they hold to be released.
// `g_busy` counts the threads of this process inside acquire or holding a
// link; each increments it before it looks at `g_exiting`, and the handler
// sets `g_exiting` before it reads `g_busy` (both sequentially consistent),
// so no acquisition slips past the handler.

namespace {

constexpr std::chrono::seconds kExitWait{5};
constexpr std::size_t kHeldPerThread = 8;

std::atomic<bool> g_exiting{false};
std::atomic<int> g_busy{0};
/// This thread's share of `g_busy`, and the locks it holds (so that a
/// thread calling exit() while holding can release them itself).
thread_local int t_busy = 0;
thread_local bool t_exiting = false;
thread_local JournalFileSymlinkLock* t_held[kHeldPerThread] = {};

void busy_enter() {
  ++t_busy;
  g_busy.fetch_add(1);
}

void busy_leave() {
  --t_busy;
  g_busy.fetch_sub(1);
}

[[noreturn]] void block_for_good() {
  busy_leave();
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

void note_held(JournalFileSymlinkLock* lock, bool held) {
  for (auto& slot : t_held) {
    if (held ? slot == nullptr : slot == lock) {
      slot = held ? lock : nullptr;
      return;
    }
  }
}

/// Whether this thread must stop short of the lock: the process is exiting,
/// this is not the thread running exit(), and it holds no link (blocking a
/// holder would only make exit wait for it in vain).
bool stop_for_exit() { return g_exiting.load() && !t_exiting && t_busy == 1; }

void wait_for_holders_at_exit() {
  t_exiting = true;
  g_exiting.store(true);
  for (auto& slot : t_held) {
    if (slot != nullptr) (void)slot->release();
  }
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  while (g_busy.load() > t_busy && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void install_exit_gate() {
  static const bool installed = [] {
    std::atexit(&wait_for_holders_at_exit);
    return true;
  }();
  (void)installed;
}

}  // namespace

// ---- Descriptors a forked child must not keep ----
//
// Appending writers of this machine queue on the journal's flock(), and a
// holder keeps its liveness lock: both are locks of an open file, and a
// child forked while one is held shares that file and keeps the lock for as
// long as it lives (every writer of the machine queued behind it, or the
// link of a holder that has ended judged alive). Such descriptors are listed
// here (as fd + 1; 0 is a free slot) for the fork handler to close in the
// child, which drops only the child's share.

namespace {

constexpr std::size_t kForkSlots = 64;
std::atomic<int> g_fork_fds[kForkSlots];
/// Counts forks (bumped before each): a file opened before a fork but
/// listed only after it may be in the child unlisted.
std::atomic<std::uint64_t> g_forks{0};

void before_fork() { g_forks.fetch_add(1); }

void in_forked_child() {
  for (auto& slot : g_fork_fds) {
    const int fd = slot.exchange(0) - 1;
    if (fd >= 0) ::close(fd);
  }
  // The other threads, with what they were acquiring or held, stayed behind.
  g_busy.store(t_busy);
}

constexpr ForkHook kForkHook{&before_fork, nullptr, &in_forked_child};

void install_fork_handler() {
  static const bool installed = (set_fork_hook(ForkStage::JournalFiles, kForkHook), true);
  (void)installed;
}

/// Lists `fd`: the slot's index, or -1 when every slot is taken.
int list_for_fork(int fd) {
  for (std::size_t i = 0; i < kForkSlots; ++i) {
    int free = 0;
    if (g_fork_fds[i].compare_exchange_strong(free, fd + 1)) return static_cast<int>(i);
  }
  return -1;
}

void unlist_for_fork(int slot) {
  if (slot >= 0) g_fork_fds[slot].store(0);
}

/// Lists a descriptor for the fork handler while it lives.
class ClosedInForkedChild {
 public:
  explicit ClosedInForkedChild(int fd) : slot_(list_for_fork(fd)) {}
  ~ClosedInForkedChild() { unlist_for_fork(slot_); }
  ClosedInForkedChild(const ClosedInForkedChild&) = delete;
  ClosedInForkedChild& operator=(const ClosedInForkedChild&) = delete;
  explicit operator bool() const { return slot_ >= 0; }

 private:
  int slot_;
};

}  // namespace

// ---- Lock ----

namespace {

std::atomic<std::int64_t> g_default_stale_after{
    std::chrono::nanoseconds(JournalFileSymlinkLock::kDefaultStaleAfter).count()};

/// One look at the link at `path`; nothing when there is none. When
/// something else is there, `other` gets its type.
std::optional<JournalFileSymlinkLock::Link> look(const std::string& path, mode_t* other = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) {
    if (other != nullptr) *other = st.st_mode;
    return std::nullopt;
  }
  char buf[256];
  const ssize_t size = ::readlink(path.c_str(), buf, sizeof buf);
  if (size < 0) return std::nullopt;
  JournalFileSymlinkLock::Link link;
  link.inode = static_cast<std::uint64_t>(st.st_ino);
  link.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // A longer target is cut short: still the same link for as long as the
  // cut text stays, and never a record (parse refuses its length).
  link.text.assign(buf, static_cast<std::size_t>(size));
  return link;
}

std::string seconds_text(std::chrono::nanoseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(span).count());
  return text;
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

/// One byte at `holder`'s liveness offset, for F_OFD_SETLK and F_OFD_GETLK.
struct flock liveness_byte(const LockHolder& holder, short type) {
  struct flock byte {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(holder.liveness_offset());
  byte.l_len = 1;
  return byte;
}

/// What a waiter makes of the holder a link records.
struct Judgement {
  std::optional<LockHolder> holder;
  bool same_machine = false;
  HolderState state = HolderState::kUnknown;
  std::string_view gone_because;  ///< for a holder judged gone
};

/// Judges the holder recorded in `text`. `probe` is a descriptor of the
/// journal to test liveness locks on (-1: none); F_OFD_GETLK reports the
/// locks of every other open file, so the waiter's own does not count.
Judgement judge(const std::optional<LockHolder>& self, std::string_view text, int probe) {
  Judgement judged;
  judged.holder = LockHolder::parse(text);
  judged.same_machine = self && judged.holder && self->machine == judged.holder->machine;
  if (!judged.same_machine) return judged;
  if (judged.holder->liveness && probe >= 0) {
    struct flock byte = liveness_byte(*judged.holder, F_WRLCK);
    if (::fcntl(probe, F_OFD_GETLK, &byte) == 0) {
      if (byte.l_type != F_UNLCK) {
        judged.state = HolderState::kAlive;
      } else {
        // Free: the holder has ended, or runs another program under its pid.
        judged.state = HolderState::kGone;
        judged.gone_because = holder_state(*judged.holder) == HolderState::kAlive
                                  ? "that process now runs another program"
                                  : "that process has ended";
      }
      return judged;
    }
  }
  judged.state = holder_state(*judged.holder);
  judged.gone_because = "that process has ended";
  return judged;
}

/// The holder as the warnings name it.
std::string describe(const Judgement& judged) {
  if (!judged.holder) return "holder not recorded";
  if (judged.same_machine) return str_cat("held by pid ", judged.holder->pid, " on ", LockHolder::self_host());
  return str_cat("held by pid ", judged.holder->pid, " on another machine");
}

}  // namespace

void JournalFileSymlinkLock::Watch::see(const Link& seen, std::chrono::steady_clock::time_point now) {
  if (link == seen) return;
  link = seen;
  since = now;
  warned = false;
}

JournalFileSymlinkLock::JournalFileSymlinkLock(std::string target, std::chrono::nanoseconds stale_after)
    : target_(absolute_path(target).value_or(target)),
      lock_path_(target_ + ".lock"),
      shown_lock_path_(target + ".lock"),
      stale_after_(stale_after),
      owner_(static_cast<std::int64_t>(::getpid())) {}

JournalFileSymlinkLock::~JournalFileSymlinkLock() {
  if (held_ && owner_ == static_cast<std::int64_t>(::getpid())) {
    // Whatever unwound past its holder, the link must not outlive it.
    (void)release();
    return;
  }
  if (held_) {
    note_held(this, false);
    busy_leave();
  }
  drop_liveness();
}

std::unique_ptr<JournalFileLock> default_journal_file_lock(const std::string& path) {
  return std::make_unique<JournalFileSymlinkLock>(
      path, std::chrono::nanoseconds(g_default_stale_after.load(std::memory_order_relaxed)));
}

void set_default_journal_stale_after(std::chrono::nanoseconds stale_after) {
  g_default_stale_after.store(stale_after.count(), std::memory_order_relaxed);
}

bool JournalFileSymlinkLock::take_liveness(const LockHolder& holder) {
  // Listed for the fork handler before the lock is taken, and taken only
  // when no fork came in between: a child with an unlisted copy would keep
  // it for as long as it lives. The descriptor serves to test other
  // holders' locks either way.
  drop_liveness();
  const std::uint64_t forks = g_forks.load();
  liveness_fd_ = open_liveness_fd(target_);
  if (liveness_fd_ < 0) return false;
  liveness_listed_ = list_for_fork(liveness_fd_);
  if (liveness_listed_ < 0 || g_forks.load() != forks) return false;
  const struct flock byte = liveness_byte(holder, F_RDLCK);
  return ::fcntl(liveness_fd_, F_OFD_SETLK, &byte) == 0;
}

void JournalFileSymlinkLock::drop_liveness() {
  if (liveness_fd_ < 0) return;
  if (owner_ == static_cast<std::int64_t>(::getpid())) {
    // Unlisted first: a fork in between leaves the child a copy that keeps a
    // lock nobody tests any more (the link is gone), never a closed number
    // the fork handler would close for a file opened since.
    unlist_for_fork(liveness_listed_);
    ::close(liveness_fd_);
  }
  liveness_fd_ = -1;
  liveness_listed_ = -1;
}

void JournalFileSymlinkLock::warn_if_kept(Watch& watch, const LockHolder& holder,
                                          std::chrono::steady_clock::time_point now) {
  if (watch.warned || now - watch.since < stale_after_) return;
  watch.warned = true;
  warn_once(str_cat("journal lock ", shown_lock_path_, " has been held for more than ", seconds_text(stale_after_),
                    " s by pid ", holder.pid, " on ", LockHolder::self_host(),
                    ", which is alive (stopped, or stuck); its writers wait for it"));
}

Status JournalFileSymlinkLock::acquire() {
  thread_local std::minstd_rand jitter_source(
      static_cast<std::uint32_t>(now_ns() ^ (static_cast<std::int64_t>(::getpid()) << 20) ^
                                 static_cast<std::int64_t>(thread_number())));
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  install_exit_gate();
  install_fork_handler();
  busy_enter();
  if (stop_for_exit()) block_for_good();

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
  const auto give_up = [this](Status status) {
    drop_liveness();
    busy_leave();
    return status;
  };
  std::chrono::microseconds backoff{1000};
  Watch watch;  // the link this waiter has been looking at, since when
  while (true) {
    if (::symlink(text.c_str(), lock_path_.c_str()) == 0) {
      held_ = true;
      note_held(this, true);
      return {};
    }
    if (errno != EEXIST) return give_up(storage_error("Failed to create a symlink filej"));
    mode_t other = 0;
    if (auto link = look(lock_path_, &other)) {
      const auto now = std::chrono::steady_clock::now();
      watch.see(*link, now);
      const Judgement judged = judge(self, link->text, liveness_fd_);
      std::string why;
      if (judged.state == HolderState::kGone) {
        why = str_cat(describe(judged), "; ", judged.gone_because);
      } else if (judged.state == HolderState::kUnknown && now - watch.since >= stale_after_) {
        why = str_cat(describe(judged), "; unchanged for ", seconds_text(stale_after_), " s, its writer is presumed dead");
      } else if (judged.state == HolderState::kAlive) {
        warn_if_kept(watch, *judged.holder, now);
      }
      // Retry at once only when the stale link is gone; one that cannot be
      // moved aside (another user's link in a sticky directory) is waited
      // for like a live one.
      if (!why.empty() && break_stale(*link, why)) continue;
    } else if (other != 0) {
      return give_up(storage_error(str_cat("Journal lock ", shown_lock_path_, " is not a symbolic link but ",
                                           file_type_name(other),
                                           ", which no journal writer makes: remove it to let writers go on")));
    }
    if (stop_for_exit()) {
      drop_liveness();
      block_for_good();
    }
    if (wait_interrupted()) return give_up(storage_error("Interrupted while waiting for the journal lock"));
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(backoff.count()) * jitter(jitter_source))));
    backoff = std::min<std::chrono::microseconds>(backoff * 2, kBackoffCap);
  }
}

void JournalFileSymlinkLock::while_queued() {
  const std::optional<Link> link = look(lock_path_);
  if (!link) return;
  const auto now = std::chrono::steady_clock::now();
  queue_watch_.see(*link, now);
  if (queue_watch_.warned || now - queue_watch_.since < stale_after_) return;
  const OwnedFd probe(open_liveness_fd(target_));
  const Judgement judged = judge(LockHolder::self(), link->text, probe.get());
  if (judged.state == HolderState::kAlive) warn_if_kept(queue_watch_, *judged.holder, now);
}

bool JournalFileSymlinkLock::break_stale(const Link& seen, const std::string& why) {
  const std::string aside = aside_path(lock_path_, str_cat(".stale.", now_ns(), "-", static_cast<std::int64_t>(::getpid()),
                                                           "-ThreadId(", thread_number(), ")"));
  if (::rename(lock_path_.c_str(), aside.c_str()) != 0) return errno == ENOENT;  // ENOENT: another waiter broke it
  const std::optional<Link> moved = look(aside);
  if (moved && (moved->inode != seen.inode || moved->text != seen.text)) {
    // A live writer took the lock between our look and the rename: hand it
    // back unless yet another writer holds the name by now.
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lock_path_.c_str(), RENAME_NOREPLACE) == 0) return false;
  }
  ::unlink(aside.c_str());
  std::fprintf(stderr, "volmera: removed the stale journal lock %s (%s)\n", shown_lock_path_.c_str(), why.c_str());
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
      if (held) busy_leave();
    }
  } leave{*this, held_};
  if (held_) {
    held_ = false;
    note_held(this, false);
  }
  // A forked child did not take its parent's link: the parent still writes
  // under it.
  if (owner_ != static_cast<std::int64_t>(::getpid())) return {};
  const std::string aside = aside_path(lock_path_, str_cat(".", now_ns(), "-ThreadId(", thread_number(), ").rename"));
  if (::rename(lock_path_.c_str(), aside.c_str()) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    return storage_error(str_cat("Failed to rename lock file: ", os_error(err)));
  }
  if (::unlink(aside.c_str()) != 0) {
    const int err = errno;
    ::unlink(aside.c_str());
    return storage_error(str_cat("Failed to remove rename file: ", os_error(err)));
  }
  return {};
}

// ---- Backend ----

Result<std::unique_ptr<JournalFileBackend>> JournalFileBackend::create(std::string path,
                                                                       std::unique_ptr<JournalFileLock> lock) {
  if (path.find('\0') != std::string::npos) return storage_error("Journal file path contains a NUL byte");
  // Opens go through the absolute path (the default lock makes its own): a
  // relative one would name another file after a chdir().
  VOLMERA_ASSIGN_OR_RETURN(std::string file_path, absolute_path(path));
  if (!lock) VOLMERA_TRY(check_lock_name_fits(file_path));
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) {
    // Create without truncating: another process may create and fill the
    // same file at this very moment.
    OwnedFd fd(open_journal_fd(file_path, O_WRONLY | O_CREAT));
    if (!fd) return storage_error(os_error(errno));
    if (::fstat(fd.get(), &st) != 0) return storage_error(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return not_regular(path, st.st_mode);
  if (!lock) lock = default_journal_file_lock(path);
  std::unique_ptr<JournalFileBackend> backend(
      new JournalFileBackend(std::move(path), std::move(file_path), std::move(lock)));
  backend->identity_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return backend;
}

std::string JournalFileBackend::describe_record(std::uint64_t number) const {
  // Every record this backend hands out is one line: reading never passes a
  // line it could not decode, so the line number is the record number + 1.
  return str_cat("journal file ", path_, ", line ", number + 1);
}

Result<std::uint64_t> JournalFileBackend::check_opened(int fd, int flags, std::string_view error_prefix) {
  if (lost_) return std::unexpected(*lost_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return storage_error(str_cat(error_prefix, os_error(errno)));
  if (!S_ISREG(st.st_mode)) return not_regular(path_, st.st_mode);
  if (::fcntl(fd, F_SETFL, flags) != 0) return storage_error(str_cat(error_prefix, os_error(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // What this process has read is the base of its state and of what it
  // appends next; once the file no longer holds it, neither can go on.
  if (identity_ != FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}) {
    lost_ = Error(ErrorKind::StorageError,
                  str_cat("Journal file ", path_,
                          " was replaced by another file since this process opened it; open the storage again to use "
                          "what the new file holds"),
                  SourceLocation{kErrorFile, __LINE__});
  } else if (size < end_offset_) {
    lost_ = Error(ErrorKind::StorageError,
                  str_cat("Journal file ", path_, " is shorter (", size, " bytes) than the ", end_offset_,
                          " bytes this process has read: it was truncated; open the storage again to use what it "
                          "holds now"),
                  SourceLocation{kErrorFile, __LINE__});
  }
  if (lost_) return std::unexpected(*lost_);
  return size;
}

Status JournalFileBackend::write_locked(int fd, const std::string& bytes) {
  VOLMERA_TRY(cut_torn_tail(fd));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return storage_error(str_cat("Failed to write logs: ", os_error(errno)));
    }
    if (n == 0) return storage_error("Failed to write logs: failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return storage_error(str_cat("Failed to fsync: ", os_error(errno)));
  }
  return {};
}

namespace {

/// How often a writer queued on the journal's flock() wakes.
constexpr std::chrono::milliseconds kQueueTick{200};

void do_nothing(int /*signal*/) {}

/// The signal that wakes a queued writer, or 0 when there is none to use: a
/// real-time signal, taken over only while nothing else handles it. Its
/// handler does nothing and is installed without SA_RESTART, so that the
/// blocked flock() returns EINTR.
int wake_signal() {
  static const int signo = [] {
    const int candidate = SIGRTMAX - 6;
    struct sigaction current {};
    if (::sigaction(candidate, nullptr, &current) != 0) return 0;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return 0;
    struct sigaction wake {};
    wake.sa_handler = &do_nothing;
    ::sigemptyset(&wake.sa_mask);
    return ::sigaction(candidate, &wake, nullptr) == 0 ? candidate : 0;
  }();
  return signo;
}

/// Sends the wake signal to the calling thread alone, every kQueueTick,
/// while it lives. Without the signal, or without a timer, a queued writer
/// waits without waking (and cannot warn of a holder that keeps the lock).
class QueueTicker {
 public:
  QueueTicker() {
    const int signo = wake_signal();
    if (signo == 0) return;
    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signo;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    created_ = true;
    constexpr timespec kTick{0, std::chrono::nanoseconds(kQueueTick).count()};
    const itimerspec every{kTick, kTick};
    (void)::timer_settime(timer_, 0, &every, nullptr);
  }
  ~QueueTicker() {
    if (created_) ::timer_delete(timer_);
  }
  QueueTicker(const QueueTicker&) = delete;
  QueueTicker& operator=(const QueueTicker&) = delete;

 private:
  timer_t timer_{};
  bool created_ = false;
};

}  // namespace

Status JournalFileBackend::append_logs(const std::vector<JournalLog>& logs) {
  // Encoded before any lock is taken: running out of memory here leaves
  // nothing held.
  const std::string bytes = encode_logs(logs);
  install_fork_handler();
  const std::uint64_t forks = g_forks.load();
  OwnedFd fd(open_journal_fd(file_path_, O_RDWR | O_APPEND));
  if (!fd) return storage_error(str_cat("Failed to open a file: ", os_error(errno)));
  VOLMERA_TRY(check_opened(fd.get(), O_APPEND, "Failed to open a file: "));
  // Writers of this machine queue on the file's own lock first: the kernel
  // hands it over the moment it is released, where the link's polling
  // would let one busy writer take it again and again. The link stays the
  // lock that counts (it also serves writers on other machines); where the
  // file system has no such lock, the link alone serialises.
  //
  // Only a file no fork can have copied unlisted takes the queue lock
  // (listed before the fork count is read again); when all slots are taken
  // or a fork came in between, the link alone serialises this append. Every
  // lock is given up on every way out, the link first, the queue lock
  // before the file leaves the list: a process forked after that shares the
  // file without its lock.
  const ClosedInForkedChild listed(fd.get());
  const bool queue = listed && g_forks.load() == forks;
  struct Unqueue {
    int fd;
    ~Unqueue() {
      if (fd >= 0) ::flock(fd, LOCK_UN);
    }
  } const unqueue{queue ? fd.get() : -1};
  if (queue && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const QueueTicker ticker;
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) break;
      if (wait_interrupted()) return storage_error("Interrupted while waiting for the journal lock");
      lock_->while_queued();
    }
  }
  VOLMERA_TRY(lock_->acquire());
  struct Release {
    JournalFileLock& lock;
    ~Release() { (void)lock.release(); }
  } const release{*lock_};
  return write_locked(fd.get(), bytes);
}

Status JournalFileBackend::read_logs(std::uint64_t from, const JournalLogVisitor& visitor) {
  OwnedFd fd(open_journal_fd(file_path_, O_RDONLY));
  if (!fd) return storage_error(os_error(errno));
  VOLMERA_ASSIGN_OR_RETURN(const std::uint64_t snapshot, check_opened(fd.get(), 0, ""));

  std::uint64_t offset = 0;
  std::uint64_t record = 0;
  if (from >= n_read_) {
    offset = end_offset_;
    record = n_read_;
  } else if (from / kIndexStride < offsets_.size()) {
    offset = offsets_[from / kIndexStride];
    record = from / kIndexStride * kIndexStride;
  }
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return storage_error(os_error(errno));
  std::uint64_t remaining = snapshot - offset;

  std::string buffer;
  std::size_t consumed = 0;  // bytes of `buffer` already handed out as lines
  std::uint64_t unread = remaining;
  bool eof = false;
  std::optional<Error> held;
  char chunk[kReadBuffer];
  while (true) {
    // Find the next line in the buffer, refilling as needed.
    std::size_t nl = buffer.find('\n', consumed);
    while (nl == std::string::npos && !eof) {
      if (consumed > 0) {
        buffer.erase(0, consumed);
        consumed = 0;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, unread));
      if (want == 0) {
        eof = true;
        break;
      }
      const ssize_t got = ::read(fd.get(), chunk, want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return storage_error(str_cat("Failed to read log file: ", os_error(errno)));
      }
      if (got == 0) {
        eof = true;
        break;
      }
      unread -= static_cast<std::uint64_t>(got);
      const std::size_t old = buffer.size();
      buffer.append(chunk, static_cast<std::size_t>(got));
      nl = buffer.find('\n', old);
    }
    const std::size_t line_end = nl == std::string::npos ? buffer.size() : nl + 1;
    const std::string_view line(buffer.data() + consumed, line_end - consumed);
    if (line.empty() || line.size() > remaining) return {};
    if (held) return std::unexpected(std::move(*held));
    remaining -= line.size();
    consumed = line_end;
    if (line.back() != '\n') {
      held = Error(ErrorKind::StorageError, str_cat("Invalid log format. (", describe_record(record), ")"),
                   SourceLocation{kErrorFile, __LINE__});
      ++record;
      continue;
    }
    if (record >= from) {
      auto log = decode_log_line(line);
      if (!log) {
        const Error& error = log.error();
        held = Error(error.kind(), str_cat(error.message(), " (", describe_record(record), ")"), error.location());
        ++record;
        continue;
      }
      VOLMERA_TRY(visitor(std::move(*log)));
    }
    offset += line.size();
    if (record >= n_read_) {
      n_read_ = record + 1;
      end_offset_ = offset;
    }
    if ((record + 1) % kIndexStride == 0 && offsets_.size() == (record + 1) / kIndexStride) offsets_.push_back(offset);
    ++record;
  }
}

}  // namespace volmera::journal
