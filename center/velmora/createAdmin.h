// `velmora create-admin`: makes an administrator account from the terminal, since the API
// itself can only be used by someone already signed in.
#pragma once

namespace velmora {

/// Reads config.yaml from the working directory, asks for the account's fields (the
/// password without echo on a terminal, else from standard input; never from the command
/// line), inserts the row and prints the new id. Returns the exit status.
int CreateAdminCommand();

}  // namespace velmora
