// Console: the browser console of the server (HTML, CSS and ES modules from
// console/ at the top of the source tree), built into the binary so that it
// needs no install step, and served without a token; it signs in and speaks
// the JSON API like any other client. Beside its files it serves
// settings.json, what the console takes from the server's settings.
//
// Thread safety: the handler that FileServer returns may run for many
// requests at once on any threads; the files are constant, built into the
// binary, and the settings are fixed when it is made.
#ifndef TARVIX_CONSOLE_CONSOLE_H_
#define TARVIX_CONSOLE_CONSOLE_H_

#include "config/config.h"
#include "http/context.h"

namespace tarvix::console {

// GET /console/ (index.html) and GET /console/:file. A file that the console
// does not have gets the engine's 404 answer. The files' answers carry a
// Content-Security-Policy that allows only the console's own scripts, styles,
// images and API calls, and no framing. settings.json is
// {"status_names":[<four names>]} from `config`.
http::HandlerFunc FileServer(const config::ConsoleConfig& config);

}  // namespace tarvix::console

#endif  // TARVIX_CONSOLE_CONSOLE_H_
