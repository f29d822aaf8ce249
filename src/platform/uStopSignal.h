#pragma once
// The process-wide stop request: set from a SIGTERM/SIGINT/SIGHUP handler or any thread, seen by the
// worker loop, by waits and by running child processes.
namespace vaultrix {

// Async-signal-safe: only an atomic store and one write() to an eventfd.
void RequestStop() noexcept;
bool IsStopRequested() noexcept;
// Waits up to `milliseconds` (negative: without limit); returns at once when a stop is
// requested. True when a stop is requested.
bool WaitForStopOrTimeout(long long milliseconds);
// Routes SIGTERM, SIGINT and SIGHUP to RequestStop and ignores SIGPIPE.
void InstallStopSignalHandlers();
// Test seam: clears a stop request.
void ResetStopRequest();

} // namespace vaultrix
