// Everything the end-to-end tests share: working directories, child programs, bounded waits,
// the local servers and an HTTP client.
#pragma once

#include "tests/support/files.h"
#include "tests/support/httpClient.h"
#include "tests/support/process.h"
#include "tests/support/services.h"
#include "tests/support/wait.h"
