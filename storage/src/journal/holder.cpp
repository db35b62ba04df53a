// Holder records of the journal's lock links, and how a waiter of the same
// machine judges them (journal_holder.hpp, holder.hpp).
#include "journal/holder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "../owned_fd.hpp"
#include "volmera/core/error.hpp"

namespace volmera::journal {
namespace {

using volmera::internal::OwnedFd;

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

std::optional<ProcStat> read_proc_stat(std::int64_t pid) {
  const std::string path = str_cat("/proc/", pid, "/stat");
  auto text = read_small_file(path.c_str());
  if (!text) return std::nullopt;
  return ProcStat::parse(*text);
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
  auto stat = ProcStat::parse(*stat_text);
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

/// Whether no process has `pid` now.
bool no_such_process(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

/// Judges a holder of this process table by /proc. kUnknown when /proc
/// cannot tell (mounted with hidepid, say): the caller falls back to the
/// time rule.
HolderState holder_state(const LockHolder& holder) {
  const auto pid = static_cast<pid_t>(holder.pid);
  if (pid <= 0 || static_cast<std::int64_t>(pid) != holder.pid) return HolderState::kUnknown;
  if (no_such_process(pid)) return HolderState::kGone;
  const std::string path = str_cat("/proc/", holder.pid, "/stat");
  auto text = read_small_file(path.c_str());
  if (!text) {
    // It may have died in between; otherwise /proc hides it.
    return no_such_process(pid) ? HolderState::kGone : HolderState::kUnknown;
  }
  auto stat = ProcStat::parse(*text);
  if (!stat || stat->pid != holder.pid) return HolderState::kUnknown;
  return holder_state_of(holder, stat);
}

}  // namespace

std::optional<ProcStat> ProcStat::parse(std::string_view text) {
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
  // Field 3 (state) is the first after comm, field 9 (flags) the 7th, field
  // 20 (threads) the 18th, field 22 (start time) the 20th.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t space = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, space);
    if (value.empty()) return std::nullopt;
    std::uint64_t* number = field == 9 ? &stat.flags : field == 20 ? &stat.threads : field == 22 ? &stat.start_time : nullptr;
    if (field == 3) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value[0];
    } else if (number != nullptr) {
      auto parsed = parse_decimal<std::uint64_t>(value);
      if (!parsed) return std::nullopt;
      *number = *parsed;
    }
    rest.remove_prefix(value.size());
  }
  return stat;
}

HolderState holder_state_of(const LockHolder& holder, const std::optional<ProcStat>& stat) {
  if (!stat) return HolderState::kGone;
  // A different start time is another process under a reused pid. A zombie
  // has ended (a killed child its parent has not reaped yet), unless only
  // its main thread has (pthread_exit) and other threads still run.
  if (stat->start_time != holder.start_time) return HolderState::kGone;
  if (stat->state == 'X' || stat->state == 'x') return HolderState::kGone;
  if (stat->state == 'Z' && stat->threads <= 1) return HolderState::kGone;
  return HolderState::kAlive;
}

std::string_view why_liveness_is_free(const LockHolder& holder, const std::optional<ProcStat>& stat) {
  constexpr std::string_view kEnded = "that process has ended";
  // The kernel drops a process's file locks as it closes its files: at the
  // end of its last thread, or at exec. An ending process shows as running
  // for a moment after that, with the exiting flag set, before it becomes
  // a zombie; a zombie main thread means the other threads have ended too
  // by now, since one of them would still hold the lock.
  if (!stat || stat->start_time != holder.start_time) return kEnded;
  if (stat->state == 'Z' || stat->state == 'X' || stat->state == 'x') return kEnded;
  if ((stat->flags & ProcStat::kExiting) != 0) return kEnded;
  return "that process now runs another program";
}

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

namespace internal {

struct flock liveness_byte(const LockHolder& holder, short type) {
  struct flock byte {};
  byte.l_type = type;
  byte.l_whence = SEEK_SET;
  byte.l_start = static_cast<off_t>(holder.liveness_offset());
  byte.l_len = 1;
  return byte;
}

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
        const auto pid = static_cast<pid_t>(judged.holder->pid);
        judged.gone_because = why_liveness_is_free(
            *judged.holder, no_such_process(pid) ? std::nullopt : read_proc_stat(judged.holder->pid));
      }
      return judged;
    }
  }
  judged.state = holder_state(*judged.holder);
  judged.gone_because = "that process has ended";
  return judged;
}

std::string describe(const Judgement& judged) {
  if (!judged.holder) return "holder not recorded";
  if (judged.same_machine) return str_cat("held by pid ", judged.holder->pid, " on ", LockHolder::self_host());
  return str_cat("held by pid ", judged.holder->pid, " on another machine");
}

}  // namespace internal
}  // namespace volmera::journal
