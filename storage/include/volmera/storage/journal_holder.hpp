// Who holds a journal's lock link, as the link's target records it, and how
// a waiter of the same machine judges whether that holder still lives.
//
//   std::optional<LockHolder> holder = LockHolder::parse(link_text);
//   if (holder && holder_state_of(*holder, ProcStat::parse(stat_line)) == HolderState::kGone) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace volmera::journal {

/// Who holds a lock link, as the link's target records it, in lower-case
/// hex: "volmera:<machine>:<pid>:<start time>:<nonce>", followed by ":l"
/// when the holder holds its liveness lock (below). The machine is a
/// digest of the host name, the kernel's boot id and the pid namespace:
/// together they say whether a waiter shares the holder's process table (a
/// host name alone is shared by containers, and by machines named alike).
/// The start time (clock ticks after boot, as /proc/<pid>/stat gives it)
/// tells a reused pid apart; the nonce makes each link's text unique. The
/// text stays under 60 bytes, which ext4 keeps in the link's inode (a
/// longer one costs a block allocation on every acquisition). This text is
/// what other writers of this system read: it cannot change without them
/// treating our links as records of nobody (the time rule).
///
/// The liveness lock: before it creates the link, the holder takes a read
/// lock on one byte of the journal file, at `liveness_offset()`, through an
/// open-file-description lock (F_OFD_SETLK) on a descriptor opened with
/// O_CLOEXEC, and keeps it until the link is gone. The kernel drops it when
/// the process ends and when it executes another program (which keeps the
/// pid and the start time), but not while any of its threads runs. Writers
/// before this lock wrote the five fields alone; they read the six as no
/// record (the time rule), and a record of five fields is judged by /proc as
/// they judge it. A holder takes the liveness lock only on a local file
/// system (a network one may lose or emulate locks) and writes five fields
/// where it could not take it.
///
/// A target is outside input (anyone who can write the directory can make
/// the link): it is only ever parsed, never used as a path.
struct LockHolder {
  static constexpr std::string_view kPrefix = "volmera";
  /// Targets longer than this are no record of ours.
  static constexpr std::size_t kMaxText = 59;
  static constexpr std::uint32_t kNonceLimit = 1u << 24;

  std::uint64_t machine = 0;
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  std::uint32_t nonce = 0;  ///< below kNonceLimit
  bool liveness = false;    ///< holds its liveness lock

  std::string to_text() const;
  /// Where the liveness lock of this record lies: far beyond any journal's
  /// data, one byte per pid and nonce. Other writers test this byte: it
  /// cannot change without them judging our holders dead.
  std::int64_t liveness_offset() const;
  /// The record a target holds, or nothing when it holds none (the journal
  /// path that writers following the plain protocol link to, or junk).
  static std::optional<LockHolder> parse(std::string_view text);
  /// This process (nonce 0), or nothing when /proc does not show it, in
  /// which case its links point at the journal as plain writers' do.
  static std::optional<LockHolder> self();
  /// This machine's host name, for messages ("" when unknown).
  static std::string self_host();
  /// The machine digest (FNV-1a, 64 bits) of a process table.
  static std::uint64_t machine_digest(std::string_view host, std::string_view boot_id, std::uint64_t pid_namespace);

  bool operator==(const LockHolder&) const = default;
};

/// What /proc/<pid>/stat says of a process: the fields a waiter judges a
/// holder by.
struct ProcStat {
  /// The kernel's PF_EXITING in the flags: the process is ending. It is set
  /// before the process's files are closed (which drops its locks) and stays
  /// set until it shows as a zombie.
  static constexpr std::uint64_t kExiting = 0x4;

  std::int64_t pid = 0;
  char state = 0;               ///< field 3
  std::uint64_t flags = 0;      ///< field 9
  std::uint64_t threads = 0;    ///< field 20
  std::uint64_t start_time = 0; ///< field 22

  /// The fields of a stat line, or nothing when it is not one.
  static std::optional<ProcStat> parse(std::string_view text);
};

enum class HolderState { kAlive, kGone, kUnknown };

/// Judges a holder recorded without its liveness lock by the stat line of
/// its pid (nothing: no process has that pid). Gone: no such process,
/// another process under the same pid (another start time), or one that has
/// ended (a zombie whose threads have all ended: a zombie main thread
/// whose other threads still run is alive).
HolderState holder_state_of(const LockHolder& holder, const std::optional<ProcStat>& stat);

/// Why a holder whose liveness lock is free left its link, by the stat line
/// of its pid (nothing: no process has that pid). The kernel dropped the
/// lock because the process ended (gone, replaced, a zombie, or exiting) or
/// because it executes another program (the same process, running).
std::string_view why_liveness_is_free(const LockHolder& holder, const std::optional<ProcStat>& stat);

}  // namespace volmera::journal
