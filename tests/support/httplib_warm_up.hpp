#pragma once

namespace kelvora::testing {

/// Serves one of each kind of request the fakes answer (GET, form POST, JSON POST with
/// `Expect: 100-continue`) on a throwaway loopback server, once per process, from the
/// calling thread.
///
/// cpp-httplib comes without ThreadSanitizer instrumentation and sets up function-local statics
/// on the first request that needs them, behind a guard ThreadSanitizer cannot see. Two workers
/// meeting that first request at once then look like a race. Joining the throwaway server's
/// workers before any test server starts orders that set-up before every later thread.
void warm_up_httplib();

}  // namespace kelvora::testing
