// A module that only the end-to-end test build of velmora registers (VELMORA_TEST_MODULE):
// operations that show what the framework hands them, a sign-in without a database, and a fault.
#pragma once

namespace testApi {

/// Start-up, after the web framework and remarks registry.
void Init();

}  // namespace testApi
