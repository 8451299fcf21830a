// The process's signals, handled from its first moment. SIGHUP, which
// service managers send to mean "reload", gets one line whenever it comes,
// also while start-up waits for the database or the broker. SIGINT or SIGTERM
// during start-up ends the process at once with the signal's own default
// effect, after one line; once serving has begun, the first of them starts
// the shutdown and later ones have no effect. SIGPIPE is ignored: a reader
// of the log that goes away costs the lines, not the process.
//
// Thread safety: for the entry thread. CatchSignals must come before any
// other thread starts; WatchSignals after the configuration is loaded (its
// thread writes the log, which reads the environment that loading sets).
#ifndef TARVIX_SERVER_SIGNALS_H_
#define TARVIX_SERVER_SIGNALS_H_

namespace tarvix::server {

// Installs the handlers of SIGHUP, SIGINT and SIGTERM. Until WatchSignals,
// signals are only noted.
void CatchSignals();

// Starts the thread that answers the signals noted and to come.
void WatchSignals();

// Marks start-up as done: from now on SIGINT or SIGTERM stops in order.
// Call it right before serving starts, so that no signal falls between.
void EndStartUp();

// Waits until SIGINT or SIGTERM (at once when one came since EndStartUp).
void WaitForStop();

}  // namespace tarvix::server

#endif  // TARVIX_SERVER_SIGNALS_H_
