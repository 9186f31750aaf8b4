#pragma once
// The timing lines of a sync run: one line per finished stage, "sync_perf stage={} duration_ms={}
// vault_ref={}", labelled by a digest prefix of the vault id so no secret and no id in the clear
// reaches the log. The sink and the monotonic clock are injectable; by default the lines go to
// standard error, the program's log.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tessaryn::sync {

using SyncPerfSink = std::function<void(std::string_view line)>;
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

struct SyncPerf {
  SyncPerfSink sink;  // empty: standard error
  MonotonicNow now;   // empty: the steady clock
  std::chrono::steady_clock::time_point start() const;
};

// The first 12 characters of the lower-case hex SHA-256 of the vault id.
std::string sync_vault_ref(std::string_view vault_id);

// Whole milliseconds since `began` (0 when the clock went backwards), one line to the sink.
void log_sync_perf(const SyncPerf& perf, std::string_view stage, std::string_view vault_ref,
                   std::chrono::steady_clock::time_point began);

}  // namespace tessaryn::sync
